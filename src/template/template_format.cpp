/*
 * Turns values into text for the print builtins, either plainly one after another or by a format
 * string. formatPrintf scans the format once, fills a fresh Directive for each verb and hands it
 * with the next operand to formatValue, which picks a formatter by the kind of value. The
 * formatters build the body first and leave the width to pad. Misuse is not reported as an error:
 * an unfit verb, a missing operand or one left over becomes a "%!" note within the output.
 */
#include "template/template_format.h"

#include <cmath>
#include <cstdio>

#include "util/ascii.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tally::tmpl {

std::string sprint(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The operands 1, 2, "a", 3 give "1 2a3": the only blank falls between the two numbers.
    if (i > 0 && args[i].kind() != Value::Kind::string && args[i - 1].kind() != Value::Kind::string)
      out += ' ';
    appendPlain(out, args[i]);
  }
  return out;
}

std::string sprintln(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    appendPlain(out, args[i]);
  }
  out += '\n';
  return out;
}

namespace {

// One parsed directive. -1 marks a width or precision that was not written, which differs from a
// written 0: "%.0d" prints nothing for zero, "%d" prints "0".
struct Directive {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Widths count characters, not bytes. The loop relies on decodeRune giving a size of at least one,
// or it would not end.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += static_cast<std::size_t>(util::decodeRune(s, i).size))
    ++n;
  return n;
}

// Pads `body` to the width; numbers padded with zeros keep their sign first.
std::string pad(const Directive& sp, std::string body, bool numeric) {
  const std::size_t len = runeCount(body);
  if (sp.width < 0 || len >= static_cast<std::size_t>(sp.width)) return body;
  const std::size_t fill = static_cast<std::size_t>(sp.width) - len;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero) {
    std::size_t at = 0;
    // "-42" at width 6 becomes "-00042". For a text, a leading "-" is an ordinary character and
    // the zeros go before it.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    body.insert(at, fill, '0');
    return body;
  }
  return std::string(fill, ' ') + body;
}

std::string badVerb(const Directive& sp, const Value& v) {
  std::string s = "%!";
  s += sp.verb;
  s += '(';
  // A nil has nothing to show after an "=", so its marker stands alone, as in "%!d(<nil>)".
  if (v.isNil()) {
    s += v.kind() == Value::Kind::null ? "<nil>" : "<no value>";
  } else {
    s += kindName(v.kind());
    s += '=';
    appendPlain(s, v);
  }
  s += ')';
  return s;
}

