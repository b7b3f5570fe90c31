#pragma once
// Decoding a JSON body into a record.
//
// Only the first value of the body counts, and nothing of what follows it is
// looked at. It must be well formed (and end within kMaxJsonBodyBytes, nesting
// at most kMaxJsonNesting levels) before any member is filled. null fills
// nothing and succeeds; any value but an object or null fails.
//
// In an object each key selects the member whose JSON key equals it, else the
// first member whose key equals it under Unicode simple case folding; other
// keys are passed over with their values. An integer member takes a number
// without fraction or exponent in the 64-bit range; a text member takes a
// string, with escapes resolved and every unpaired surrogate or ill-formed
// UTF-8 byte turned into U+FFFD. null leaves a member unchanged. Every other
// value is refused: the member keeps its value, decoding goes on, and fails at
// the end; the values accepted before and after stay in the record. A key
// given twice fills its member twice.
//
// Pure functions of their arguments; one thread per record.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "data/records.h"
#include "util/error.h"

namespace tally::data {

// One member that decoding may fill.
struct JsonField {
  std::string_view key;
  std::variant<std::int64_t*, std::string*> member;
};

// The members of `record` in member order. Bodies decode into flat records
// only: every member is an integer or a text.
template <class R>
std::vector<JsonField> jsonFields(R& record) {
  std::vector<JsonField> fields;
  forEachField(record, [&](const char* key, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    static_assert(std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::string>,
                  "JSON bodies decode into integer and text members only");
    fields.push_back({key, &member});
  });
  return fields;
}

// Decodes the first JSON value of `body` into `fields`.
std::expected<void, util::Error> decodeJsonFields(std::string_view body,
                                                  std::span<const JsonField> fields);

template <class R>
std::expected<void, util::Error> decodeJson(std::string_view body, R& record) {
  const std::vector<JsonField> fields = jsonFields(record);
  return decodeJsonFields(body, fields);
}

}  // namespace tally::data
