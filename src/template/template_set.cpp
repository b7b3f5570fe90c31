/*
 * Keeps the parsed trees in a map by name and turns each into an escaped tree the first time it is
 * looked up. parse() fills the map, lookup() runs the analysis and stores its outcome, and
 * execute() is a lookup followed by a run. The stored outcomes also close the set: once one
 * exists, parse() refuses further text.
 */
#include "template/template_set.h"

#include "template/template_parse.h"

namespace tally::tmpl {

// The null tree marks a name without content: size() counts it, lookup() reports it as incomplete,
// and add() lets even a blank tree replace it.
TemplateSet::TemplateSet() { templates_.emplace("", nullptr); }

std::expected<void, util::Error> TemplateSet::parse(std::string_view name, std::string_view text) {
  auto parsed = parseTemplate(name, text);
  if (!parsed) return std::unexpected(parsed.error());
  std::lock_guard lock(mu_);
  // Escaped copies and handed-out templates would no longer match the set.
  if (!outcomes_.empty())
    return std::unexpected(util::Error{"template: cannot parse \"" + std::string(name) +
                                       "\" after the set has been executed"});
  // The main tree goes in first, so a definition of the same name with content replaces it.
  add(std::move(parsed->main));
  for (Tree& t : parsed->defined) add(std::move(t));
  return {};
}

void TemplateSet::add(Tree tree) {
  const auto it = templates_.find(tree.name);
  if (it != templates_.end() && it->second && isEmptyList(tree.root)) return;
  // Copied first, because the statement below moves the tree, name included.
  std::string name = tree.name;
  templates_[name] = std::make_shared<const Tree>(std::move(tree));
}

std::vector<std::string> TemplateSet::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(templates_.size());
  for (const auto& [name, tree] : templates_) out.push_back(name);
  return out;
}

std::size_t TemplateSet::size() const {
  std::lock_guard lock(mu_);
  return templates_.size();
}

std::expected<PreparedTemplate, util::Error> TemplateSet::lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  auto done = outcomes_.find(name);
  if (done == outcomes_.end()) {
    const auto it = templates_.find(name);
    if (it == templates_.end())
      return std::unexpected(util::Error{"template: \"" + std::string(name) + "\" is undefined"});
    if (!it->second)
      return std::unexpected(util::Error{"template: \"" + std::string(name) +
                                         "\" is an incomplete or empty template"});
    // Failed analyses are stored too, while the two early returns above store nothing and so leave
    // parse() usable.
    done = outcomes_.emplace(std::string(name), escapeTemplate(templates_, escaped_, name)).first;
  }
  if (!done->second) return std::unexpected(done->second.error());
  return PreparedTemplate(*done->second);
}

std::expected<void, util::Error> TemplateSet::execute(std::string_view name, const Value& data,
                                                      const TemplateSink& sink) {
  auto t = lookup(name);
  if (!t) return std::unexpected(t.error());
  return t->execute(data, sink);
}

}  // namespace tally::tmpl
