/*
 * Runs the built-in functions on arguments that are already evaluated. callBuiltin picks the
 * function by name, and the comparisons share compare, which rests on equal and less alone. Where
 * a function needs certain kinds or a certain number of arguments, it checks them before it reads
 * the values. Failures come back as bare cause text without template name or line, which the
 * caller has to add. No state is kept between calls.
 */
#include "template/template_funcs.h"

#include <algorithm>
#include <cstdio>

#include "template/template_format.h"
#include "util/url.h"
#include "util/utf8.h"

namespace tally::tmpl {

namespace {

using Result = std::expected<Value, std::string>;

std::unexpected<std::string> failure(std::string msg) { return std::unexpected(std::move(msg)); }

std::string argCount(std::string_view name, std::size_t want, std::size_t got) {
  return "wrong number of args for " + std::string(name) + ": want " + std::to_string(want) +
         " got " + std::to_string(got);
}

// The text a text-escaping builtin works on: a lone text as it is, anything
// else in its print form.
std::string operandText(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::string) return args[0].asString();
  // The blanks that sprint puts in are escaped with the rest: urlquery of 1 and 2 works on "1 2"
  // and gives "1+2".
  return sprint(args);
}

// Going byte by byte is sound for UTF-8, since no byte of a longer character equals one of the
// ASCII characters replaced here.
std::string htmlFunc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsFunc(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Decoded by character because U+2028 and U+2029, which JavaScript counts as line ends, take
    // three bytes each.
    const util::DecodedRune r = util::decodeRune(s, i);
    char buf[16];
    switch (r.rune) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (r.rune < 0x20 || r.rune == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r.rune));
          out += buf;
        } else {
          out.append(s.substr(i, static_cast<std::size_t>(r.size)));
        }
    }
    i += static_cast<std::size_t>(r.size);
  }
  return out;
}

// A query's form encoding: unreserved bytes stay, a blank becomes "+" (a
// "+" of the text is encoded, so the blanks are the only ones left).
std::string urlqueryFunc(std::string_view s) {
  std::string out = util::percentEncode(
      s, [](std::string_view t, std::size_t i) { return util::isUnreserved(t[i]) || t[i] == ' '; },
      util::HexCase::upper);
  // Has to follow the encoding, which would turn a "+" put in earlier into %2B. "a+b c" passes
  // through "a%2Bb c" to "a%2Bb+c".
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

bool isBasic(Value::Kind k) {
  return k == Value::Kind::boolean || k == Value::Kind::integer || k == Value::Kind::floating ||
         k == Value::Kind::string;
}

// a == b for the comparison builtins.
std::expected<bool, std::string> equal(const Value& a, const Value& b) {
  // Missing and null count as equal to each other. Nil against another kind is false, not an
  // error, and must be settled before the next test, which turns nil away.
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  if (!isBasic(a.kind()) || !isBasic(b.kind())) return failure("non-comparable type");
  // Numbers are not converted: an integer 1 against a floating 1.0 is an error, not a match.
  if (a.kind() != b.kind()) return failure("incompatible types for comparison");
  switch (a.kind()) {
    case Value::Kind::boolean: return a.asBool() == b.asBool();
    case Value::Kind::integer: return a.asInt() == b.asInt();
    case Value::Kind::floating: return a.asDouble() == b.asDouble();
    default: return a.asString() == b.asString();
  }
}

// a < b for the ordering builtins.
std::expected<bool, std::string> less(const Value& a, const Value& b) {
  const auto ordered = [](Value::Kind k) {
    return k == Value::Kind::integer || k == Value::Kind::floating || k == Value::Kind::string;
  };
  // Booleans and nil have no order and fail here, though equal takes them.
  if (!ordered(a.kind()) || !ordered(b.kind())) return failure("invalid type for comparison");
  if (a.kind() != b.kind()) return failure("incompatible types for comparison");
  switch (a.kind()) {
    case Value::Kind::integer: return a.asInt() < b.asInt();
    case Value::Kind::floating: return a.asDouble() < b.asDouble();
    default: return a.asString() < b.asString();
  }
}

Result compare(std::string_view name, std::span<const Value> args) {
  if (name == "eq") {
    if (args.size() < 2) return failure("missing argument for comparison");
    // One match is enough and ends the search: eq 1 1 "a" is true, while eq 1 "a" 1 fails at the
    // "a" before it meets the last argument.
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto e = equal(args[0], args[i]);
      if (!e) return failure(e.error());
      if (*e) return Value(true);
    }
    return Value(false);
  }
  if (args.size() != 2) return failure(argCount(name, 2, args.size()));
  if (name == "ne") {
    auto e = equal(args[0], args[1]);
    if (!e) return failure(e.error());
    return Value(!*e);
  }
  // All four orders come from less: gt is b < a, le is not b < a, ge is not a < b. For le 2 3 the
  // swap asks 3 < 2, and that false is turned into true.
  const bool swap = name == "gt" || name == "le";
  auto l = swap ? less(args[1], args[0]) : less(args[0], args[1]);
  if (!l) return failure(l.error());
  return Value(name == "lt" || name == "gt" ? *l : !*l);
}

