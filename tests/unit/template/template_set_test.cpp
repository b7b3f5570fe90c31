/*
 * Exercises a set of named templates through its whole life: parsing texts into it, looking names
 * up, the analysis that comes with the first execution, and rendering, also from several threads
 * at once. The order matters in all the tests: every text is parsed before the first rendering,
 * because a set that has been executed takes no more. Most tests go through a helper that joins
 * output and error into one string, so they also check how much was written before a failure. The
 * last test runs on a small stack to show that deep templates end in errors.
 */
#include "template/template_set.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "template/template_parse.h"

namespace tally::tmpl {
namespace {

using Names = std::vector<std::string>;

// Runs the set's template `name` on an empty map and gives the output, or
// after an error the output so far, "|" and the error.
std::string render(TemplateSet& set, std::string_view name) {
  std::string out;
  auto r = set.execute(name, Value(Value::Map{}),
                       [&](std::string_view s) -> std::expected<void, util::Error> {
                         out += s;
                         return {};
                       });
  // A result that begins with "|" means that the error came before any output, which is how the
  // tests tell a failed lookup or analysis from an error during execution.
  if (!r) return out + "|" + r.error().text;
  return out;
}

TEST(TemplateSet, ANewSetHoldsOnlyTheUnnamedRoot) {
  TemplateSet set;
  // The root has the empty name and counts in size(), so the sizes below are one more than the
  // texts and definitions put in.
  EXPECT_EQ(set.names(), Names{""});
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(render(set, ""), "|template: \"\" is an incomplete or empty template");
}

TEST(TemplateSet, TextsAndTheirDefinitionsJoinTheSetByName) {
  TemplateSet set;
  // The text calls "x" before anything defines it. Parsing accepts that, and the name may arrive
  // with a later text.
  ASSERT_TRUE(set.parse("index.html", "<p>{{template \"x\" \"v\"}}</p>"));
  ASSERT_TRUE(set.parse("app.js", "let a = 1;"));
  // The root and the two texts; a name that is only called is not a member yet.
  EXPECT_EQ(set.size(), 3u);
  // This adds three names at once: the text's own, the definition "x" and the block "y". The names
  // come out sorted by their bytes, so ".hidden" stands before the letters.
  ASSERT_TRUE(set.parse(".hidden", "{{define \"x\"}}[{{.}}]{{end}}{{block \"y\" .}}{{end}}"));
  EXPECT_EQ(set.names(), (Names{"", ".hidden", "app.js", "index.html", "x", "y"}));
  EXPECT_EQ(render(set, "index.html"), "<p>[v]</p>");
  EXPECT_EQ(render(set, ".hidden"), "");
}

TEST(TemplateSet, ADefinitionWithContentReplacesOneOfTheSameName) {
  struct Step {
    const char* file;
    const char* text;
  };
  struct Case {
    std::vector<Step> steps;
    const char* want;  // the output of "x"
  };
  // The later definition wins, except that one of white space only does not displace one with
  // content. That holds for a text under its own name too: after "x" was defined, parsing a file
  // "x" of two spaces keeps the definition. In the last case a single text brings both, and the
  // definition inside it wins over the text around it.
  const Case cases[] = {
      {{{"a", "{{define \"x\"}}one{{end}}"}, {"b", "{{define \"x\"}}two{{end}}"}}, "two"},
      {{{"a", "{{define \"x\"}}one{{end}}"}, {"b", "{{define \"x\"}} \n {{end}}"}}, "one"},
      {{{"a", "{{define \"x\"}}one{{end}}{{define \"x\"}}two{{end}}"}}, "two"},
      {{{"x", "file"}, {"b", "{{define \"x\"}}defined{{end}}"}}, "defined"},
      {{{"b", "{{define \"x\"}}defined{{end}}"}, {"x", "file"}}, "file"},
      {{{"b", "{{define \"x\"}}defined{{end}}"}, {"x", "  "}}, "defined"},
      {{{"x", "{{define \"x\"}}inner{{end}}outer"}}, "inner"},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, as the one before has been executed and would refuse to parse.
    TemplateSet set;
    for (const Step& s : c.steps) ASSERT_TRUE(set.parse(s.file, s.text));
    EXPECT_EQ(render(set, "x"), c.want) << c.steps.back().text;
  }
}

TEST(TemplateSet, AParseErrorLeavesTheSetAsItWas) {
  TemplateSet set;
  auto r = set.parse("bad.html", "{{define \"x\"}}ok{{end}}\n{{foo}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "template: bad.html:2: function \"foo\" not defined");
  EXPECT_EQ(set.names(), Names{""});
}

TEST(TemplateSet, LookingUpAMissingNameFails) {
  TemplateSet set;
  // Names are compared with their case, so "Index.html" is not found as "index.html".
  ASSERT_TRUE(set.parse("Index.html", "x"));
  EXPECT_EQ(render(set, "index.html"), "|template: \"index.html\" is undefined");
}

TEST(TemplateSet, TheAnalysisOutcomeIsStoredAndReturnedByLaterRenderings) {
  TemplateSet set;
  // The text ends inside an open script element, so its analysis fails. The failure is found
  // before anything is written, which is why the expected string starts with "|" although the text
  // begins with "<p>".
  ASSERT_TRUE(set.parse("bad.html", "<p>{{template \"ok.html\"}}<script>"));
  ASSERT_TRUE(set.parse("ok.html", "<b>{{\"<\"}}</b>"));
  const std::string failure =
      "|template: bad.html: ends in a non-text context: {js js-next=regexp element=script}";
  EXPECT_EQ(render(set, "bad.html"), failure);
  // The same again: the second call must give the stored failure, not output or another message.
  EXPECT_EQ(render(set, "bad.html"), failure);
  // The callee was analysed on its own terms and still renders.
  EXPECT_EQ(render(set, "ok.html"), "<b>&lt;</b>");
  EXPECT_EQ(render(set, "ok.html"), "<b>&lt;</b>");
  // The addresses are compared because two separate copies would also have equal names.
  auto first = set.lookup("ok.html");
  auto second = set.lookup("ok.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(&first->name(), &second->name());  // the same escaped tree
  // The set no longer changes once its templates have been analysed.
  auto late = set.parse("late.html", "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text,
            "template: cannot parse \"late.html\" after the set has been executed");
  EXPECT_EQ(set.size(), 3u);
}

TEST(TemplateSet, EscapedCopiesForOtherContextsAreNotListed) {
  TemplateSet set;
  // "v" is called in an attribute value, in text and in a script, and each place needs its own
  // escaping. The script shows the difference: the number comes out with a space on each side, so
  // that it cannot run together with the code next to it.
  ASSERT_TRUE(set.parse("p",
                        "{{define \"v\"}}{{.}}{{end}}<a title=\"{{template \"v\" 1}}\">"
                        "{{template \"v\" 2}}<script>{{template \"v\" 3}}</script>"));
  EXPECT_EQ(render(set, "p"), "<a title=\"1\">2<script> 3 </script>");
  EXPECT_EQ(set.names(), (Names{"", "p", "v"}));
}

TEST(TemplateSet, OutputGoesToTheSinkInPiecesAndStopsAtAnError) {
  TemplateSet set;
  // {{len 1}} parses and passes the analysis, and fails only when it runs. By then the two texts
  // and the value before it have reached the sink, each as one piece, and the last "<p>" never
  // does.
  ASSERT_TRUE(set.parse("t", "<p>{{\"a\"}}</p>{{len 1}}<p>"));
  std::vector<std::string> pieces;
  auto r = set.execute("t", Value(Value::Map{}),
                       [&](std::string_view s) -> std::expected<void, util::Error> {
                         pieces.emplace_back(s);
                         return {};
                       });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "template: t:1: executing \"t\" at <len 1>: error calling len: len of type int");
  EXPECT_EQ(pieces, (Names{"<p>", "a", "</p>"}));
}

TEST(TemplateSet, ASinkFailureEndsTheExecutionWithTheSinksError) {
  TemplateSet set;
  ASSERT_TRUE(set.parse("t", "one{{\"two\"}}three"));
  int calls = 0;
  auto r = set.execute("t", Value(Value::Map{}),
                       [&](std::string_view) -> std::expected<void, util::Error> {
                         // The template gives three pieces and the sink fails on the second. The
                         // final count of 2 shows that the third was not offered.
                         if (++calls == 2)
                           return std::unexpected(util::Error{"write: broken pipe", 32, true});
                         return {};
                       });
  ASSERT_FALSE(r);
  // The sink's error comes back as it was, without a "template:" prefix or a position and with its
  // errno, so a caller can tell a failed write from a failed template.
  EXPECT_EQ(r.error().text, "write: broken pipe");
  EXPECT_EQ(r.error().sysErrno, 32);
  EXPECT_EQ(calls, 2);
}

TEST(TemplateSet, ThreadsRenderTheSameTemplatesAtOnce) {
  TemplateSet set;
  // "row" is used in an attribute value and in text, and the script has a comment to drop, so the
  // threads share escaped copies as well as rewritten text. {{range 3}} gives 0, 1 and 2.
  ASSERT_TRUE(set.parse("index.html",
                        "{{define \"row\"}}<li title=\"{{.}}\">{{.}}</li>{{end}}"
                        "<ul>{{range 3}}{{template \"row\" .}}{{end}}</ul>"
                        "<script>var n = {{len \"abc\"}}; // c\n</script>"));
  ASSERT_TRUE(set.parse("other.html", "<p>{{template \"row\" \"x\"}}</p>"));
  const std::string index =
      "<ul><li title=\"0\">0</li><li title=\"1\">1</li><li title=\"2\">2</li></ul>"
      "<script>var n =  3 ; \n</script>";
  const std::string other = "<p><li title=\"x\">x</li></p>";
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  // One counter for each thread: they write to separate elements, which needs no lock, and the
  // vector is read only after all of them have been joined.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Even threads start with index.html and odd ones with other.html. Nothing was rendered
        // before the threads start, so the first analysis of both templates also happens while
        // others ask for them.
        const bool first = (t + i) % 2 == 0;
        if (render(set, first ? "index.html" : "other.html") != (first ? index : other)) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// Runs `f` on a thread with the small stack of a connection thread.
void onSmallStack(std::function<void()> f) {
  // std::thread has no way to set a stack size, hence the pthread calls.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  // `f` travels as the argument by address, which holds because the join below comes before this
  // function returns.
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &f), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Which bound a deep walk meets first depends on the build: the depth bound,
// or (with the larger frames of sanitizer builds) the stack check.
bool endsInDepthError(const std::string& out) {
  // Only the end is compared, since the position in front of it depends on where the walk stopped.
  return out.ends_with(": exceeded maximum template depth (200)") ||
         out.ends_with(": nesting too deep for the thread's stack");
}

TEST(TemplateSet, DeepTemplatesEndInErrorsOnASmallStack) {
  onSmallStack([] {
    {
      TemplateSet set;
      // Control structures and parentheses count together.
      const int ifs = kMaxParseDepth - 5;
      const std::string deep =
          repeat("{{if 1}}<b>", ifs) + "{{(((((1)))))}}" + repeat("</b>{{end}}", ifs);
      ASSERT_TRUE(set.parse("deep", deep));
      EXPECT_EQ(render(set, "deep"), repeat("<b>", ifs) + "1" + repeat("</b>", ifs));
    }
    {
      TemplateSet set;
      // The blocks are never closed, but the depth error comes at the 101st opening, before the
      // parser can reach the end of the text and miss the {{end}}s.
      auto r = set.parse("deeper", repeat("{{with 1}}", kMaxParseDepth + 1));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "template: deeper:1: exceeded maximum nesting depth of 100");
    }
    {
      TemplateSet set;
      // "r" calls itself with the same value, so its conditions hold at every level and only a
      // bound ends it. It nests little as a text and passes the analysis. The error comes during
      // execution, after some "<i>" have been written.
      ASSERT_TRUE(set.parse("t",
                            "{{define \"r\"}}<i>{{if 1}}{{with .}}{{template \"r\" .}}"
                            "{{end}}{{end}}</i>{{end}}{{template \"r\" 1}}"));
      const std::string out = render(set, "t");
      EXPECT_TRUE(endsInDepthError(out)) << out;
      EXPECT_TRUE(out.starts_with("<i><i><i>")) << out;
    }
    {
      // A chain of calls longer than the bound fails in the analysis.
      std::string chain;
      // c0 calls c1 and so on up to c249, which calls c250. No template calls itself, but the
      // chain is longer than the bound of 200.
      for (int i = 0; i < 250; ++i)
        chain += "{{define \"c" + std::to_string(i) + "\"}}{{template \"c" + std::to_string(i + 1) +
                 "\"}}{{end}}";
      chain += "{{define \"c250\"}}end{{end}}{{template \"c0\"}}";
      TemplateSet set;
      ASSERT_TRUE(set.parse("chain", chain));
      const std::string out = render(set, "chain");
      EXPECT_TRUE(out.starts_with("|template: chain:1: ")) << out;
      EXPECT_TRUE(endsInDepthError(out)) << out;
    }
  });
}

}  // namespace
}  // namespace tally::tmpl
