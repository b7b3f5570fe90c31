/*
 * Runs a state machine over JSON text to find where its first value starts and ends, and to reject
 * malformed text. feed() gives step() one byte at a time; step() picks the function for the
 * current mode, which moves the mode, changes the stack of open brackets, or settles the status
 * through endValue() or fail(). All progress is kept in the object, so a value may be split
 * between pieces at any byte. finish() belongs after the last piece, because a top-level number
 * with nothing behind it has no byte to end it.
 */
#include "data/json_scanner.h"

#include <cassert>
#include <cstdio>
#include <utility>

#include "util/ascii.h"

namespace tally::data {

namespace {

using util::isBlank;
using util::isDigit;
using util::isHexDigit;

// The byte is printed in hex, so control bytes stay readable. The longest text, with a 20-digit
// offset, is 51 characters and fits the buffer.
std::string describe(unsigned char c, std::size_t pos) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "unexpected byte 0x%02x at offset %zu", c, pos);
  return buf;
}

}  // namespace

std::size_t JsonScanner::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && status_ == Status::needMore) {
    // A false step leaves the byte uncounted: for "12 " the blank ends the number, so feed returns
    // 2 and valueEnd_ is 2.
    if (!step(static_cast<unsigned char>(piece[i]))) break;
    ++i;
    ++pos_;
    // Checked after the step, so a value whose closing byte is exactly the last one allowed is
    // still complete.
    if (status_ == Status::needMore && pos_ == kMaxJsonBodyBytes)
      fail("JSON value does not end within " + std::to_string(kMaxJsonBodyBytes) + " bytes");
  }
  return i;
}

void JsonScanner::finish() {
  if (status_ != Status::needMore) return;
  // The stack is tested first because endNumber() would accept the 1 in "[1", whose array is still
  // open.
  if (open_.empty() && endNumber()) return;
  fail(pos_ == valueStart_ && mode_ == Mode::value ? "empty JSON body"
                                                   : "JSON body ends inside its first value");
}

bool JsonScanner::step(unsigned char c) {
  while (true) {
    switch (mode_) {
      case Mode::value:
      case Mode::firstElement:
      case Mode::firstKey:
      case Mode::key:
      case Mode::colon:
      case Mode::afterValue: return structureStep(c);
      case Mode::string:
      case Mode::escape:
      case Mode::hex: return stringStep(c);
      case Mode::literal: return literalStep(c);
      case Mode::minus:
      case Mode::zero:
      case Mode::integer:
      case Mode::dot:
      case Mode::fraction:
      case Mode::exponentMark:
      case Mode::exponentSign:
      case Mode::exponent:
        if (numberStep(c)) return true;
        break;
    }
    // c cannot continue the number before it: the number has ended, and c is
    // the first byte after it.
    endNumber();
    // A top-level number has completed the scan, and c lies outside it. Inside a container the
    // mode is now afterValue, so the loop hands the same c to structureStep(): in "[1]" the
    // bracket first ends the number, then closes the array.
    if (status_ != Status::needMore) return false;
  }
}

bool JsonScanner::structureStep(unsigned char c) {
  switch (mode_) {
    case Mode::value:
      if (isBlank(c)) {
        // Only blanks before the first value move its start; finish() relies on this to recognise
        // a text of nothing but blanks.
        if (open_.empty()) valueStart_ = pos_ + 1;
        return true;
      }
      return startValue(c);
    case Mode::firstElement:
      if (isBlank(c)) return true;
      if (c == ']') {
        close();
        return true;
      }
      mode_ = Mode::value;
      return startValue(c);
    case Mode::firstKey:
      if (isBlank(c)) return true;
      if (c == '}') {
        close();
        return true;
      }
      [[fallthrough]];
    // A closing brace is taken in firstKey but not here, so "{}" passes and "{"a":1,}" fails at
    // the brace.
    case Mode::key:
      if (isBlank(c)) return true;
      if (c != '"') {
        fail(describe(c, pos_));
        return true;
      }
      inKey_ = true;
      mode_ = Mode::string;
      return true;
    case Mode::colon:
      if (isBlank(c)) return true;
      if (c != ':') fail(describe(c, pos_));
      mode_ = Mode::value;
      return true;
    case Mode::afterValue:
      assert(!open_.empty() && "a value ends inside a container, or ends the scan");
      if (isBlank(c)) return true;
      if (c == ',') {
        // After a comma an array goes to value, not firstElement, so "[1,]" is refused at the
        // bracket.
        mode_ = open_.back() == '{' ? Mode::key : Mode::value;
      } else if ((c == '}' && open_.back() == '{') || (c == ']' && open_.back() == '[')) {
        close();
      } else {
        fail(describe(c, pos_));
      }
      return true;
    default: std::unreachable();
  }
}

