/*
 * Checks and converts the texts given for names, roles, numbers and times, and answers either with
 * a value or with a complete sentence saying why the text is refused. Names go through checkName;
 * storedName adds normalisation and a second check, while nameKey gives the form in which names
 * that differ only in case or composition are equal. parsePoints, parseDelta and parseCost share
 * parseInteger and add their own ranges, and checkRecordTime adds limits to what parseTime
 * accepts. Nothing here touches the database or keeps state between calls.
 */
#include "admin_rules.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "util/quote.h"
#include "util/utf8.h"

namespace tally::admin {
namespace {

std::string said(std::string_view what, std::string_view text) {
  return std::string(what) + " " + util::quote(text);
}

bool isBlank(char32_t rune) { return u_isUWhiteSpace(static_cast<UChar32>(rune)); }

// Reads `count` decimal digits at text[at], advancing `at`.
bool digits(std::string_view text, std::size_t& at, int count, int& value) {
  // The length is tested once for the whole run, so the loop needs no bounds check. After a false
  // return, at may have moved and value may be partial; parseTime gives up in that case and uses
  // neither.
  if (at + static_cast<std::size_t>(count) > text.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[at++];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t& at, std::string_view choices) {
  // On a mismatch at stays where it was, which lets parseTime try "Z" first and then look for a
  // sign at the same place.
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

// Characters are counted as code points, not bytes, so an é in its composed form counts once
// against the limit. The loop refuses bad characters at once; blanks at the ends and the length
// can be judged only after it.
Check checkName(std::string_view what, std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(what) + " must not be empty");
  std::size_t chars = 0;
  char32_t first = 0, last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = util::decodeRune(text, i);
    // Validity is tested first, since the category of a rune means nothing when the bytes were not
    // well-formed.
    if (!rune.valid || u_charType(static_cast<UChar32>(rune.rune)) == U_CONTROL_CHAR) {
      return std::unexpected(said(what, text) + " must be UTF-8 text without control characters");
    }
    // A format character such as the zero width space U+200B has no visible shape, so two
    // different names could look the same.
    if (u_charType(static_cast<UChar32>(rune.rune)) == U_FORMAT_CHAR) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(rune.rune));
      return std::unexpected(said(what, text) + " holds the invisible format character " + code +
                             "; names must show every character they hold");
    }
    if (chars++ == 0) first = rune.rune;
    last = rune.rune;
    i += static_cast<std::size_t>(rune.size);
  }
  // The empty text was refused at the top, so first and last are both set by now.
  if (isBlank(first) || isBlank(last)) {
    return std::unexpected(said(what, text) + " must not begin or end with a blank");
  }
  if (chars > kMaxNameChars) {
    return std::unexpected(said(what, text) + " has " + std::to_string(chars) +
                           " characters; at most " + std::to_string(kMaxNameChars) +
                           " are allowed");
  }
  return {};
}

Check checkRole(std::string_view role, bool anyRole) {
  // Lifts only the choice of two roles; the text must still pass the rules for a name.
  if (anyRole) return checkName("ROLE", role);
  if (role == "user" || role == "admin") return {};
  return std::unexpected(said("ROLE", role) +
                         " must be \"user\" or \"admin\" (--role-any allows another role)");
}

// An e followed by the combining accent U+0301 becomes the single character é. If ICU reports a
// failure, the text comes back unchanged instead of an error.
std::string toNfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normal = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// Returns the normalised form, not the text as given, so that the two ways to write é end up as
// the same bytes.
std::expected<std::string, std::string> storedName(std::string_view what, std::string_view text) {
  if (auto ok = checkName(what, text); !ok) return std::unexpected(ok.error());
  std::string normal = toNfc(text);
  // Composing can only shorten a name, but a name may end in a character
  // that composes into a blank.
  if (auto ok = checkName(what, normal); !ok) return std::unexpected(ok.error());
  return normal;
}

// Composes first and folds second, so É gives é whether it was written as one character or as E
// with a combining accent.
std::string nameKey(std::string_view text) { return foldCase(toNfc(text)); }

std::string foldCase(std::string_view text) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Full folding can change the length: ß becomes ss, so "Straße" and "STRASSE" both give
  // "strasse". The result is for comparing names, not for showing them.
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

std::expected<std::int64_t, std::string> parseInteger(std::string_view text) {
  const std::string rule = "a whole number in base 10";
  // from_chars reads a "-" itself, but no "+".
  const std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  // Used only to check that nothing but digits follows one optional sign. "+5" passes, while "-"
  // leaves an empty part and "+-5" leaves "-5", and both are refused.
  const std::string_view digitsPart =
      text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
  if (digitsPart.empty() || digitsPart.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(rule);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The digits were checked above, so this is a well-formed number that is too large, such as
  // 9223372036854775808, and gets a message of its own.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(rule + " within the 64-bit signed range");
  }
  if (ec != std::errc() || end != number.data() + number.size()) return std::unexpected(rule);
  return value;
}

