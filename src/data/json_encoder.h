#pragma once
// The JSON text form of the records: the bytes of every JSON reply.
//
// Layout: four blanks of indentation per level, "key": value, a "," directly
// after every member or element but the last, closing brackets on their own
// line, [] and {} when empty, and no newline after the last bracket. An absent
// list is null. Passwords never leave the service: the `password` member of a
// loginInput or userData is always written as "".
//
// The text is produced into a fixed buffer that is handed on, piece by
// piece, as it fills: a reply never exists whole in memory. Pure apart from
// the sink; safe from any thread, each JsonOut on one.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/records.h"

namespace tally::data {

// Bytes of text produced before they are handed on as one piece.
inline constexpr std::size_t kJsonPieceBytes = 32 * 1024;

// Where the text goes.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  // Takes the next piece; `last`: no piece follows it. False when the piece
  // could not be taken; no further piece is then handed over.
  virtual bool take(std::string_view piece, bool last) = 0;
};

// The text being produced: a buffer of kJsonPieceBytes in front of a sink.
// After a piece has failed, what follows is dropped.
class JsonOut {
 public:
  explicit JsonOut(JsonSink& sink)
      : sink_(sink), buf_(std::make_unique_for_overwrite<char[]>(kJsonPieceBytes)) {}
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  void put(char c) {
    if (used_ == kJsonPieceBytes) handOn();
    buf_[used_++] = c;
  }
  // Inline while the text fits the piece: most are a few bytes long.
  void append(std::string_view text) {
    if (text.size() > kJsonPieceBytes - used_) return appendAcross(text);
    std::memcpy(buf_.get() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void blanks(std::size_t n) {
    if (n > kJsonPieceBytes - used_) return blanksAcross(n);
    std::memset(buf_.get() + used_, ' ', n);
    used_ += n;
  }

  // Hands on what is buffered as the last piece. False when a piece failed.
  bool finish();
  bool failed() const { return failed_; }

 private:
  void handOn();
  void appendAcross(std::string_view text);
  void blanksAcross(std::size_t n);

  JsonSink& sink_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Writes `text` as a JSON string: \" \\ \n \r \t, \u00xx for the other bytes
// below 0x20, \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for the line
// and paragraph separators, \ufffd for each byte that is not part of
// well-formed UTF-8; every other character as its UTF-8 bytes.
void appendJsonString(JsonOut& out, std::string_view text);

namespace detail {

template <class R>
concept JsonRecord = requires(const R& r) {
  forEachField(r, [](const char*, const auto&) {});
};

// Records whose `Password` member a reply must not show.
template <class R>
inline constexpr bool kHidesPassword = std::is_same_v<R, loginInput> || std::is_same_v<R, userData>;

inline void appendIndent(JsonOut& out, int depth) {
  out.blanks(static_cast<std::size_t>(depth) * 4);
}

inline void appendJson(JsonOut& out, std::int64_t value, int) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

inline void appendJson(JsonOut& out, const std::string& value, int) {
  appendJsonString(out, value);
}

template <JsonRecord R>
void appendJson(JsonOut& out, const R& record, int depth);

// A list: a List<T>, or any other range of records that makes its elements
// as it is iterated (so that a long listing never exists whole).
template <class C>
void appendJson(JsonOut& out, const std::optional<C>& list, int depth) {
  if (!list) {
    out.append("null");
    return;
  }
  if (list->empty()) {
    out.append("[]");
    return;
  }
  out.put('[');
  bool first = true;
  for (const auto& element : *list) {
    // Nothing more reaches the peer: the rest need not be produced.
    if (out.failed()) return;
    out.append(first ? "\n" : ",\n");
    first = false;
    appendIndent(out, depth + 1);
    appendJson(out, element, depth + 1);
  }
  out.put('\n');
  appendIndent(out, depth);
  out.put(']');
}

template <JsonRecord R>
void appendJson(JsonOut& out, const R& record, int depth) {
  bool first = true;
  forEachField(record, [&](const char* key, const auto& member) {
    out.append(first ? "{\n" : ",\n");
    first = false;
    appendIndent(out, depth + 1);
    // The keys are the records' own names, ASCII letters that need no escape.
    out.put('"');
    out.append(key);
    out.append("\": ");
    // Two steps, so that no compiler looks for Password in a record without one.
    if constexpr (kHidesPassword<R>) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
        if (&member == &record.Password) {
          out.append("\"\"");
          return;
        }
      }
    }
    appendJson(out, member, depth + 1);
  });
  if (first) {
    out.append("{}");
    return;
  }
  out.put('\n');
  appendIndent(out, depth);
  out.put('}');
}

}  // namespace detail

// Produces the JSON text of a record (wrappers included), of a bare list of
// records (an array, or null when absent) or of a text into `out`; the
// caller finishes it.
template <class T>
void writeJsonText(JsonOut& out, const T& value) {
  detail::appendJson(out, value, 0);
}

// The whole JSON text in memory, for callers that need it as one string.
template <class T>
std::string toJson(const T& value) {
  struct Whole final : JsonSink {
    std::string text;
    bool take(std::string_view piece, bool) override {
      text.append(piece);
      return true;
    }
  } whole;
  JsonOut out(whole);
  writeJsonText(out, value);
  out.finish();
  return std::move(whole.text);
}

}  // namespace tally::data
