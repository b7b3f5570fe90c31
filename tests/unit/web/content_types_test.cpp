/*
 * Checks how ContentTypes merges its three sources: built-in rows, glob files and mime.types
 * files. The constructor takes the two path lists, and lookup then answers for an extension with
 * its dot. Glob rows only fill gaps, while mime.types rows replace what is there and are read only
 * when no glob file opens. Each fixture test writes its own small files, so what the host has
 * installed matters only to the last test.
 */
#include "web/content_types.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tally::web {
namespace {

namespace fs = std::filesystem;

class ContentTypesTest : public ::testing::Test {
 protected:
  // Process id and test name together keep tests that run at the same time out of each other's
  // files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("content_types_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is handed out.
    std::ofstream(p) << text;
    return p.string();
  }
  // Gives a path in the test's own directory without creating anything, which stands for a file
  // that does not open.
  std::string missing(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(ContentTypesTest, BuiltInRowsWithoutHostFiles) {
  const ContentTypes t({missing("globs2")}, {missing("mime.types")});
  const std::pair<const char*, const char*> rows[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : rows) EXPECT_EQ(t.lookup(ext), type) << ext;
  EXPECT_EQ(t.lookup(".ico"), std::nullopt);
  EXPECT_EQ(t.lookup("js"), std::nullopt);
  EXPECT_EQ(t.lookup(""), std::nullopt);
}

TEST_F(ContentTypesTest, LookupTriesOwnCaseThenLowerCase) {
  // ".C" has a row in its own case and must not fall to ".c", while ".JS" has none and takes the
  // row of ".js". Text types that name no charset come back with utf-8 added.
  const ContentTypes t({file("globs2", "50:text/x-c++src:*.C:cs\n50:text/x-csrc:*.c\n")}, {});
  EXPECT_EQ(t.lookup(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup(".Png"), "image/png");
  EXPECT_EQ(t.lookup(".C"), "text/x-c++src; charset=utf-8");
  EXPECT_EQ(t.lookup(".c"), "text/x-csrc; charset=utf-8");
}

TEST_F(ContentTypesTest, GlobFileOnlyAddsMissingExtensions) {
  // The js row loses to the built-in one, and of the two txt rows the first and heavier wins. A
  // charset already in the type stays as written. Only a plain "*.ext" adds a row: two dots, a
  // bare name, a trailing star or a bracket add none, while extra fields after the pattern do no
  // harm.
  const std::string globs =
      "# comment line\n"
      "\n"
      "80:application/javascript:*.js\n"
      "60:image/vnd.microsoft.icon:*.ico\n"
      "50:font/woff2:*.woff2\n"
      "50:text/plain:*.txt\n"
      "40:text/x-other:*.txt\n"
      "50:text/html;charset=iso-8859-1:*.old\n"
      "50:application/x-tar:*.tar.gz\n"
      "50:text/x-makefile:Makefile\n"
      "50:text/x-readme:README*\n"
      "50:application/x-weird:*.[ab]\n"
      "50:application/x-flags:*.flg:cs:extra\n";
  const ContentTypes t(
      {missing("absent-globs2"), file("globs2", globs), file("second", "50:x/y:*.z\n")},
      {file("mime.types", "text/x-never txt\n")});
  EXPECT_EQ(t.lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.lookup(".ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(t.lookup(".woff2"), "font/woff2");
  EXPECT_EQ(t.lookup(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.lookup(".old"), "text/html;charset=iso-8859-1");
  EXPECT_EQ(t.lookup(".flg"), "application/x-flags");
  EXPECT_EQ(t.lookup(".gz"), std::nullopt);
  EXPECT_EQ(t.lookup(".tar.gz"), std::nullopt);
  EXPECT_EQ(t.lookup(".[ab]"), std::nullopt);
  // Only the first glob file that opens is read, and then no mime.types file.
  EXPECT_EQ(t.lookup(".z"), std::nullopt);
}

TEST_F(ContentTypesTest, MimeTypesFilesReplaceEarlierRowsInOrder) {
  // Tabs or runs of spaces separate the fields, and # ends a line wherever it stands. A type
  // without extensions adds nothing.
  const std::string first =
      "# type   extensions\n"
      "application/javascript\t\tjs mjs\n"
      "text/plain  txt text   # trailing comment\n"
      "image/x-icon ico\n"
      "application/x-lonely\n"
      "#image/x-commented png\n";
  // The line ends in CR LF; a CR left on the extension would make the lookup of ".txt" miss this
  // row.
  const std::string second = "text/x-log txt\r\n";
  const ContentTypes t({missing("g1"), missing("g2")},
                       {file("mime.types", first), missing("apache2"), file("httpd", second)});
  EXPECT_EQ(t.lookup(".js"), "application/javascript");
  EXPECT_EQ(t.lookup(".mjs"), "application/javascript");
  EXPECT_EQ(t.lookup(".text"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.lookup(".txt"), "text/x-log; charset=utf-8");
  EXPECT_EQ(t.lookup(".ico"), "image/x-icon");
  EXPECT_EQ(t.lookup(".png"), "image/png");
  EXPECT_EQ(t.lookup(".css"), "text/css; charset=utf-8");
}

// The host's own files may replace built-in types, so no type is named here: two builds must
// agree, and ".png" must have some type.
TEST(HostContentTypesTest, EveryBuildIsTheSameTableWithTheBuiltInRowsItKeeps) {
  const ContentTypes t = hostContentTypes();
  for (const char* ext : {".png", ".js", ".css", ".html", ".PNG", ".no-such-extension"})
    EXPECT_EQ(t.lookup(ext), hostContentTypes().lookup(ext)) << ext;
  EXPECT_TRUE(t.lookup(".png").has_value());
}

}  // namespace
}  // namespace tally::web
