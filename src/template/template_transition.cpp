/*
 * Walks one piece of template text from left to right, copying, rewriting or dropping it, and
 * returns the output with the context in which the piece ends. run() picks a handler by the
 * current context until the input is used up; each handler deals with one stretch, moves i_
 * forward and sets the state for the next. Script and style text goes through scanScriptOrStyle(),
 * which updates the same context. The first error stops the walk, and the output so far is not
 * returned.
 */
#include "template/template_transition.h"

#include <optional>

#include "util/ascii.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tally::tmpl {

namespace {

using util::isAlpha;
using util::isDigit;
using util::isHtmlSpace;
using util::startsWithNoCase;

const char* elementName(Element e) {
  switch (e) {
    case Element::script: return "script";
    case Element::style: return "style";
    case Element::textarea: return "textarea";
    case Element::title: return "title";
    case Element::none: break;
  }
  return "";
}

Element elementOf(std::string_view tagName) {
  for (Element e : {Element::script, Element::style, Element::textarea, Element::title}) {
    const std::string_view n = elementName(e);
    // The size check keeps a longer name such as "scripts" from matching on its prefix.
    if (tagName.size() == n.size() && startsWithNoCase(tagName, n)) return e;
  }
  return Element::none;
}

// The position of the end tag "</name" (any case) in s from `from`, or npos.
std::size_t findEndTag(std::string_view s, std::size_t from, std::string_view name) {
  while (true) {
    const std::size_t p = s.find("</", from);
    if (p == std::string_view::npos) return p;
    // The character after the name must end it: for "script", "</SCRIPT >" matches and
    // "</scripts>" is passed over. A name that reaches the end of the text counts as a match.
    const std::size_t after = p + 2 + name.size();
    if (startsWithNoCase(s.substr(p + 2), name) &&
        (after == s.size() || isHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>'))
      return p;
    from = p + 1;
  }
}

// The scanner for one piece of template text, in any context.
class Scanner {
 public:
  Scanner(const Context& c, std::string_view s) : c_(c), s_(s) {}

  std::expected<EscapedText, TextError> run() {
    while (i_ < s_.size() && !err_) {
      // Tested before the state, because inside a value the state may be js or css, which would
      // otherwise go to elementContent() and be searched for an end tag.
      if (c_.delim != Delim::none) {
        attrValue();
        continue;
      }
      switch (c_.state) {
        case State::text: markupText(); break;
        case State::tagName: tagName(); break;
        case State::tag: tag(); break;
        case State::attrName: attrName(); break;
        case State::afterName: afterName(); break;
        case State::beforeValue: beforeValue(); break;
        case State::htmlComment: htmlComment(); break;
        default: elementContent(); break;
      }
    }
    if (err_) return std::unexpected(*err_);
    return EscapedText{std::move(c_), std::move(out_)};
  }

 private:
  // Copies the input up to j unchanged and moves there. Handlers that drop or replace input set i_
  // themselves instead.
  void emitTo(std::size_t j) {
    out_.append(s_.substr(i_, j - i_));
    i_ = j;
  }
  // The error takes its offset from i_, so a caller moves i_ to the offending character first.
  void fail(std::string msg) { err_ = TextError{std::move(msg), i_}; }
  void skipSpace() {
    std::size_t j = i_;
    while (j < s_.size() && isHtmlSpace(s_[j])) ++j;
    emitTo(j);
  }

  void markupText() {
    const std::size_t j = s_.find('<', i_);
    if (j == std::string_view::npos) return emitTo(s_.size());
    emitTo(j);
    const std::string_view r = s_.substr(j);
    if (r.starts_with("<!--")) {
      c_.state = State::htmlComment;  // removed together with its content
      i_ = j + 4;
      return;
    }
    if (startsWithNoCase(r, "<!doctype")) return emitTo(j + 9);
    // A tag needs a letter right after "<" or "</". So "a < b" becomes "a &lt; b", "</3" becomes
    // "&lt;/3", and a "<" that ends the piece is escaped as well.
    const bool endTag = r.size() > 2 && r[1] == '/' && isAlpha(r[2]);
    if (!endTag && !(r.size() > 1 && isAlpha(r[1]))) {
      out_ += "&lt;";
      i_ = j + 1;
      return;
    }
    const std::size_t nameStart = j + (endTag ? 2 : 1);
    std::size_t k = nameStart;
    while (k < s_.size() && !isHtmlSpace(s_[k]) && s_[k] != '/' && s_[k] != '>') ++k;
    const std::string_view name = s_.substr(nameStart, k - nameStart);
    emitTo(k);
    // An opening name that touches the end of the piece may go on in the next one, so no element
    // is derived from this part.
    if (k == s_.size() && !endTag) {
      c_.state = State::tagName;
      return;
    }
    c_.state = State::tag;
    // An end tag gets no element, so that its ">" leads back to markup text and not into script or
    // style content.
    c_.element = endTag ? Element::none : elementOf(name);
  }

  // A tag name that went on past the previous piece of text.
  void tagName() {
    std::size_t k = i_;
    while (k < s_.size() && !isHtmlSpace(s_[k]) && s_[k] != '/' && s_[k] != '>') ++k;
    emitTo(k);
    if (k < s_.size()) c_.state = State::tag;
  }

  void tag() {
    std::size_t j = i_;
    while (j < s_.size() && (isHtmlSpace(s_[j]) || s_[j] == '/')) ++j;
    emitTo(j);
    if (i_ == s_.size()) return;
    if (s_[i_] == '>') {
      emitTo(i_ + 1);
      // The element stays in the context after the tag closes, since elementContent() needs it to
      // find the matching end tag.
      switch (c_.element) {
        case Element::script:
          c_.state = State::js;
          c_.jsCtx = JsCtx::regexp;
          break;
        case Element::style: c_.state = State::css; break;
        case Element::textarea:
        case Element::title: c_.state = State::rcdata; break;
        case Element::none: c_.state = State::text; break;
      }
      return;
    }
    if (s_[i_] == '=')
      return fail("expected space, attribute name, or end of tag, but got " + textSnippet(s_, i_));
    const std::size_t start = i_;
    // Blanks, "/", ">" and "=" are dealt with above, so the name has at least one character or the
    // scan fails; either way the loop in run() cannot stall here.
    if (!scanAttrName()) return;
    c_.attr = attrTypeOf(s_.substr(start, i_ - start));
    c_.state = i_ == s_.size() ? State::attrName : State::afterName;
  }

  bool scanAttrName() {
    std::size_t k = i_;
    while (k < s_.size() && !isHtmlSpace(s_[k]) && s_[k] != '=' && s_[k] != '>' && s_[k] != '/') {
      if (s_[k] == '"' || s_[k] == '\'' || s_[k] == '<') {
        // Moves to the bad character so that the error points at it and not at the start of the
        // name.
        i_ = k;
        fail(util::quote(std::string_view(&s_[k], 1)) +
             " in attribute name: " + textSnippet(s_, k));
        return false;
      }
      ++k;
    }
    emitTo(k);
    return true;
  }

  // An attribute name that went on past the previous piece of text; its
  // type stays as its first part decided.
  void attrName() {
    if (!scanAttrName()) return;
    if (i_ < s_.size()) c_.state = State::afterName;
  }

  void afterName() {
    skipSpace();
    if (i_ == s_.size()) return;
    if (s_[i_] == '=') {
      emitTo(i_ + 1);
      c_.state = State::beforeValue;
      return;
    }
    // No "=" follows, so the attribute has no value, like "disabled" in "<input disabled>".
    // Nothing is consumed; tag() reads the next name or the ">".
    c_.state = State::tag;
    c_.attr = AttrType::plain;
  }

  void beforeValue() {
    skipSpace();
    if (i_ == s_.size()) return;
    const char ch = s_[i_];
    // An empty value as in "<a href=>": the ">" is left for tag(), which closes the tag.
    if (ch == '>') {
      c_.state = State::tag;
      c_.attr = AttrType::plain;
      return;
    }
    if (ch == '"' || ch == '\'') {
      c_.delim = ch == '"' ? Delim::doubleQuote : Delim::singleQuote;
      emitTo(i_ + 1);
    } else {
      // The character just seen is already part of the value, so it is not consumed, unlike an
      // opening quote.
      c_.delim = Delim::unquoted;
    }
    c_.state = valueStateOf(c_.attr);
  }

  static State valueStateOf(AttrType a) {
    switch (a) {
      case AttrType::script: return State::js;
      case AttrType::style: return State::css;
      case AttrType::url: return State::url;
      case AttrType::plain: break;
    }
    return State::attr;
  }

  // Handles a value from i_ to its delimiter or to the end of the piece. The value may have begun
  // in an earlier piece, so i_ can already stand on the closing delimiter, which gives an empty
  // stretch.
  void attrValue() {
    std::size_t end;
    if (c_.delim == Delim::unquoted) {
      end = s_.find_first_of(" \t\n\f\r>", i_);
    } else {
      end = s_.find(c_.delim == Delim::doubleQuote ? '"' : '\'', i_);
    }
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
    const std::string_view raw = s_.substr(i_, stop - i_);
    if (c_.delim == Delim::unquoted) {
      const std::size_t bad = raw.find_first_of("\"'<=`");
      if (bad != std::string_view::npos) {
        i_ += bad;
        return fail(util::quote(raw.substr(bad, 1)) + " in unquoted attr: " + util::quote(raw));
      }
    }
    if (c_.state != State::attr) {
      // The script or URL is what remains after decoding, so "f(&quot;a&quot;)" has to be tracked
      // as f("a"). The decoded copy serves only the scan; the output gets the text as written.
      const std::string decoded = htmlUnescape(raw);
      if (auto e = scanScriptOrStyle(c_, decoded, nullptr, end == std::string_view::npos, i_)) {
        err_ = std::move(e);
        return;
      }
    }
    emitTo(stop);
    // The delimiter stays set, so the next piece goes on inside this value.
    if (end == std::string_view::npos) return;
    // A closing quote belongs to the value, but the blank or ">" after an unquoted one is left for
    // tag().
    if (c_.delim != Delim::unquoted) emitTo(i_ + 1);
    // Only the element outlives the value: after <script type="x"> the ">" must still lead into
    // script content.
    const Element element = c_.element;
    c_ = Context{};
    c_.state = State::tag;
    c_.element = element;
  }

  void htmlComment() {
    const std::size_t end = s_.find("-->", i_);
    if (end == std::string_view::npos) {
      // The rest is dropped and the state stays htmlComment, so the next piece is dropped too
      // until "-->" turns up.
      i_ = s_.size();
      return;
    }
    i_ = end + 3;
    c_.state = State::text;
  }

  // Content of script, style, title and textarea, up to its end tag.
  void elementContent() {
    const std::string_view name = elementName(c_.element);
    // The end tag is looked for before the content is scanned, so "</script>" ends the element
    // even inside a string literal or a comment.
    const std::size_t end = findEndTag(s_, i_, name);
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
    if (c_.state == State::rcdata) {
      emitTo(stop);
    } else {
      if (auto e = scanScriptOrStyle(c_, s_.substr(i_, stop - i_), &out_,
                                     end == std::string_view::npos, i_)) {
        err_ = std::move(e);
        return;
      }
      i_ = stop;
    }
    if (end == std::string_view::npos) return;
    // A comment left open ends with the element.
    if (c_.state == State::jsBlockCmt) out_ += c_.commentBreak ? "\n" : " ";
    if (c_.state == State::cssBlockCmt) out_ += ' ';
    // Copies just "</" and the name; tag() reads what follows, up to the ">".
    emitTo(end + 2 + name.size());
    c_ = Context{};
    c_.state = State::tag;
  }

  Context c_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  std::optional<TextError> err_;
};

}  // namespace

std::expected<EscapedText, TextError> escapeText(const Context& start, std::string_view text) {
  return Scanner(start, text).run();
}

std::string htmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    // At most nine characters may stand between "&" and ";", which leaves room for "#x10FFFF".
    // With a longer gap the "&" is plain text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    char32_t r = 0;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits) {
        const int d = hex ? util::hexValue(c) : isDigit(c) ? c - '0' : -1;
        if (d < 0) {
          ok = false;
          break;
        }
        r = r * (hex ? 16 : 10) + static_cast<char32_t>(d);
        // Once past the last code point the value stays past it, whatever digits follow.
        if (r > 0x10FFFF) r = 0x110000;
      }
      if (!ok) {
        // Only the "&" is written here; the characters after it are then read as ordinary text.
        out += s[i];
        continue;
      }
      // Zero, surrogates and values beyond Unicode have no character of their own and become the
      // replacement character.
      if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = util::kReplacementChar;
    } else if (ref == "amp") {
      r = '&';
    } else if (ref == "lt") {
      r = '<';
    } else if (ref == "gt") {
      r = '>';
    } else if (ref == "quot") {
      r = '"';
    } else if (ref == "apos") {
      r = '\'';
    } else if (ref == "nbsp") {
      r = 0xA0;
    } else {
      out += s[i];
      continue;
    }
    util::appendRune(out, r);
    // Continues after the ";" without rescanning the result, so "&amp;lt;" gives "&lt;" and not
    // "<".
    i = semi;
  }
  return out;
}

}  // namespace tally::tmpl
