/*
 * Pins the content type that is guessed from the first bytes of some data. The tables pair sample
 * bytes with the expected type, grouped by kind, and one parameterized test runs them all. Many
 * rows are near misses that show where a signature stops matching and the choice falls back to
 * plain text or to binary. Two separate tests fix the order in which patterns are tried and the
 * length of the window that is looked at.
 */
#include "util/sniff.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/ascii_quoted.h"

namespace tally::util {
namespace {

using namespace std::string_literals;

// The data is a std::string because many samples contain zero bytes. Such literals need the s
// suffix: without it the string would end at the first zero, and a sample that starts with one
// would be empty.
struct SniffCase {
  std::string data;
  const char* type;
};

// Must stay in the namespace of SniffCase, where GoogleTest looks it up by argument type.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << testing::asciiQuoted(c.data); }

// One suite serves all the tables below; each INSTANTIATE call adds its rows under its own prefix,
// which shows up in the test names.
class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) { EXPECT_EQ(detectContentType(GetParam().data), GetParam().type); }

// Builds an MP4 file type box: a four-byte size, the word ftyp, the major brand, four zero bytes,
// then the compatible brands. Brands are four characters each, which keeps the size divisible by
// 4.
std::string ftyp(const std::string& major, const std::string& compatible) {
  std::string box = "ftyp" + major + "\0\0\0\0"s + compatible;
  // The size counts its own four bytes. For "mp42" with no compatible brands that is 4 + 4 + 4 + 4
  // = 16; for "isom" with "avc1mp41" it is 24.
  const std::size_t size = box.size() + 4;
  // The size is big-endian and only its lowest byte is filled in, so a box built here must stay
  // below 256 bytes.
  return std::string{'\0', '\0', '\0', static_cast<char>(size)} + box;
}

// Tag names match in either case and may follow white space. The comment opener obeys the same
// ending rule as a tag: "<!-- x" has a blank behind it, "<!--x" does not. A newline does not count
// as that blank. The last row turns into binary rather than text because the vertical tab is
// itself one of the control bytes that mark binary data.
INSTANTIATE_TEST_SUITE_P(
    Html, SniffTest,
    ::testing::Values(SniffCase{"<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
                      SniffCase{"<!doctype html>", "text/html; charset=utf-8"},
                      SniffCase{" \t\r\n\f<html>", "text/html; charset=utf-8"},
                      SniffCase{"<HtMl lang=en>", "text/html; charset=utf-8"},
                      SniffCase{"<head>", "text/html; charset=utf-8"},
                      SniffCase{"<script>", "text/html; charset=utf-8"},
                      SniffCase{"<iframe ", "text/html; charset=utf-8"},
                      SniffCase{"<h1>", "text/html; charset=utf-8"},
                      SniffCase{"<div>", "text/html; charset=utf-8"},
                      SniffCase{"<font>", "text/html; charset=utf-8"},
                      SniffCase{"<table>", "text/html; charset=utf-8"},
                      SniffCase{"<a href=x>", "text/html; charset=utf-8"},
                      SniffCase{"<style>", "text/html; charset=utf-8"},
                      SniffCase{"<title>", "text/html; charset=utf-8"},
                      SniffCase{"<b>", "text/html; charset=utf-8"},
                      SniffCase{"<body>", "text/html; charset=utf-8"},
                      SniffCase{"<br>", "text/html; charset=utf-8"},
                      SniffCase{"<p>", "text/html; charset=utf-8"},
                      SniffCase{"<!-- x -->", "text/html; charset=utf-8"},
                      // The tag must end in a blank or ">"; anything else is text.
                      SniffCase{"<htmlx>", "text/plain; charset=utf-8"},
                      SniffCase{"<html", "text/plain; charset=utf-8"},
                      SniffCase{"<!--x-->", "text/plain; charset=utf-8"},
                      SniffCase{"<h2>", "text/plain; charset=utf-8"},
                      SniffCase{"<html\n>", "text/plain; charset=utf-8"},
                      // A vertical tab is no white space here, so the tag is not leading.
                      SniffCase{"\v<html>", "application/octet-stream"}));

// The XML opener may follow white space but must be in lower case, while the PDF signature has to
// be the very first bytes. A lone two-byte mark ends up as UTF-8 text through the fallback, since
// high bytes do not count as binary.
INSTANTIATE_TEST_SUITE_P(
    TextAndDocuments, SniffTest,
    ::testing::Values(SniffCase{"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
                      SniffCase{"\n <?xml", "text/xml; charset=utf-8"},
                      SniffCase{"<?XML", "text/plain; charset=utf-8"},
                      SniffCase{"%PDF-1.7\n", "application/pdf"},
                      SniffCase{" %PDF-1.7", "text/plain; charset=utf-8"},
                      SniffCase{"%!PS-Adobe-3.0", "application/postscript"},
                      SniffCase{"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
                      SniffCase{"\xFF\xFE h\x00"s, "text/plain; charset=utf-16le"},
                      SniffCase{"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
                      // A byte-order mark counts only with a fourth byte behind it.
                      SniffCase{"\xFE\xFF", "text/plain; charset=utf-8"}));

// The four bytes after RIFF hold a length and are not compared, so arbitrary values stand there.
// GIF88a shows that the version digits are part of the signature.
INSTANTIATE_TEST_SUITE_P(Images, SniffTest,
                         ::testing::Values(SniffCase{"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
                                           SniffCase{"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
                                           SniffCase{"BM\x36\x00"s, "image/bmp"},
                                           SniffCase{"GIF87a", "image/gif"},
                                           SniffCase{"GIF89a\x01"s, "image/gif"},
                                           SniffCase{"GIF88a", "text/plain; charset=utf-8"},
                                           SniffCase{"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
                                           SniffCase{"\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
                                           SniffCase{"\xFF\xD8\xFF\xE0"s, "image/jpeg"}));

// Some literals are split because a hex escape swallows every hex digit behind it: "\x04AIFF" in
// one piece would start with the byte 0x4A. A compatible brand can make a box MP4 when the major
// brand does not. Both hand-made boxes are 16 bytes long: 0x40 claims 64, which does not fit, and
// 0x0D claims 13, which fits but is not divisible by 4. The WebM rows differ from the Matroska one
// in the name that follows the shared opening bytes.
INSTANTIATE_TEST_SUITE_P(
    AudioVideo, SniffTest,
    ::testing::Values(
        SniffCase{"FORM\x01\x02\x03\x04"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"ID3\x04"s, "audio/mpeg"}, SniffCase{"OggS\x00\x02"s, "application/ogg"},
        SniffCase{"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"RIFF\x01\x02\x03\x04"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"RIFF\x01\x02\x03\x04WAVEfmt "s, "audio/wave"},
        SniffCase{ftyp("qt  ", ""), "application/octet-stream"},
        SniffCase{ftyp("mp42", ""), "video/mp4"}, SniffCase{ftyp("mp41", ""), "video/mp4"},
        SniffCase{ftyp("isom", "avc1mp41"), "video/mp4"},
        SniffCase{ftyp("isom", "avc1"), "application/octet-stream"},
        // The box must fit in the bytes read and have a size divisible by 4.
        SniffCase{"\0\0\0\x40"
                  "ftypmp41\0\0\0\0"s,
                  "application/octet-stream"},
        SniffCase{"\0\0\0\x0D"
                  "ftypmp41\0\0\0\0"s,
                  "application/octet-stream"},
        SniffCase{"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        SniffCase{"\x1A\x45\xDF\xA3\x9F\x42\x82\x86\x00\x00webm"s, "video/webm"},
        SniffCase{"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"}));

// The first row has its signature at offset 34, behind bytes whose value does not matter. The wasm
// literal is split because "\x00a" would be read as the single byte 0x0A.
INSTANTIATE_TEST_SUITE_P(FontsArchivesWasm, SniffTest,
                         ::testing::Values(SniffCase{std::string(34, '\x01') + "LP\x01"s,
                                                     "application/vnd.ms-fontobject"},
                                           SniffCase{"\x00\x01\x00\x00\x00\x0B"s, "font/ttf"},
                                           SniffCase{"OTTO\x00\x0B"s, "font/otf"},
                                           SniffCase{"ttcf\x00\x01"s, "font/collection"},
                                           SniffCase{"wOFF\x00\x01"s, "font/woff"},
                                           SniffCase{"wOF2\x00\x01"s, "font/woff2"},
                                           SniffCase{"\x1F\x8B\x08\x00"s, "application/x-gzip"},
                                           SniffCase{"PK\x03\x04\x14\x00"s, "application/zip"},
                                           SniffCase{"Rar!\x1A\x07\x00\xCF"s,
                                                     "application/x-rar-compressed"},
                                           SniffCase{"\x00"
                                                     "asm\x01\x00\x00\x00"s,
                                                     "application/wasm"}));

// With no signature, one binary control byte anywhere is enough for octet-stream; without one the
// data is text, and so is empty data. The single-byte rows sit at the edges of the binary ranges:
// 0x08 is just below tab, 0x0E just above carriage return, 0x1A and 0x1C on both sides of escape,
// and 0x1F just below the space.
INSTANTIATE_TEST_SUITE_P(Fallbacks, SniffTest,
                         ::testing::Values(SniffCase{"", "text/plain; charset=utf-8"},
                                           SniffCase{
                                               "text\twith tab\r\nand \f form feed and \x1B escape",
                                               "text/plain; charset=utf-8"},
                                           SniffCase{"caf\xC3\xA9", "text/plain; charset=utf-8"},
                                           SniffCase{"text\x00"s, "application/octet-stream"},
                                           SniffCase{"\x08", "application/octet-stream"},
                                           SniffCase{"\x0B", "application/octet-stream"},
                                           SniffCase{"\x0E", "application/octet-stream"},
                                           SniffCase{"\x1A", "application/octet-stream"},
                                           SniffCase{"\x1C", "application/octet-stream"},
                                           SniffCase{"\x1F", "application/octet-stream"},
                                           SniffCase{"\x7F\x80\xFF", "text/plain; charset=utf-8"}));

// Earlier rows win: an HTML opener before a later signature, and the first
// table row before a later one that also fits.
TEST(SniffOrderTest, FirstMatchingPatternDecides) {
  EXPECT_EQ(detectContentType("<html>%PDF-"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("RIFF\0\0\0\0WEBPVP"s), "image/webp");
}

TEST(SniffWindowTest, LooksAtTheFirst512BytesOnly) {
  const std::string text(kSniffLength, 'a');
  // The zero byte is at index kSniffLength, one past the window, so it has no effect. In the next
  // check the text is one shorter and the zero byte is the last one seen.
  EXPECT_EQ(detectContentType(text + "\x00"s), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(text.substr(1) + "\x00"s), "application/octet-stream");
  const std::string spaces(kSniffLength, ' ');
  EXPECT_EQ(detectContentType(spaces + "<html>"), "text/plain; charset=utf-8");
  // Dropping six spaces makes room for the six characters of the tag, so its closing bracket is
  // the last byte of the window. With the full run of spaces above, the window holds nothing but
  // blanks.
  EXPECT_EQ(detectContentType(spaces.substr(6) + "<html>"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace tally::util