// An index into a container of `len` elements.
std::expected<std::size_t, std::string> indexArg(const Value& v, std::size_t len, bool inclusive) {
  if (v.kind() != Value::Kind::integer)
    return failure("cannot index with type " + std::string(kindName(v.kind())));
  const std::int64_t i = v.asInt();
  // `inclusive` admits len itself: with 3 elements, 3 is a valid slice bound but not a valid
  // index.
  if (i < 0 || static_cast<std::uint64_t>(i) > len ||
      (!inclusive && static_cast<std::uint64_t>(i) == len))
    return failure("index out of range: " + std::to_string(i));
  return static_cast<std::size_t>(i);
}

Result indexFunc(std::span<const Value> args) {
  if (args.empty()) return failure("wrong number of args for index: want at least 1 got 0");
  // Each key leads one level further down from here. Without keys the first argument is the
  // result.
  Value item = args[0];
  for (const Value& key : args.subspan(1)) {
    switch (item.kind()) {
      case Value::Kind::list: {
        auto i = indexArg(key, item.asList().size(), false);
        if (!i) return failure(i.error());
        // The element belongs to the item being replaced, so a Value of its own is built before
        // the assignment.
        item = Value(item.asList()[*i]);
        break;
      }
      case Value::Kind::string: {
        auto i = indexArg(key, item.asString().size(), false);
        if (!i) return failure(i.error());
        // A text is indexed by byte and gives a number: index "abc" 1 is 98. The unsigned cast
        // keeps bytes above 127 from turning negative.
        item = Value(static_cast<std::int64_t>(static_cast<unsigned char>(item.asString()[*i])));
        break;
      }
      case Value::Kind::map: {
        if (key.kind() != Value::Kind::string)
          return failure("value has type " + std::string(kindName(key.kind())) +
                         "; should be string");
        const auto& m = item.asMap();
        const auto it = m.find(key.asString());
        // An absent key is no error; it yields a default Value, and the remaining keys are applied
        // to that.
        item = it == m.end() ? Value() : Value(it->second);
        break;
      }
      case Value::Kind::missing:
      case Value::Kind::null: return failure("index of untyped nil");
      default: return failure("can't index item of type " + std::string(kindName(item.kind())));
    }
  }
  return item;
}