std::expected<std::int64_t, std::string> parsePoints(std::string_view what, std::string_view text,
                                                     bool anyPoints) {
  const auto value = parseInteger(text);
  if (!value) {
    return std::unexpected(std::string(what) + " must be " + value.error() + ", not " +
                           util::quote(text));
  }
  // anyPoints lifts only this range; the text must still be a whole number that fits 64 bits.
  if (!anyPoints && (*value < kMinActivityPoints || *value > kMaxActivityPoints)) {
    return std::unexpected(std::string(what) + " must be a whole number from " +
                           std::to_string(kMinActivityPoints) + " to " +
                           std::to_string(kMaxActivityPoints) + ", not " + util::quote(text) +
                           " (--allow-any-points allows any 64-bit value)");
  }
  return *value;
}

std::expected<std::int64_t, std::string> parseDelta(std::string_view text, bool anyPoints) {
  const auto value = parseInteger(text);
  if (!value) {
    return std::unexpected("DELTA must be " + value.error() + ", not " + util::quote(text));
  }
  // Refused with anyPoints too, which is why it stands before the range test.
  if (*value == 0) return std::unexpected("DELTA must not be 0: it would change nothing");
  // The range is the same on both sides of zero, built from kMaxActivityPoints alone;
  // kMinActivityPoints plays no part here.
  if (!anyPoints && (*value < -kMaxActivityPoints || *value > kMaxActivityPoints)) {
    return std::unexpected("DELTA must be a whole number from -" +
                           std::to_string(kMaxActivityPoints) + " to " +
                           std::to_string(kMaxActivityPoints) + ", not " + util::quote(text) +
                           " (--allow-any-points allows any 64-bit value)");
  }
  return *value;
}

std::expected<std::int64_t, std::string> parseCost(std::string_view text) {
  const auto value = parseInteger(text);
  if (!value)
    return std::unexpected("COST must be " + value.error() + ", not " + util::quote(text));
  // Unlike parsePoints and parseDelta, there is no flag that lifts this range.
  if (*value < kMinRewardCost || *value > kMaxRewardCost) {
    return std::unexpected("COST must be a whole number from " + std::to_string(kMinRewardCost) +
                           " to " + std::to_string(kMaxRewardCost) + ", not " + util::quote(text));
  }
  return *value;
}

// Reads from left to right with at as the position: first the form, then the ranges, then the
// conversion to UTC seconds, with the fraction kept apart as nanoseconds.
std::expected<Instant, std::string> parseTime(std::string_view what, std::string_view text) {
  const auto refused = [&] {
    return std::unexpected(said(what, text) +
                           " must be an RFC 3339 time such as 2006-01-02T15:04:05Z or "
                           "2006-01-02T17:04:05.5+02:00");
  };
  std::size_t at = 0;
  int year, month, day, hour, minute, second;
  // The tests run in order and stop at the first that fails, each starting where the one before
  // ended. The widths are fixed, so the seconds are always at positions 17 and 18, which
  // checkRecordTime relies on.
  if (!digits(text, at, 4, year) || !expect(text, at, "-") || !digits(text, at, 2, month) ||
      !expect(text, at, "-") || !digits(text, at, 2, day) || !expect(text, at, "Tt") ||
      !digits(text, at, 2, hour) || !expect(text, at, ":") || !digits(text, at, 2, minute) ||
      !expect(text, at, ":") || !digits(text, at, 2, second)) {
    return refused();
  }
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit after the dot is worth 100,000,000 ns, so ".25" gives 200,000,000 +
    // 50,000,000. After nine digits scale is 0, and further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A dot must be followed by at least one digit.
    if (at == start) return refused();
  }
  int offsetMinutes = 0;
  if (!expect(text, at, "Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return refused();
    const int sign = text[at++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, at, 2, oh) || !expect(text, at, ":") || !digits(text, at, 2, om) || oh > 23 ||
        om > 59) {
      return refused();
    }
    // "+02:00" gives 120 and "-05:30" gives -330; the sign covers the minutes as well as the
    // hours.
    offsetMinutes = sign * (oh * 60 + om);
  }
  // Anything left after the zone, even a blank, refuses the whole text.
  if (at != text.size()) return refused();
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days the calendar lacks, such as 30 February. Second 60 is let through as a
  // leap second; the sum below turns it into second 0 of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return refused();
  // The offset is subtracted to get UTC: 17:04:05+02:00 becomes 15:04:05.
  const sys_seconds instant =
      sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes);
  return Instant{instant, nanos};
}

Check checkRecordTime(std::string_view what, std::string_view text,
                      std::chrono::system_clock::time_point now) {
  auto at = parseTime(what, text);
  if (!at) return std::unexpected(at.error());
  // The seconds field is the two digits before the fraction or the zone.
  if (text.substr(17, 2) == "60") {
    return std::unexpected(said(what, text) + " is a leap second; give the second before it");
  }
  using namespace std::chrono;
  // Compared after the offset was applied, so 1970-01-01T00:30:00+01:00 is refused: it is 23:30
  // UTC on the day before.
  if (at->seconds < sys_seconds{}) {
    return std::unexpected(said(what, text) + " is before 1970-01-01T00:00:00Z");
  }
  // Compared in whole seconds, so a time exactly one day ahead still passes, and its fraction does
  // not count.
  if (at->seconds > time_point_cast<seconds>(now) + days(1)) {
    return std::unexpected(said(what, text) + " is more than a day in the future");
  }
  return {};
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the local tm, not the static one gmtime shares between callers, and gives UTC, which the
  // literal Z in the format states.
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace tally::admin
