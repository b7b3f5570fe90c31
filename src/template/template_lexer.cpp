/*
 * Splits template source into a flat list of tokens. The lexer alternates between text outside the
 * delimiters and tokens inside them, and stops at the first error. It moves forward through
 * advanceTo, which keeps position and line number in step. The list ends with exactly one eof or
 * error token, and an error token carries its message as its text. Tokens own copies of their
 * text, so they do not depend on the input afterwards.
 */
#include "template/template_lexer.h"

#include <cstdio>

#include "util/ascii.h"
#include "util/utf8.h"

namespace tally::tmpl {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";
constexpr std::string_view kCommentOpen = "/*";
constexpr std::string_view kCommentClose = "*/";

using util::isBlank;
using util::isDigit;
// Names of fields, variables and functions: a letter or "_", then letters,
// digits and "_".
bool isNameStart(char c) { return util::isAlpha(c) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

bool isKeyword(std::string_view w) {
  for (std::string_view k :
       {"if", "else", "end", "range", "with", "define", "template", "block", "break", "continue"})
    if (w == k) return true;
  return false;
}

// Good for one run, since run moves the tokens out. The input is held as a view and must stay
// alive until then.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> run() {
    // Either call returns false only after pushing the closing eof or error token.
    while (lexText() && lexAction()) {
    }
    return std::move(out_);
  }

 private:
  // Emits the text up to the next "{{" (or the end); false at the end.
  bool lexText() {
    const std::size_t open = in_.find(kLeft, pos_);
    const std::size_t end = open == std::string_view::npos ? in_.size() : open;
    std::size_t textEnd = end;
    if (open != std::string_view::npos && leftTrimAt(open + kLeft.size())) {
      while (textEnd > pos_ && isBlank(in_[textEnd - 1])) --textEnd;
    }
    if (textEnd > pos_) emit(Tok::text, pos_, textEnd);
    // Goes to `end`, not `textEnd`: trimmed blanks are left out of the token, but their line feeds
    // still count.
    advanceTo(end);
    if (open == std::string_view::npos) {
      out_.push_back({Tok::eof, "", line_});
      return false;
    }
    return true;
  }

  // The dash trims only when a blank follows, so "{{-3}}" holds the number -3 while "{{- 3}}"
  // trims and holds 3.
  bool leftTrimAt(std::size_t i) const {
    return i + 1 < in_.size() && in_[i] == '-' && isBlank(in_[i + 1]);
  }

  // " -}}" with any white-space character before the dash.
  bool rightTrimAt(std::size_t i) const {
    return i + 1 < in_.size() && isBlank(in_[i]) && in_[i + 1] == '-' &&
           in_.substr(i + 2, kRight.size()) == kRight;
  }

  // pos_ is at "{{". Lexes the action or comment; false after an error.
  bool lexAction() {
    const std::size_t start = pos_;
    std::size_t i = pos_ + kLeft.size();
    if (leftTrimAt(i)) i += 2;
    // Looked for before anything is emitted, since a comment leaves no token, not even its
    // delimiters.
    if (in_.substr(i, kCommentOpen.size()) == kCommentOpen) return lexComment(i);
    emit(Tok::leftDelim, start, pos_ + kLeft.size());
    // Only the dash is stepped over; the blank behind it comes out as a space token.
    advanceTo(leftTrimAt(pos_ + kLeft.size()) ? pos_ + kLeft.size() + 1 : pos_ + kLeft.size());
    return lexInside();
  }

  bool lexComment(std::size_t bodyStart) {
    const std::size_t close = in_.find(kCommentClose, bodyStart + kCommentOpen.size());
    if (close == std::string_view::npos) return fail("unclosed comment");
    std::size_t after = close + kCommentClose.size();
    bool trim = false;
    if (rightTrimAt(after)) {
      trim = true;
      after += 2;
    }
    if (in_.substr(after, kRight.size()) != kRight)
      return fail("comment ends before closing delimiter");
    advanceTo(after + kRight.size());
    if (trim) skipSpace();
    return true;
  }

  void skipSpace() {
    std::size_t i = pos_;
    while (i < in_.size() && isBlank(in_[i])) ++i;
    advanceTo(i);
  }

