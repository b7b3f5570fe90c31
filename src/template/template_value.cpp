/*
 * Answers two questions about a template value: whether it counts as true in a condition, and how
 * it reads as plain text. appendPlain() picks the form by kind, calls itself for the items of
 * lists and maps, and leaves floating-point layout to formatDouble(); plainText() wraps it for
 * callers that want a new string.
 */
#include "template/template_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tally::tmpl {

bool isTrue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::missing:
    case Value::Kind::null: return false;
    case Value::Kind::boolean: return v.asBool();
    case Value::Kind::integer: return v.asInt() != 0;
    // NaN differs from 0 and so counts as true; negative zero counts as false.
    case Value::Kind::floating: return v.asDouble() != 0;
    case Value::Kind::string: return !v.asString().empty();
    case Value::Kind::list: return !v.asList().empty();
    case Value::Kind::map: return !v.asMap().empty();
  }
  return false;
}

std::string_view kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::missing: return "<no value>";
    case Value::Kind::null: return "nil";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::floating: return "float64";
    case Value::Kind::string: return "string";
    case Value::Kind::list: return "list";
    case Value::Kind::map: return "map";
  }
  return "";
}

std::string formatDouble(double d, int expLimit) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // code below only rearranges them: 1500 arrives as "1.5e+03", which becomes the digits "15" and
  // the exponent 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Very small and very large numbers keep an exponent of at least two digits: 0.00001 becomes
  // "1e-05".
  if (exp < -4 || exp >= expLimit) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00015 the exponent is -4, so three zeros go between "0." and "15".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // An exponent of 3 means four integer digits, so "15" is padded to "1500"; with exponent 1,
  // "125" is split into "12.5".
  const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
  return out;
}

// Strings go in without quotes, at the top and inside lists and maps: a list of 1 and "a b" reads
// "[1 a b]", and a map from "k" to 2 reads "map[k:2]".
void appendPlain(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::missing: out += "<no value>"; return;
    case Value::Kind::null: out += "<nil>"; return;
    case Value::Kind::boolean: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::integer: out += std::to_string(v.asInt()); return;
    case Value::Kind::floating: out += formatDouble(v.asDouble()); return;
    case Value::Kind::string: out += v.asString(); return;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const Value& e : v.asList()) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendPlain(out, e);
      }
      out += ']';
      return;
    }
  }
}

std::string plainText(const Value& v) {
  std::string out;
  appendPlain(out, v);
  return out;
}

}  // namespace tally::tmpl