std::string signOf(const Directive& sp, bool negative) {
  if (negative) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

std::string formatInt(const Directive& sp, std::int64_t i) {
  const bool negative = i < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit the signed type.
  const unsigned long long u =
      negative ? 0ULL - static_cast<unsigned long long>(i) : static_cast<unsigned long long>(i);
  std::string digits;
  std::string prefix;
  // Every base up to 16 takes its digits from the start of the hex ones.
  const std::string_view lowerDigits = util::hexDigits(util::HexCase::lower);
  auto inBase = [&](unsigned base, std::string_view set) {
    unsigned long long x = u;
    // Runs at least once so that 0 gives "0". Digits come out lowest first, hence the insertion at
    // the front: 6 in base 2 yields 0, 1, 1 and reads "110".
    do {
      digits.insert(digits.begin(), set[x % base]);
      x /= base;
    } while (x);
  };
  switch (sp.verb) {
    case 'v':
    case 'd': inBase(10, lowerDigits); break;
    case 'b':
      inBase(2, lowerDigits);
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
      inBase(8, lowerDigits);
      if (sp.sharp) prefix = "0";
      break;
    case 'O':
      inBase(8, lowerDigits);
      prefix = "0o";
      break;
    case 'x':
      inBase(16, lowerDigits);
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      inBase(16, util::hexDigits(util::HexCase::upper));
      if (sp.sharp) prefix = "0X";
      break;
    case 'c': {
      std::string s;
      // Numbers outside Unicode and surrogates are no characters, so U+FFFD takes their place.
      if (i < 0 || i > 0x10FFFF || (i >= 0xD800 && i <= 0xDFFF)) util::appendRune(s, 0xFFFD);
      else util::appendRune(s, static_cast<char32_t>(i));
      return pad(sp, s, false);
    }
    case 'q': {
      std::string s;
      if (i < 0 || i > 0x10FFFF || (i >= 0xD800 && i <= 0xDFFF)) util::appendRune(s, 0xFFFD);
      else util::appendRune(s, static_cast<char32_t>(i));
      // A single-quoted character: the double-quoted form with the quotes
      // swapped and their escapes adjusted.
      const std::string dq = util::quote(s);
      std::string q = "'";
      for (std::size_t k = 1; k + 1 < dq.size(); ++k) {
        // An escape is copied as a pair so that its second byte is not looked at again. Only an
        // escaped double quote loses its backslash, as it needs none between single quotes.
        if (dq[k] == '\\') {
          if (dq[k + 1] != '"') q += '\\';
          q += dq[++k];
          continue;
        }
        if (dq[k] == '\'') q += '\\';
        q += dq[k];
      }
      q += '\'';
      return pad(sp, q, false);
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", u);
      return pad(sp, buf, false);
    }
    default: return badVerb(sp, Value(i));
  }
  // Precision is a minimum number of digits, so it is filled before sign and prefix are joined:
  // "%.3d" of -5 gives "-005".
  if (sp.precision >= 0 && digits.size() < static_cast<std::size_t>(sp.precision))
    digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
  if (sp.precision == 0 && u == 0) digits.clear();
  Directive padded = sp;
  // With a precision given, the width is filled with blanks even under the "0" flag: "%06.3d" of 5
  // gives three blanks and "005".
  if (sp.precision >= 0) padded.zero = false;
  return pad(padded, signOf(sp, negative) + prefix + digits, true);
}

std::string formatFloat(const Directive& sp, double d) {
  std::string body;
  // signbit also catches -0.0, which a test for d < 0 would miss, so negative zero keeps its
  // minus.
  const bool negative = std::signbit(d);
  if (std::isnan(d) || std::isinf(d)) {
    // Infinities always show their sign, NaN only when asked to.
    const char* sign = std::isnan(d)          ? (sp.plus    ? "+"
                                                 : sp.space ? " "
                                                            : "")
                       : negative             ? "-"
                       : sp.space && !sp.plus ? " "
                                              : "+";
    body = std::string(sign) + (std::isnan(d) ? "NaN" : "Inf");
    Directive s = sp;
    s.zero = false;
    return pad(s, body, false);
  }
  const double mag = negative ? -d : d;
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (sp.precision < 0) {
        body = formatDouble(mag);
        if (sp.verb == 'G')
          for (char& c : body)
            if (c == 'e') c = 'E';
        break;
      }
      [[fallthrough]];
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      const char verb = sp.verb == 'v' ? 'g' : sp.verb;
      const int prec = sp.precision >= 0 ? sp.precision : 6;
      char fmt[16];
      // readNumber holds the precision to seven digits, so the built format fits the buffer.
      std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.sharp ? "#" : "", prec, verb);
      // The first call only measures. The second also writes a closing zero byte, so the buffer
      // gets one more than n and pop_back drops it: 2.5 with "%.1f" measures 3 and needs 4.
      const int n = std::snprintf(nullptr, 0, fmt, mag);
      body.resize(static_cast<std::size_t>(n) + 1);
      std::snprintf(body.data(), body.size(), fmt, mag);
      body.pop_back();
      break;
    }
    default: return badVerb(sp, Value(d));
  }
  return pad(sp, signOf(sp, negative) + body, true);
}