  bool lexInside() {
    // Counts open parentheses within this action; they cannot stay open across "}}".
    int parens = 0;
    while (true) {
      if (pos_ >= in_.size()) return fail("unclosed action");
      // The end is tested before blanks, because a trimming delimiter begins with one.
      const bool trim = rightTrimAt(pos_);
      if (trim || in_.substr(pos_, kRight.size()) == kRight) {
        if (parens > 0) return fail("unclosed left paren");
        const std::size_t start = pos_;
        advanceTo(pos_ + (trim ? 2 : 0) + kRight.size());
        emit(Tok::rightDelim, start, pos_);
        if (trim) skipSpace();
        return true;
      }
      const char c = in_[pos_];
      const std::size_t start = pos_;
      if (isBlank(c)) {
        // Leaves the last blank to a trimming delimiter: of the three in ".A   -}}" two form the
        // space token. The first blank was already tested above, so the run is not empty.
        std::size_t i = pos_;
        while (i < in_.size() && isBlank(in_[i]) && !rightTrimAt(i)) ++i;
        emitAdvance(Tok::space, start, i);
      } else if (c == '"') {
        if (!lexQuoted('"', Tok::string, "unterminated quoted string")) return false;
      } else if (c == '\'') {
        if (!lexQuoted('\'', Tok::charConst, "unterminated character constant")) return false;
      } else if (c == '`') {
        // A raw string has no escapes and may span lines, so the next backquote ends it.
        const std::size_t close = in_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return fail("unterminated raw quoted string");
        emitAdvance(Tok::rawString, start, close + 1);
      } else if (c == '$') {
        // A "$" with no name behind it is a variable token too.
        std::size_t i = pos_ + 1;
        while (i < in_.size() && isNameChar(in_[i])) ++i;
        emitAdvance(Tok::variable, start, i);
      } else if (c == '.') {
        if (pos_ + 1 < in_.size() && isDigit(in_[pos_ + 1])) {
          lexNumber();
        } else if (pos_ + 1 < in_.size() && isNameStart(in_[pos_ + 1])) {
          std::size_t i = pos_ + 1;
          while (i < in_.size() && isNameChar(in_[i])) ++i;
          emitAdvance(Tok::field, start, i);
        } else {
          emitAdvance(Tok::dot, start, pos_ + 1);
        }
      } else if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < in_.size() &&
                                (isDigit(in_[pos_ + 1]) || in_[pos_ + 1] == '.'))) {
        lexNumber();
      } else if (isNameStart(c)) {
        std::size_t i = pos_;
        while (i < in_.size() && isNameChar(in_[i])) ++i;
        const std::string_view w = in_.substr(pos_, i - pos_);
        Tok t = Tok::identifier;
        // Whole words are compared, so "iffy" stays an identifier. Names after "." or "$" were
        // taken above, so ".end" is a field and not a keyword.
        if (isKeyword(w)) t = Tok::keyword;
        else if (w == "true" || w == "false") t = Tok::boolean;
        else if (w == "nil") t = Tok::nil;
        emitAdvance(t, start, i);
      } else if (c == '|') {
        emitAdvance(Tok::pipe, start, pos_ + 1);
      } else if (c == '(') {
        ++parens;
        emitAdvance(Tok::leftParen, start, pos_ + 1);
      } else if (c == ')') {
        if (--parens < 0) return fail("unexpected right paren");
        emitAdvance(Tok::rightParen, start, pos_ + 1);
      } else if (c == ':' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '=') {
        emitAdvance(Tok::declare, start, pos_ + 2);
      } else if (c == '=') {
        emitAdvance(Tok::assign, start, pos_ + 1);
      } else if (c == ',') {
        emitAdvance(Tok::comma, start, pos_ + 1);
      } else if (static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F) {
        // Other printable ASCII, a lone ":" included, becomes a token without a verdict here.
        // Control bytes and bytes outside ASCII are errors.
        emitAdvance(Tok::otherChar, start, pos_ + 1);
      } else {
        const util::DecodedRune r = util::decodeRune(in_, pos_);
        char msg[64];
        std::snprintf(msg, sizeof msg, "bad character U+%04X", static_cast<unsigned>(r.rune));
        return fail(msg);
      }
    }
  }

  bool lexQuoted(char quote, Tok type, const char* unterminated) {
    std::size_t i = pos_ + 1;
    while (true) {
      if (i >= in_.size() || in_[i] == '\n') return fail(unterminated);
      if (in_[i] == '\\') {
        // Steps over the escaped byte so that an escaped quote does not end the token. This can
        // carry i past the end, hence the >= above.
        i += 2;
        continue;
      }
      if (in_[i] == quote) break;
      ++i;
    }
    // The token text keeps its quotes and escapes undecoded.
    emitAdvance(type, pos_, i + 1);
    return true;
  }

  // Takes the longest run that could be a number; the parser checks it.
  void lexNumber() {
    std::size_t i = pos_;
    if (in_[i] == '-' || in_[i] == '+') ++i;
    bool hex = in_.substr(i, 2) == "0x" || in_.substr(i, 2) == "0X";
    while (i < in_.size()) {
      const char c = in_[i];
      // In hex, "e" is a digit and "p" marks the exponent: "1e+5" is one token, while "0x1e+5"
      // ends before the "+".
      const bool expMark = hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
      if (expMark && i + 1 < in_.size() && (in_[i + 1] == '+' || in_[i + 1] == '-')) {
        i += 2;
        continue;
      }
      // Letters and further points are taken in as well, so "3abc" is one malformed number and not
      // a number followed by a name.
      if (isNameChar(c) || c == '.') {
        ++i;
        continue;
      }
      break;
    }
    emitAdvance(Tok::number, pos_, i);
  }

  void emit(Tok t, std::size_t from, std::size_t to) {
    out_.push_back({t, std::string(in_.substr(from, to - from)), lineAt(from)});
  }
  void emitAdvance(Tok t, std::size_t from, std::size_t to) {
    // Emitted while pos_ is still at the start, so a raw string over several lines carries the
    // line it begins on.
    emit(t, from, to);
    advanceTo(to);
  }

  // The line of input position i, for i >= pos_.
  int lineAt(std::size_t i) const {
    int line = line_;
    for (std::size_t k = pos_; k < i; ++k)
      if (in_[k] == '\n') ++line;
    return line;
  }

  void advanceTo(std::size_t i) {
    // Must come before pos_ moves, since lineAt counts line feeds from pos_ on.
    line_ = lineAt(i);
    pos_ = i;
  }

  // Returns false so that callers can return it directly. The line is that of pos_, which for an
  // unclosed quote is where the quote begins.
  bool fail(std::string msg) {
    out_.push_back({Tok::error, std::move(msg), line_});
    return false;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> out_;
};

}  // namespace

std::vector<Token> lexTemplate(std::string_view input) { return Lexer(input).run(); }

}  // namespace tally::tmpl
