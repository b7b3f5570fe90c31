/*
 * Guesses a content type from the first bytes of some data by trying signatures in a fixed order,
 * where the first match wins. HTML openers come first, then the leading masked patterns, the MP4
 * and WebM parsers and the trailing patterns. Data that fits none of them is split into text and
 * binary by looking for control bytes. detectContentType() cuts the data before any test runs, so
 * the helpers see at most kSniffLength bytes, and each checks lengths itself before it reads.
 */
#include "util/sniff.h"

#include <array>
#include <cstdint>

namespace tally::util {

namespace {

using Bytes = std::string_view;

// Vertical tab (0x0B) is not white space here; isBinaryDataByte() counts it as binary instead.
bool isWhitespaceByte(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// A line break or tab after the tag name does not count, so "<P" followed by a line feed is no
// match.
bool isTagTerminatingByte(unsigned char b) { return b == 0x20 || b == 0x3E; }

// Control bytes that do not occur in text; tab, LF, FF, CR and ESC do.
bool isBinaryDataByte(unsigned char b) {
  // Bytes from 0x80 up are not in the list, so UTF-8 and other 8-bit text still passes as text.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The cast matters where char is signed: 0xFF would otherwise read as -1 and spoil the
// comparisons, masks and shifts built on this.
unsigned char at(Bytes data, std::size_t i) { return static_cast<unsigned char>(data[i]); }

// A byte pattern with its mask: 0xFF significant, 0xDF significant up to
// ASCII case, 0x00 ignored.
struct Pattern {
  // Must be as long as `mask`, which is indexed by the same position, and must hold zero wherever
  // the mask does, since the masked data byte is compared with it unmasked. The tables use sv
  // literals because many signatures contain zero bytes, at which a conversion from a plain C
  // string would stop.
  Bytes bytes;
  Bytes mask;
  // Lets white space come before the signature. Without it the pattern has to start at the very
  // first byte.
  bool skipWhitespace;
  const char* type;
};

bool matchesMasked(Bytes data, const Pattern& p) {
  if (data.size() < p.bytes.size()) return false;
  std::size_t s = 0;
  // `s` stops at data.size() at the latest, so the subtraction below cannot wrap. The length is
  // tested again after the skip because the white space may have used up bytes the pattern needs:
  // three spaces and "<?" pass the first test for "<?xml" but leave only two bytes.
  if (p.skipWhitespace)
    while (s < data.size() && isWhitespaceByte(at(data, s))) ++s;
  if (data.size() - s < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i, ++s)
    if ((at(data, s) & static_cast<unsigned char>(p.mask[i])) !=
        static_cast<unsigned char>(p.bytes[i]))
      return false;
  return true;
}

// An HTML opener: `tag` (upper case) in any case after leading white space,
// followed by a blank or ">".
bool matchesHtmlTag(Bytes data, Bytes tag) {
  std::size_t s = 0;
  while (s < data.size() && isWhitespaceByte(at(data, s))) ++s;
  // The extra byte is the terminator read at the end, so data that stops right after the tag name
  // does not match.
  if (data.size() - s < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = at(data, s + i);
    // Only the data is folded to upper case, so a tag entered in lower case in kHtmlOpeners could
    // not match.
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 0x20);
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  // The terminator keeps a short tag from matching a longer word: "<B" does not match
  // "<BLOCKQUOTE", whose next byte is "L".
  return isTagTerminatingByte(at(data, s + tag.size()));
}

using namespace std::string_view_literals;

// The order of these entries does not affect the result, as each one leads to the same type. The
// terminator rule holds for the comment opener too: "<!-- x" matches, "<!--x" does not.
constexpr std::array<Bytes, 17> kHtmlOpeners = {"<!DOCTYPE HTML"sv,
                                                "<HTML"sv,
                                                "<HEAD"sv,
                                                "<SCRIPT"sv,
                                                "<IFRAME"sv,
                                                "<H1"sv,
                                                "<DIV"sv,
                                                "<FONT"sv,
                                                "<TABLE"sv,
                                                "<A"sv,
                                                "<STYLE"sv,
                                                "<TITLE"sv,
                                                "<B"sv,
                                                "<BODY"sv,
                                                "<BR"sv,
                                                "<P"sv,
                                                "<!--"sv};

// Tried after the HTML openers, up to the audio and video signatures.
const std::array<Pattern, 20> kLeadingPatterns = {{
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
}};

// Tried after the MP4 and WebM signatures: fonts, archives, WebAssembly.
const std::array<Pattern, 10> kTrailingPatterns = {{
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     "\xFF\xFF\xFF\xFF"sv, false, "application/wasm"},
}};

// An ISO base media file whose "ftyp" box names the brand "mp4" as its major
// brand or among its compatible brands.
bool matchesMp4(Bytes data) {
  // Twelve bytes cover the box size, "ftyp" and the major brand, so the fixed offsets below stay
  // in range.
  if (data.size() < 12) return false;
  // The box size is big-endian and counts the whole box, its own four bytes included: 00 00 00 18
  // is 24.
  const std::uint32_t boxSize = (std::uint32_t{at(data, 0)} << 24) |
                                (std::uint32_t{at(data, 1)} << 16) |
                                (std::uint32_t{at(data, 2)} << 8) | std::uint32_t{at(data, 3)};
  // The whole box must lie within the data given, which also bounds the brand loop below. As the
  // caller has cut the data, a box longer than kSniffLength is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Three of the brand's four bytes are compared, so "mp41" and "mp42" both match.
  if (data.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16 because bytes 12 to 15 hold the minor version. With a box of 24
  // bytes the loop looks at 16 and 20 and then stops, since 24 + 3 is past the end.
  for (std::size_t i = 16; i + 3 <= boxSize; i += 4)
    if (data.substr(i, 3) == "mp4") return true;
  return false;
}

// An EBML document whose DocType element (ID 0x42 0x82) holds "webm",
// possibly preceded by zero bytes, within its first 38 bytes.
bool matchesWebm(Bytes data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  // Looks for the element ID at every offset from 4 to 37 instead of parsing the elements before
  // it. The first hit decides the result, whatever follows.
  for (std::size_t iter = 4; iter + 1 < data.size() && iter < 38; ++iter) {
    if (data.substr(iter, 2) != "\x42\x82") continue;
    std::size_t pos = iter + 2;
    if (pos >= data.size()) return false;
    // The element size is a variable-length integer: the count of leading
    // zero bits of its first byte gives how many more bytes follow.
    const unsigned char first = at(data, pos);
    std::size_t width = 1;
    unsigned char marker = 0x80;
    // The marker is the highest set bit of the first byte. 0x84 gives width 1; 0x40 shifts the
    // marker once and gives width 2.
    while (width < 8 && (first & marker) == 0) {
      marker >>= 1;
      ++width;
    }
    // A first byte of zero has no marker within eight bits and is refused, as is a size field that
    // runs past the data.
    if ((first & marker) == 0 || pos + width > data.size()) return false;
    // Masking off the marker leaves the value bits: 0x84 gives 4, and the pair 0x40 0x04 also
    // gives 4.
    std::uint64_t length = first & static_cast<unsigned char>(marker - 1);
    for (std::size_t k = 1; k < width; ++k) length = (length << 8) | at(data, pos + k);
    pos += width;
    // A value shorter than 4 bytes cannot be "webm". Comparing with the bytes left, rather than
    // adding `length` to `pos`, avoids any overflow from a huge length.
    if (length < 4 || length > data.size() - pos) return false;
    Bytes value = data.substr(pos, static_cast<std::size_t>(length));
    while (value.size() > 4 && value.front() == '\0') value.remove_prefix(1);
    return value == "webm";
  }
  return false;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  for (const Bytes tag : kHtmlOpeners)
    if (matchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
  for (const Pattern& p : kLeadingPatterns)
    if (matchesMasked(data, p)) return p.type;
  if (matchesMp4(data)) return "video/mp4";
  if (matchesWebm(data)) return "video/webm";
  // These have to come after the other signatures: the first entry ignores everything before its
  // two final letters, so it could claim data that a more exact test recognises.
  for (const Pattern& p : kTrailingPatterns)
    if (matchesMasked(data, p)) return p.type;

  // None of the skipped bytes counts as binary, so the skip cannot hide one. Empty data, or white
  // space alone, ends up as plain text.
  std::size_t s = 0;
  while (s < data.size() && isWhitespaceByte(at(data, s))) ++s;
  for (; s < data.size(); ++s)
    if (isBinaryDataByte(at(data, s))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tally::util