std::string formatString(const Directive& sp, const std::string& s) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.precision < 0) return pad(sp, s, false);
      std::size_t end = 0;
      // Precision counts characters here, so the cut does not split one: "%.2s" of "héllo" keeps
      // three bytes, "hé".
      for (int n = 0; n < sp.precision && end < s.size(); ++n)
        end += static_cast<std::size_t>(util::decodeRune(s, end).size);
      return pad(sp, s.substr(0, end), false);
    }
    case 'q':
      // Raw quotes have no escapes, so a text holding a backquote gets the double-quoted form.
      if (sp.sharp && s.find('`') == std::string::npos) return pad(sp, "`" + s + "`", false);
      return pad(sp, util::quote(s), false);
    case 'x':
    case 'X': {
      const std::string_view set =
          util::hexDigits(sp.verb == 'x' ? util::HexCase::lower : util::HexCase::upper);
      std::string out;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0 && sp.space) out += ' ';
        // With the blank flag each byte gets its own prefix, otherwise only the first: "hi" gives
        // "0x68 0x69" for "%# x" and "0x6869" for "%#x".
        if (sp.sharp && (i == 0 || sp.space)) out += sp.verb == 'x' ? "0x" : "0X";
        const auto b = static_cast<unsigned char>(s[i]);
        out += set[b >> 4];
        out += set[b & 0xF];
      }
      return pad(sp, out, false);
    }
    default: return badVerb(sp, Value(s));
  }
}

std::string formatValue(const Directive& sp, const Value& v) {
  if (sp.verb == 'T') return pad(sp, std::string(kindName(v.kind())), false);
  switch (v.kind()) {
    case Value::Kind::missing:
    case Value::Kind::null:
      if (sp.verb == 'v' || sp.verb == 's') return pad(sp, plainText(v), false);
      return badVerb(sp, v);
    case Value::Kind::boolean:
      if (sp.verb == 'v' || sp.verb == 't') return pad(sp, v.asBool() ? "true" : "false", false);
      return badVerb(sp, v);
    case Value::Kind::integer: return formatInt(sp, v.asInt());
    case Value::Kind::floating: return formatFloat(sp, v.asDouble());
    case Value::Kind::string: return formatString(sp, v.asString());
    case Value::Kind::list: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.asList()) {
        if (!first) out += ' ';
        first = false;
        // Width and precision apply to each element, not to the list as a whole: "%3d" of a list
        // of 1 and 2 gives "[  1   2]".
        out += formatValue(sp, e);
      }
      return out + "]";
    }
    case Value::Kind::map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        if (!first) out += ' ';
        first = false;
        // Keys are texts and go through the same verb, so "%d" of a map from "a" to 1 gives
        // "map[%!d(string=a):1]".
        out += formatValue(sp, Value(k));
        out += ':';
        out += formatValue(sp, e);
      }
      return out + "]";
    }
  }
  return {};
}

int readNumber(std::string_view f, std::size_t& i) {
  int n = 0;
  while (i < f.size() && util::isDigit(f[i])) {
    // Growth stops once n has seven digits, so it cannot overflow, but further digits are still
    // consumed: 12345678 gives 1234567.
    if (n < 1000000) n = n * 10 + (f[i] - '0');
    ++i;
  }
  return n;
}

}  // namespace

std::string formatPrintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  std::size_t argi = 0;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    ++i;
    Directive sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" is the zero
    // flag and width 5.
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else break;
    }
    if (sp.minus) sp.zero = false;
    if (i < f.size() && util::isDigit(f[i])) sp.width = readNumber(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A "." without digits behind it gives precision 0, not an absent one.
      sp.precision = readNumber(f, i);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const util::DecodedRune r = util::decodeRune(f, i);
    const std::string_view verbText = f.substr(i, static_cast<std::size_t>(r.size));
    i += static_cast<std::size_t>(r.size);
    // Tested before the operands are counted, since "%%" uses none up.
    if (verbText == "%") {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    // A verb of several bytes fits no formatter but still uses up its operand, so that later verbs
    // stay matched with theirs.
    if (verbText.size() != 1) {
      out += "%!";
      out += verbText;
      out += '(';
      out += kindName(args[argi].kind());
      out += '=';
      appendPlain(out, args[argi]);
      out += ')';
      ++argi;
      continue;
    }
    sp.verb = verbText[0];
    out += formatValue(sp, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += kindName(args[k].kind());
      out += '=';
      appendPlain(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace tally::tmpl
