#pragma once
// The JSON text form of the records: the bytes of every JSON reply.
//
// Layout: four blanks of indentation per level, "key": value, a "," directly
// after every member or element but the last, closing brackets on their own
// line, [] and {} when empty, and no newline after the last bracket. An absent
// list is null. Passwords never leave the service: the `password` member of a
// loginInput or userData is always written as "".
//
// Pure functions; safe from any thread.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/records.h"

namespace tally::data {

// Appends `text` as a JSON string: \" \\ \n \r \t, \u00xx for the other bytes
// below 0x20, \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for the line
// and paragraph separators, \ufffd for each byte that is not part of
// well-formed UTF-8; every other character as its UTF-8 bytes.
void appendJsonString(std::string& out, std::string_view text);

namespace detail {

template <class R>
concept JsonRecord = requires(const R& r) {
  forEachField(r, [](const char*, const auto&) {});
};

// Records whose `Password` member a reply must not show.
template <class R>
inline constexpr bool kHidesPassword =
    std::is_same_v<R, loginInput> || std::is_same_v<R, userData>;

inline void appendIndent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

inline void appendJson(std::string& out, std::int64_t value, int) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

inline void appendJson(std::string& out, const std::string& value, int) {
  appendJsonString(out, value);
}

template <JsonRecord R>
void appendJson(std::string& out, const R& record, int depth);

template <class T>
void appendJson(std::string& out, const List<T>& list, int depth) {
  if (!list) {
    out += "null";
    return;
  }
  if (list->empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const T& element : *list) {
    out += first ? "\n" : ",\n";
    first = false;
    appendIndent(out, depth + 1);
    appendJson(out, element, depth + 1);
  }
  out += '\n';
  appendIndent(out, depth);
  out += ']';
}

template <JsonRecord R>
void appendJson(std::string& out, const R& record, int depth) {
  bool first = true;
  forEachField(record, [&](const char* key, const auto& member) {
    out += first ? "{\n" : ",\n";
    first = false;
    appendIndent(out, depth + 1);
    appendJsonString(out, key);
    out += ": ";
    // Two steps, so that no compiler looks for Password in a record without one.
    if constexpr (kHidesPassword<R>) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::string>) {
        if (&member == &record.Password) {
          out += "\"\"";
          return;
        }
      }
    }
    appendJson(out, member, depth + 1);
  });
  if (first) {
    out += "{}";
    return;
  }
  out += '\n';
  appendIndent(out, depth);
  out += '}';
}

}  // namespace detail

// The whole JSON text of a record (wrappers included) or of a bare list of
// records (an array, or null when absent).
template <class T>
std::string toJson(const T& value) {
  std::string out;
  // Room for the common replies at once, instead of doubling up to them.
  out.reserve(4096);
  detail::appendJson(out, value, 0);
  return out;
}

}  // namespace tally::data
