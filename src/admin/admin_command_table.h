#pragma once
// The commands of tally-admin as the command line knows them: synopsis,
// help, the options each takes, and the function that checks its arguments
// and runs it.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin_commands.h"

namespace tally::admin {

// One command line, parsed.
struct Invocation {
  std::map<std::string, std::string> values;  // options with a value, by name ("--db")
  std::set<std::string> flags;                // options without one ("--json")
  std::vector<std::string> words;             // the command, then its arguments

  std::optional<std::string> value(const std::string& option) const {
    const auto it = values.find(option);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  bool flag(const std::string& option) const { return flags.contains(option); }
};

using Args = std::span<const std::string>;

struct Command {
  const char* name;
  const char* synopsis;  // after "tally-admin "
  const char* summary;   // one line for the list of commands
  const char* details;   // the rest of the command's help
  std::size_t minArgs;
  std::size_t maxArgs;
  std::vector<const char*> options;  // the options it takes besides --db
  bool takesDb;
  bool readsPassword;
  Outcome (*run)(const std::filesystem::path& db, const Invocation& inv, Args args);
};

// Options that take a value; every other option is a flag.
inline constexpr const char* kValueOptions[] = {"--db",     "--role",   "--member",
                                                "--since",  "--format", "--name",
                                                "--points", "--cost",   "--frontend"};
inline constexpr const char* kFlagOptions[] = {"--role-any",     "--allow-any-points", "--json",
                                               "--with-history", "--repair-points",    "--version"};

std::span<const Command> commands();

}  // namespace tally::admin
