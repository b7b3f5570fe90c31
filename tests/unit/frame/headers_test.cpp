/*
 * Checks the header list as an ordered sequence of name and value pairs: lookups and removals
 * ignore case, while iteration gives back names as they were added. Most checks flatten the list
 * into one string, so order, spelling and duplicates are compared together.
 */
#include "frame/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::frame {
namespace {

std::string listed(const Headers& h) {
  std::string out;
  for (const auto& [name, value] : h) out += std::string(name) + "=" + std::string(value) + ";";
  return out;
}

TEST(HeadersTest, KeepsFieldsInOrderWithCaseInsensitiveNames) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.add("Empty", "");
  h.add("", "nameless");
  EXPECT_EQ(listed(h), "Content-Type=text/plain;x-a=1;X-A=2;Empty=;=nameless;");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  // With duplicates, the first one added wins.
  EXPECT_EQ(h.get("X-a"), "1");
  // An empty value is found; a missing name gives nullopt.
  EXPECT_EQ(h.get("empty"), "");
  EXPECT_EQ(h.get("Missing"), std::nullopt);
  EXPECT_EQ(h.size(), 5u);
}

TEST(HeadersTest, SetAndEraseTouchOnlyTheirName) {
  Headers h;
  for (const char* name : {"A", "B", "a", "C"}) h.add(name, name);
  // Removes both "A" and "a", then appends the new field at the end instead of reusing the first
  // one's place.
  h.set("a", "new");
  EXPECT_EQ(listed(h), "B=B;C=C;a=new;");
  h.erase("c");
  EXPECT_EQ(listed(h), "B=B;a=new;");
  h.erase("absent");
  EXPECT_EQ(listed(h), "B=B;a=new;");
  h.clear();
  EXPECT_TRUE(h.empty());
  h.add("After", "clear");
  EXPECT_EQ(listed(h), "After=clear;");
}

TEST(HeadersTest, FieldsOfAnySizeAndNumberComeBackWhole) {
  Headers h;
  const std::string big(1 << 20, 'v');
  // The name is longer than 65535 bytes, so a length kept in 16 bits would not survive this.
  h.add(std::string(70000, 'n'), big);
  for (int i = 0; i < 100000; ++i) h.add("X", "v");
  h.add("Last", "");
  EXPECT_EQ(h.get(std::string(70000, 'N')), big);
  EXPECT_EQ(h.size(), 100002u);
  std::size_t tiny = 0;
  for (const auto& [name, value] : h) tiny += name == "X" && value == "v";
  EXPECT_EQ(tiny, 100000u);
  EXPECT_EQ(h.get("last"), "");
}

TEST(HeadersTest, EqualWhenTheSameFieldsComeInTheSameOrder) {
  Headers a, b;
  a.add("A", "1");
  a.add("B", "2");
  b.add("A", "1");
  EXPECT_NE(a, b);
  b.add("B", "2");
  EXPECT_EQ(a, b);
  Headers c;
  c.add("B", "2");
  c.add("A", "1");
  EXPECT_NE(a, c);
  // Both lists hold the same characters, "AB", so comparing joined text would wrongly find them
  // equal.
  Headers d;
  d.add("AB", "");
  Headers e;
  e.add("A", "B");
  EXPECT_NE(d, e);
}

}  // namespace
}  // namespace tally::frame
