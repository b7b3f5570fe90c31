#pragma once
// An ordered list of header fields with ASCII case-insensitive names.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::frame {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// "content-type" -> "Content-Type": the first letter and every letter after a
// "-" upper case, the rest lower case. Names with bytes other than letters,
// digits and token punctuation are returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// The non-empty elements of a comma-separated field value, each without the
// blanks and tabs around it.
std::vector<std::string_view> splitList(std::string_view value);

// Whether the comma-separated `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace tally::frame