bool JsonScanner::stringStep(unsigned char c) {
  switch (mode_) {
    case Mode::string:
      if (c == '"') {
        if (inKey_) {
          inKey_ = false;
          mode_ = Mode::colon;
        } else {
          // pos_ still points at the closing quote, and the end offset is exclusive, hence the 1
          // added.
          endValue(pos_ + 1);
        }
      } else if (c == '\\') {
        mode_ = Mode::escape;
      } else if (c < 0x20) {
        fail(describe(c, pos_));
      }
      return true;
    case Mode::escape:
      if (c == 'u') {
        hexLeft_ = 4;
        mode_ = Mode::hex;
      } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                 c == 'r' || c == 't') {
        mode_ = Mode::string;
      } else {
        fail(describe(c, pos_));
      }
      return true;
    case Mode::hex:
      assert(hexLeft_ > 0);
      if (!isHexDigit(c)) fail(describe(c, pos_));
      else if (--hexLeft_ == 0) mode_ = Mode::string;
      return true;
    default: std::unreachable();
  }
}

bool JsonScanner::numberStep(unsigned char c) {
  switch (mode_) {
    case Mode::minus:
      if (c == '0') mode_ = Mode::zero;
      else if (isDigit(c)) mode_ = Mode::integer;
      else fail(describe(c, pos_));
      return true;
    case Mode::zero:
    case Mode::integer:
      // Nothing but a point or an exponent may follow a leading zero. In "[01]" the number ends
      // after 0, and the 1 then fails in afterValue.
      if (mode_ == Mode::integer && isDigit(c)) return true;
      if (c == '.') {
        mode_ = Mode::dot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        mode_ = Mode::exponentMark;
        return true;
      }
      return false;
    case Mode::dot:
      if (isDigit(c)) mode_ = Mode::fraction;
      else fail(describe(c, pos_));
      return true;
    case Mode::fraction:
      if (isDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        mode_ = Mode::exponentMark;
        return true;
      }
      return false;
    case Mode::exponentMark:
      if (c == '+' || c == '-') mode_ = Mode::exponentSign;
      else if (isDigit(c)) mode_ = Mode::exponent;
      else fail(describe(c, pos_));
      return true;
    case Mode::exponentSign:
      if (isDigit(c)) mode_ = Mode::exponent;
      else fail(describe(c, pos_));
      return true;
    case Mode::exponent: return isDigit(c);
    default: std::unreachable();
  }
}

bool JsonScanner::literalStep(unsigned char c) {
  assert(literal_ != nullptr && *literal_ != '\0' && "a literal ends at its last byte");
  if (c != static_cast<unsigned char>(*literal_)) {
    fail(describe(c, pos_));
  } else if (*++literal_ == '\0') {
    endValue(pos_ + 1);
  }
  return true;
}

bool JsonScanner::startValue(unsigned char c) {
  switch (c) {
    case '{': open('{', Mode::firstKey); break;
    case '[': open('[', Mode::firstElement); break;
    case '"':
      inKey_ = false;
      mode_ = Mode::string;
      break;
    case '-': mode_ = Mode::minus; break;
    case '0': mode_ = Mode::zero; break;
    case 't':
      // The first letter is already consumed, so literal_ holds only what must still follow.
      literal_ = "rue";
      mode_ = Mode::literal;
      break;
    case 'f':
      literal_ = "alse";
      mode_ = Mode::literal;
      break;
    case 'n':
      literal_ = "ull";
      mode_ = Mode::literal;
      break;
    default:
      if (isDigit(c)) mode_ = Mode::integer;
      else fail(describe(c, pos_));
  }
  return true;
}

void JsonScanner::open(char bracket, Mode next) {
  // The size before the push is the new container's level: the outermost opens at 0, one at level
  // 10000 is still accepted, and the next deeper one fails.
  if (open_.size() > kMaxJsonNesting) {
    fail("JSON value nests deeper than " + std::to_string(kMaxJsonNesting) + " levels");
    return;
  }
  open_.push_back(bracket);
  mode_ = next;
}

void JsonScanner::close() {
  assert(!open_.empty() && "a bracket closes only a container that is open");
  open_.pop_back();
  endValue(pos_ + 1);
}

void JsonScanner::endValue(std::size_t end) {
  // An empty stack means the value just ended is the first value itself. close() pops before
  // calling this, so the outermost bracket completes the scan.
  if (open_.empty()) {
    assert(status_ == Status::needMore && "the status leaves needMore once");
    valueEnd_ = end;
    status_ = Status::complete;
  } else {
    mode_ = Mode::afterValue;
  }
}

bool JsonScanner::endNumber() {
  // Only these four modes hold a whole number; "-", "1." and "1e+" still need a digit, so the
  // result is false and nothing changes.
  switch (mode_) {
    case Mode::zero:
    case Mode::integer:
    case Mode::fraction:
    case Mode::exponent: endValue(pos_); return true;
    default: return false;
  }
}

void JsonScanner::fail(std::string why) {
  assert(status_ == Status::needMore && "the status leaves needMore once");
  status_ = Status::malformed;
  error_ = std::move(why);
}

}  // namespace tally::data
