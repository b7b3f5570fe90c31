#pragma once
// An ordered list of header fields with ASCII case-insensitive names.

#include <cstdint>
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

// The fields live in one byte string, each entry two offsets into it (a name
// ends where its value begins, a value where the next name begins), so that
// a head of many tiny fields costs a small multiple of its own bytes and no
// allocation per field. A field may be as large as the byte string may grow.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    Iterator(const Headers* h, std::size_t i) : h_(h), i_(i) {}
    Field operator*() const { return h_->at(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const Headers* h_;
    std::size_t i_;
  };

  // The first value of `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Keeps the storage for the next request's fields.
  void clear() {
    bytes_.clear();
    entries_.clear();
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Field at(std::size_t i) const;

  // The same fields in the same order.
  bool operator==(const Headers& o) const;

  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, entries_.size()}; }

 private:
  struct Entry {
    std::uint32_t name;
    std::uint32_t value;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace tally::frame