Result sliceFunc(std::span<const Value> args) {
  if (args.empty()) return failure("wrong number of args for slice: want at least 1 got 0");
  const Value& item = args[0];
  const std::span<const Value> idx = args.subspan(1);
  if (idx.size() > 3) return failure("too many slice indexes: " + std::to_string(idx.size()));
  std::size_t len;
  if (item.kind() == Value::Kind::string) {
    if (idx.size() == 3) return failure("cannot 3-index slice a string");
    len = item.asString().size();
  } else if (item.kind() == Value::Kind::list) {
    len = item.asList().size();
  } else if (item.isNil()) {
    return failure("slice of untyped nil");
  } else {
    return failure("can't slice item of type " + std::string(kindName(item.kind())));
  }
  // Bounds not given keep these defaults, so a single index cuts from there to the end. The third
  // is a limit the second must not pass; it is checked but does not change the result.
  std::size_t bounds[3] = {0, len, len};
  for (std::size_t k = 0; k < idx.size(); ++k) {
    auto i = indexArg(idx[k], len, true);
    if (!i) return failure(i.error());
    bounds[k] = *i;
  }
  // Each bound is within len by now, but their order matters too: with the start past the end, the
  // length below would wrap around and the list iterators would form no valid range.
  if (bounds[0] > bounds[1])
    return failure("invalid slice index: " + std::to_string(bounds[0]) + " > " +
                   std::to_string(bounds[1]));
  if (idx.size() == 3 && bounds[1] > bounds[2])
    return failure("invalid slice index: " + std::to_string(bounds[1]) + " > " +
                   std::to_string(bounds[2]));
  // slice "hello" 1 3 takes 2 bytes from position 1, which is "el". Bounds count bytes, so a cut
  // can fall inside a longer character.
  if (item.kind() == Value::Kind::string)
    return Value(item.asString().substr(bounds[0], bounds[1] - bounds[0]));
  const auto& l = item.asList();
  return Value(Value::List(l.begin() + static_cast<std::ptrdiff_t>(bounds[0]),
                           l.begin() + static_cast<std::ptrdiff_t>(bounds[1])));
}

Result lenFunc(std::span<const Value> args) {
  if (args.size() != 1) return failure(argCount("len", 1, args.size()));
  const Value& v = args[0];
  switch (v.kind()) {
    // Counts bytes, not characters: "é" in UTF-8 has length 2.
    case Value::Kind::string: return Value(static_cast<std::int64_t>(v.asString().size()));
    case Value::Kind::list: return Value(static_cast<std::int64_t>(v.asList().size()));
    case Value::Kind::map: return Value(static_cast<std::int64_t>(v.asMap().size()));
    case Value::Kind::missing:
    case Value::Kind::null: return failure("len of nil");
    default: return failure("len of type " + std::string(kindName(v.kind())));
  }
}

}  // namespace

// A new builtin needs its name here and a branch in callBuiltin. `and` and `or` are listed
// although callBuiltin has no branch for them.
bool isBuiltin(std::string_view name) {
  for (std::string_view b :
       {"and", "or", "not", "len", "index", "slice", "print", "printf", "println", "eq", "ne", "lt",
        "le", "gt", "ge", "html", "js", "urlquery"})
    if (name == b) return true;
  return false;
}

std::expected<Value, std::string> callBuiltin(std::string_view name, std::span<const Value> args) {
  if (name == "not") {
    if (args.size() != 1) return failure(argCount(name, 1, args.size()));
    return Value(!isTrue(args[0]));
  }
  if (name == "len") return lenFunc(args);
  if (name == "index") return indexFunc(args);
  if (name == "slice") return sliceFunc(args);
  if (name == "print") return Value(sprint(args));
  if (name == "println") return Value(sprintln(args));
  if (name == "printf") {
    if (args.empty()) return failure("wrong number of args for printf: want at least 1 got 0");
    // The format is read with asString, so it must be a text; the operands after it may be of any
    // kind.
    if (args[0].kind() != Value::Kind::string)
      return failure("wrong type for value; expected string; got " +
                     std::string(kindName(args[0].kind())));
    return Value(formatPrintf(args[0].asString(), args.subspan(1)));
  }
  if (name == "html") return Value(htmlFunc(operandText(args)));
  if (name == "js") return Value(jsFunc(operandText(args)));
  if (name == "urlquery") return Value(urlqueryFunc(operandText(args)));
  // Whatever matched no name above is taken for a comparison, so callers must pass only names that
  // isBuiltin accepts, apart from `and` and `or`.
  return compare(name, args);
}

}  // namespace tally::tmpl
