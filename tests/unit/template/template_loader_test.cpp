/*
 * Takes one template directory through several faulty states and checks the reason that loading
 * gives for each. The steps build on one another, so their order matters.
 */
#include "template/template_loader.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tally::tmpl {
namespace {

class TemplateLoaderTest : public ::testing::Test {
 protected:
  std::string frontend() const { return (dir_.path() / "frontend").string(); }
  void write(const std::string& name, const std::string& text) {
    dir_.write("frontend/" + name, text);
  }

  // The frontend directory is not created here, which lets the first load meet a missing path.
  testing::TempDir dir_;
};

TEST_F(TemplateLoaderTest, LoadingFailsWithTheReasonOfTheFirstBadEntry) {
  const auto missing = loadTemplateSet(frontend());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "template: pattern matches no files: `" + frontend() + "/*`");

  std::filesystem::create_directories(dir_.path() / "frontend");
  // An existing but empty directory fails as well.
  EXPECT_FALSE(loadTemplateSet(frontend()));

  write("a.js", "ok");
  std::filesystem::create_directories(dir_.path() / "frontend" / "b-sub");
  write("c.js", "{{ broken");
  // Both b-sub and c.js are bad now; the one first by name is reported.
  const auto subdir = loadTemplateSet(frontend());
  ASSERT_FALSE(subdir);
  EXPECT_EQ(subdir.error().text, "read " + frontend() + "/b-sub: is a directory");

  // With the directory gone, loading gets as far as the broken c.js.
  std::filesystem::remove(dir_.path() / "frontend" / "b-sub");
  const auto parse = loadTemplateSet(frontend());
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().text.starts_with("template: c.js:1: ")) << parse.error().text;
}

}  // namespace
}  // namespace tally::tmpl
