#pragma once
// A set of templates that call one another by name, with contextual
// escaping: the HTML template engine of the front end.
//
//   TemplateSet set;                                  // holds the unnamed root
//   set.parse("index.html", text);                    // adds it and its definitions
//   set.execute("index.html", Value(Value::Map{}), sink);
//
// Names: a parsed text is the template of the name it is parsed under; every
// {{define "x"}} and {{block "x"}} in it adds the template "x". A template
// with content replaces one of the same name; one of nothing but white space
// does not replace an existing one.
//
// Escaping: the first lookup of a template runs the escaping analysis on it
// (and the templates it calls) and stores the outcome with the set; every
// later lookup of that name returns the same outcome, success or error.
//
// Threads: parse() is for building the set, before it is shared. lookup()
// and execute() may run on many threads at once: lookup takes the set's lock
// for the name and the analysis, and the execution itself runs outside it.
// A PreparedTemplate stays valid as long as its set.
//
// Data: a Value; the index page passes an empty map. A key that a map lacks
// yields "no value", which an action writes as nothing (a script value as
// null), as it does nil.
//
// Error texts (NAME: the template text's name; LINE: from 1):
//   template: NAME:LINE: CAUSE            parse errors, analysis failures
//   template: NAME: ends in a non-text context: {...}
//   template: "NAME" is undefined         lookup of a name the set lacks
//   template: "" is an incomplete or empty template
//                                         lookup of the unnamed root
//   template: NAME:LINE: executing "TEMPLATE" at <...>: CAUSE
//                                         execution errors
//   template: cannot parse "NAME" after the set has been executed
// Nesting too deep ends parsing, analysis or execution with the cause
// "exceeded maximum nesting depth of 100" (parsing), "exceeded maximum
// template depth (200)", or "nesting too deep for the thread's stack".

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "template/template_escape.h"
#include "template/template_exec.h"
#include "template/template_value.h"
#include "util/error.h"

namespace tally::tmpl {

// An escaped template, ready to run.
class PreparedTemplate {
 public:
  const std::string& name() const { return tree_->name; }

  // Writes the output to `sink` while it is produced. An error stops the
  // output where it stands and is returned; a sink error is returned as is.
  std::expected<void, util::Error> execute(const Value& data, const TemplateSink& sink) const {
    return executeTree(*tree_, data, sink);
  }

 private:
  friend class TemplateSet;
  explicit PreparedTemplate(const Tree* tree) : tree_(tree) {}
  const Tree* tree_;
};

class TemplateSet {
 public:
  TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Parses `text` as the template `name` and adds it and the templates it
  // defines. On a parse error the set is unchanged.
  std::expected<void, util::Error> parse(std::string_view name, std::string_view text);

  // Every name in the set, the root's "" included, in byte order.
  std::vector<std::string> names() const;
  std::size_t size() const;

  // The template `name`, escaped; the first lookup of a name runs the
  // analysis, later ones return its stored outcome.
  std::expected<PreparedTemplate, util::Error> lookup(std::string_view name);

  // lookup() and then PreparedTemplate::execute().
  std::expected<void, util::Error> execute(std::string_view name, const Value& data,
                                           const TemplateSink& sink);

 private:
  void add(Tree tree);

  mutable std::mutex mu_;
  TemplateMap templates_;
  EscapedTrees escaped_;
  std::map<std::string, std::expected<const Tree*, util::Error>, std::less<>> outcomes_;
};

}  // namespace tally::tmpl
