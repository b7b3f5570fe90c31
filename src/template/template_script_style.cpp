/*
 * Walks JavaScript, CSS, URL or plain attribute text and keeps the caller's Context in step with
 * it, copying the text to an optional output without its script and style comments. Each pass of
 * run() picks a handler by the current state; the handler copies or skips a stretch and may switch
 * the state. Everything that must survive from one piece to the next lives in the Context, so a
 * string or comment can begin in one call and end in a later one. The first error stops the scan.
 */
#include "template/template_script_style.h"

#include "util/ascii.h"
#include "util/quote.h"

namespace tally::tmpl {

namespace {

using util::isAlpha;
using util::isDigit;
using util::isHtmlSpace;
using util::startsWithNoCase;

// Bytes of the line break at s[i] (LF, CR, U+2028, U+2029), or 0.
std::size_t lineBreakAt(std::string_view s, std::size_t i) {
  if (s[i] == '\n' || s[i] == '\r') return 1;
  // In UTF-8 both separators take three bytes; substr just comes up short near the end of the
  // text.
  if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

bool holdsLineBreak(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lineBreakAt(s, i)) return true;
  return false;
}

bool isJsWordChar(char c) {
  // Bytes from 0x80 up count as letters, which keeps non-ASCII names in one word. The cast matters
  // where char is signed.
  return isAlpha(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// What a "/" starts after this word: a regular expression after the
// keywords that precede an expression, a division after names and numbers.
JsCtx afterWord(std::string_view w) {
  // The whole word must match: "return /x/" starts a regular expression, "returned / x" divides.
  for (std::string_view k : {"break", "case", "continue", "delete", "do", "else", "finally", "in",
                             "instanceof", "return", "throw", "try", "typeof", "void"})
    if (w == k) return JsCtx::regexp;
  return JsCtx::divOp;
}

// The part only moves forward: "/a" gives preQuery, a later "?" gives queryOrFrag, and more path
// text does not undo that.
void updateUrlPart(Context& c, std::string_view part) {
  if (part.find_first_of("?#") != std::string_view::npos) c.urlPart = UrlPart::queryOrFrag;
  else if (!part.empty() && c.urlPart == UrlPart::none) c.urlPart = UrlPart::preQuery;
}

// One run of scanScriptOrStyle over one piece of text.
class InnerScanner {
 public:
  InnerScanner(Context& c, std::string_view s, std::string* out, bool open, std::size_t base)
      : c_(c), s_(s), out_(out), open_(open), base_(base) {}

  std::optional<TextError> run() {
    while (i_ < s_.size() && !err_) {
      if (c_.state == State::url) {
        updateUrlPart(c_, s_.substr(i_));
        emit(s_.substr(i_));
        i_ = s_.size();
      } else if (c_.state == State::attr) {
        emit(s_.substr(i_));
        i_ = s_.size();
      } else if (isJsState(c_.state)) {
        js();
      } else {
        css();
      }
    }
    return err_;
  }

 private:
  void emit(std::string_view t) {
    if (out_) out_->append(t);
  }
  // Copies up to j and advances. Comments are dropped by moving i_ directly instead.
  void emitTo(std::size_t j) {
    emit(s_.substr(i_, j - i_));
    i_ = j;
  }
  // Records the position within the larger text. It does not stop anything itself, so callers
  // return right after it and run() then ends.
  void fail(std::string msg) { err_ = TextError{std::move(msg), base_ + i_}; }

  // From i_ to the first of `stops` (or the end); true if one was found.
  bool runTo(std::string_view stops) {
    // On false the piece is used up and the state stays as it is, so the next piece continues
    // inside the same string, regular expression or URL.
    const std::size_t j = s_.find_first_of(stops, i_);
    emitTo(j == std::string_view::npos ? s_.size() : j);
    return i_ < s_.size();
  }

  // i_ is at a backslash inside a quoted form; copies the escape.
  void escapeSeq(const char* what) {
    // A backslash as the last byte has nothing to escape in this piece: an error if open_ is set,
    // otherwise copied as it is.
    if (i_ + 1 >= s_.size()) {
      if (open_)
        return fail(std::string("unfinished escape sequence in ") + what + ": " +
                    textSnippet(s_, i_));
      emitTo(s_.size());
      return;
    }
    // The escaped byte is copied unexamined, so \" does not end a string.
    emitTo(i_ + 2);
  }

  void js() {
    switch (c_.state) {
      case State::js: return jsCode();
      case State::jsDqStr:
      case State::jsSqStr: {
        const char q = c_.state == State::jsDqStr ? '"' : '\'';
        if (!runTo(q == '"' ? "\"\\" : "'\\")) return;
        if (s_[i_] == '\\') return escapeSeq("JS string");
        emitTo(i_ + 1);
        c_.state = State::js;
        // A finished string is a value, so a "/" after it divides.
        c_.jsCtx = JsCtx::divOp;
        return;
      }
      case State::jsTmplLit:
        if (!runTo("`\\$")) return;
        if (s_[i_] == '\\') return escapeSeq("JS template literal");
        if (s_[i_] == '`') {
          emitTo(i_ + 1);
          c_.state = State::js;
          c_.jsCtx = JsCtx::divOp;
        } else if (s_.substr(i_, 2) == "${") {
          emitTo(i_ + 2);
          // Each "${" gets its own brace counter, so literals can nest. In `${ {a:1}.a }` the
          // inner braces take it to 1 and back to 0, and the last "}" finds 0 and returns to the
          // literal.
          c_.tmplBraces.push_back(0);
          c_.state = State::js;
          c_.jsCtx = JsCtx::regexp;
        } else {
          emitTo(i_ + 1);
        }
        return;
      case State::jsRegexp:
        if (!runTo("/\\[")) return;
        if (s_[i_] == '\\') return escapeSeq("JS regexp");
        if (s_[i_] == '[') {
          // Inside brackets a "/" does not end the expression, as in /[/]/.
          c_.state = State::jsRegexpClass;
        } else {
          c_.state = State::js;
          c_.jsCtx = JsCtx::divOp;
        }
        emitTo(i_ + 1);
        return;
      case State::jsRegexpClass:
        if (!runTo("]\\")) return;
        if (s_[i_] == '\\') return escapeSeq("JS regexp");
        c_.state = State::jsRegexp;
        emitTo(i_ + 1);
        return;
      case State::jsLineCmt: {
        std::size_t j = i_;
        while (j < s_.size() && !lineBreakAt(s_, j)) ++j;
        i_ = j;  // the comment goes; the line break stays for the code state
        if (j < s_.size()) c_.state = State::js;
        return;
      }
      case State::jsBlockCmt: {
        const std::size_t end = s_.find("*/", i_);
        const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
        // Remembered in the Context, because the comment may span several pieces.
        if (holdsLineBreak(s_.substr(i_, stop - i_))) c_.commentBreak = true;
        i_ = stop;
        if (end == std::string_view::npos) return;
        i_ += 2;
        emit(c_.commentBreak ? "\n" : " ");
        c_.commentBreak = false;
        c_.state = State::js;
        return;
      }
      default: return;
    }
  }

  void jsCode() {
    const char ch = s_[i_];
    // Line breaks and blanks leave jsCtx alone, so the last real token still decides what a "/"
    // means.
    if (const std::size_t lb = lineBreakAt(s_, i_)) return emitTo(i_ + lb);
    switch (ch) {
      case ' ':
      case '\t':
      case '\f':
      case '\v': return emitTo(i_ + 1);
      case '"':
      case '\'':
      case '`':
        c_.state = ch == '"' ? State::jsDqStr : ch == '\'' ? State::jsSqStr : State::jsTmplLit;
        c_.jsCtx = JsCtx::regexp;
        return emitTo(i_ + 1);
      case '/':
        // Comments are tested before jsCtx, since "//" cannot be an empty regular expression.
        if (s_.substr(i_, 2) == "//") {
          c_.state = State::jsLineCmt;
          i_ += 2;
          return;
        }
        if (s_.substr(i_, 2) == "/*") {
          c_.state = State::jsBlockCmt;
          c_.commentBreak = false;
          i_ += 2;
          return;
        }
        // The scanner never sets `unknown` itself; it arrives with the Context. Guessing could put
        // everything after the "/" in the wrong state.
        if (c_.jsCtx == JsCtx::unknown)
          return fail("'/' could start a division or regexp: " + textSnippet(s_, i_));
        if (c_.jsCtx == JsCtx::regexp) c_.state = State::jsRegexp;
        // After a division an operand is due, so the next "/" would start a regular expression.
        c_.jsCtx = JsCtx::regexp;
        return emitTo(i_ + 1);
      case '<':
        // Browsers treat "<!--" in classic scripts as a line comment, so it is dropped to the end
        // of the line.
        if (s_.substr(i_, 4) == "<!--") {
          c_.state = State::jsLineCmt;
          i_ += 4;
          return;
        }
        break;
      case '{':
        if (!c_.tmplBraces.empty()) ++c_.tmplBraces.back();
        break;
      case '}':
        if (!c_.tmplBraces.empty()) {
          // Zero means that this brace closes the "${" itself, not a block or object inside it.
          if (c_.tmplBraces.back() == 0) {
            c_.tmplBraces.pop_back();
            c_.state = State::jsTmplLit;
            c_.jsCtx = JsCtx::regexp;
            return emitTo(i_ + 1);
          }
          --c_.tmplBraces.back();
        }
        break;
      case ')':
      case ']': c_.jsCtx = JsCtx::divOp; return emitTo(i_ + 1);
      case '+':
      case '-': {
        // "x++ / 2" divides, "x + /re/" matches: an even run is a postfix operator.
        std::size_t j = i_;
        while (j < s_.size() && s_[j] == ch) ++j;
        c_.jsCtx = (j - i_) % 2 ? JsCtx::regexp : JsCtx::divOp;
        return emitTo(j);
      }
      case '.':
        // .5 is a number; any other point is treated as an operator.
        if (i_ + 1 < s_.size() && isDigit(s_[i_ + 1])) return jsWord();
        break;
      default:
        if (isJsWordChar(ch)) return jsWord();
        break;
    }
    // After other punctuation an expression is expected.
    c_.jsCtx = JsCtx::regexp;
    emitTo(i_ + 1);
  }

  void jsWord() {
    const bool number = isDigit(s_[i_]) || s_[i_] == '.';
    std::size_t j = i_;
    while (j < s_.size() && (isJsWordChar(s_[j]) || (number && s_[j] == '.'))) ++j;
    c_.jsCtx = number ? JsCtx::divOp : afterWord(s_.substr(i_, j - i_));
    emitTo(j);
  }

  void css() {
    switch (c_.state) {
      case State::css: return cssCode();
      case State::cssDqStr:
      case State::cssSqStr: {
        const char q = c_.state == State::cssDqStr ? '"' : '\'';
        if (!runTo(q == '"' ? "\"\\" : "'\\")) return;
        if (s_[i_] == '\\') return escapeSeq("CSS string");
        c_.state = State::css;
        return emitTo(i_ + 1);
      }
      case State::cssDqUrl:
      case State::cssSqUrl:
      case State::cssUrl: {
        // A quoted URL ends at its quote, and the ")" is then read as ordinary CSS; an unquoted
        // one ends at ")".
        const char* stops = c_.state == State::cssDqUrl   ? "\"\\"
                            : c_.state == State::cssSqUrl ? "'\\"
                                                          : ")\\";
        const std::size_t from = i_;
        const bool found = runTo(stops);
        updateUrlPart(c_, s_.substr(from, i_ - from));
        if (!found) return;
        if (s_[i_] == '\\') return escapeSeq("CSS URL");
        c_.state = State::css;
        // The next URL must start without a part.
        c_.urlPart = UrlPart::none;
        return emitTo(i_ + 1);
      }
      case State::cssBlockCmt: {
        const std::size_t end = s_.find("*/", i_);
        if (end == std::string_view::npos) {
          i_ = s_.size();
          return;
        }
        i_ = end + 2;
        // The space keeps the tokens on both sides apart.
        emit(" ");
        c_.state = State::css;
        return;
      }
      case State::cssLineCmt: {
        const std::size_t j = s_.find_first_of("\n\r\f", i_);
        // The line break is left for the code state, so no space is needed.
        i_ = j == std::string_view::npos ? s_.size() : j;
        if (j != std::string_view::npos) c_.state = State::css;
        return;
      }
      default: return;
    }
  }

  void cssCode() {
    const char ch = s_[i_];
    if (s_.substr(i_, 2) == "/*") {
      c_.state = State::cssBlockCmt;
      i_ += 2;
      return;
    }
    if (s_.substr(i_, 2) == "//") {
      c_.state = State::cssLineCmt;
      i_ += 2;
      return;
    }
    if (ch == '"' || ch == '\'') {
      c_.state = ch == '"' ? State::cssDqStr : State::cssSqStr;
      return emitTo(i_ + 1);
    }
    // Keeps a longer name such as my-url( from being taken for url(.
    const bool wordBefore = i_ > 0 && (isAlpha(s_[i_ - 1]) || isDigit(s_[i_ - 1]) ||
                                       s_[i_ - 1] == '-' || s_[i_ - 1] == '_');
    if (!wordBefore && startsWithNoCase(s_.substr(i_), "url(")) {
      // Blanks after the parenthesis are passed over first, because the byte behind them tells a
      // quoted URL from an unquoted one.
      std::size_t j = i_ + 4;
      while (j < s_.size() && isHtmlSpace(s_[j])) ++j;
      c_.urlPart = UrlPart::none;
      if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
        c_.state = s_[j] == '"' ? State::cssDqUrl : State::cssSqUrl;
        return emitTo(j + 1);
      }
      c_.state = State::cssUrl;
      return emitTo(j);
    }
    emitTo(i_ + 1);
  }

  Context& c_;
  std::string_view s_;
  std::string* out_;
  bool open_;
  // Offset of s_ in the larger text, used for error positions.
  std::size_t base_;
  std::size_t i_ = 0;
  std::optional<TextError> err_;
};

}  // namespace

std::string textSnippet(std::string_view s, std::size_t i) {
  std::string_view rest = s.substr(i);
  // At most 24 bytes keep the message short; i may equal the size, which gives an empty quote.
  if (rest.size() > 24) rest = rest.substr(0, 24);
  return util::quote(rest);
}

std::optional<TextError> scanScriptOrStyle(Context& c, std::string_view s, std::string* out,
                                           bool open, std::size_t base) {
  return InnerScanner(c, s, out, open, base).run();
}

}  // namespace tally::tmpl
