#pragma once
// The data that templates see: a small variant of null, truth values, 64-bit
// integers, doubles, texts, lists and maps with text keys. Lists and maps are
// shared and immutable once built, so copying a Value is cheap and a Value
// may be read from several threads at once.
//
// Besides nil there is "no value": what a map yields for a key it lacks.
// Both are false in conditions; printed as text they read "<nil>" and
// "<no value>"; an escaped action writes either as nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tally::tmpl {

class Value {
 public:
  enum class Kind { missing, null, boolean, integer, floating, string, list, map };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // no value
  static Value null() { return Value(Null{}); }
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNil() const { return kind() == Kind::missing || kind() == Kind::null; }

  // Accessors; each requires the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const List& asList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& asMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }

 private:
  struct Null {};
  explicit Value(Null) : v_(std::nullptr_t{}) {}

  std::variant<std::monostate, std::nullptr_t, bool, std::int64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

// False, 0, 0.0, nil, no value and empty texts, lists and maps are false.
bool isTrue(const Value& v);

// The kind's name as errors and printf's %T show it.
std::string_view kindName(Value::Kind k);

// The plain text form: texts as they are, numbers in decimal (doubles in the
// shortest form that reads back, with an exponent below 1e-4 and from 1e6
// on), lists as "[a b]", maps as "map[k:v k2:v2]" in key order.
void appendPlain(std::string& out, const Value& v);
std::string plainText(const Value& v);

// The shortest decimal form of d that reads back as d, with an exponent when
// the decimal exponent is below -4 or reaches expLimit.
std::string formatDouble(double d, int expLimit = 6);

}  // namespace tally::tmpl
