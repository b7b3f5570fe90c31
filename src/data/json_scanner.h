#pragma once
// Finds and checks the first JSON value of a text that may arrive in pieces,
// without building anything: the gate that a body passes before decoding
// fills a single member.
//
// States (mode_), one byte at a time:
//   value         expecting a value; blanks (space, tab, CR, LF) skipped
//   firstElement  after "[": "]" or a value
//   firstKey      after "{": "}" or a key
//   key           after "," in an object: a key
//   colon         after a key: ":"
//   afterValue    inside a container after a value: "," or its closing bracket
//   string, escape, hex   inside a string (a key or a value)
//   minus .. exponent     inside a number; a number ends at the first byte
//                         that cannot continue it, which is not part of it
//   literal       inside true, false or null
// Open containers are kept on an explicit stack, so nesting costs no call
// depth. The status leaves needMore once: at the last byte of the first value
// (complete), or at the first byte that no well-formed value allows, at the
// nesting limit or at the size limit (malformed). Bytes after that are not
// looked at. One thread only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tally::data {

// The first value must end within this many bytes of the text, leading blanks
// included; a body is read no further.
inline constexpr std::size_t kMaxJsonBodyBytes = 1 << 20;

// Containers may nest this many levels inside the first value (which is level 0).
inline constexpr std::size_t kMaxJsonNesting = 10000;

class JsonScanner {
 public:
  enum class Status { needMore, complete, malformed };

  // Looks at the next bytes of the text until the status leaves needMore.
  // Returns how many bytes of `piece` were looked at.
  std::size_t feed(std::string_view piece);
  // The text has ended: a top-level number ends here; anything else still
  // open is malformed.
  void finish();

  Status status() const { return status_; }
  // Why the text is malformed.
  const std::string& error() const { return error_; }
  // The first value is text[valueStart(), valueEnd()) once complete.
  std::size_t valueStart() const { return valueStart_; }
  std::size_t valueEnd() const { return valueEnd_; }
  // Bytes the scanner will still look at.
  std::size_t budgetLeft() const { return kMaxJsonBodyBytes - pos_; }

 private:
  enum class Mode {
    value,
    firstElement,
    firstKey,
    key,
    colon,
    afterValue,
    string,
    escape,
    hex,
    minus,
    zero,
    integer,
    dot,
    fraction,
    exponentMark,
    exponentSign,
    exponent,
    literal,
  };

  // Handles byte c at pos_; false when c is not part of the text read so far
  // (it ended a top-level number).
  bool step(unsigned char c);
  // One function per group of modes, each called only in a mode of its own
  // group: between values (value .. afterValue), in a string (string,
  // escape, hex), in a literal. Each returns as step does.
  bool structureStep(unsigned char c);
  bool stringStep(unsigned char c);
  bool literalStep(unsigned char c);
  // In a number (minus .. exponent): false when c cannot continue it, and
  // the number ended before c.
  bool numberStep(unsigned char c);
  bool startValue(unsigned char c);
  void open(char bracket, Mode next);
  void close();
  void endValue(std::size_t end);
  bool endNumber();
  void fail(std::string why);

  Status status_ = Status::needMore;
  Mode mode_ = Mode::value;
  std::vector<char> open_;         // the open containers, '{' or '['
  bool inKey_ = false;             // the string being read is an object key
  int hexLeft_ = 0;                // digits still due in a \u escape
  const char* literal_ = nullptr;  // the rest of true, false or null
  std::size_t pos_ = 0;            // offset of the next byte in the whole text
  std::size_t valueStart_ = 0;
  std::size_t valueEnd_ = 0;
  std::string error_;
};

}  // namespace tally::data
