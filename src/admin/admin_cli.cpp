/*
 * Turns one command line into a call of one table entry and an exit status. The words are first
 * sorted into arguments, options with a value and flags, without regard to the command. Requests
 * for the version or for help are answered next, and an absent or unknown command is refused. What
 * is left goes to runCommand, which holds the options and the argument count against the chosen
 * entry before it calls that entry's function. Help, usage messages and these checks all draw on
 * the same table, so an entry's texts and lists must agree.
 */
#include "admin_cli.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "admin_command_table.h"
#include "admin_rules.h"
#include "util/quote.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// Writes by length, so a NUL byte inside the text does not cut it short. The text may stay in the
// buffer of stdout until a flush, which matters to the order of output in runCommand.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The match is exact and minds case: "Init" finds nothing. The pointer leads into the table behind
// commands() and is not to be freed; null means that there is no such command, which the callers
// turn into a usage error.
const Command* findCommand(std::string_view name) {
  for (const auto& command : commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Follows directly on a command's details in commandHelp, so the details of a command with
// readsPassword must end with the blank line that parts the two.
constexpr const char* kPasswordNote =
    "The password is never taken from the command line. On a terminal it is\n"
    "asked for twice, without echo. Otherwise the first line of standard input\n"
    "is the password, without its line end (\"\\n\" or \"\\r\\n\"); nothing else is\n"
    "stripped. An empty password is refused. It is stored as an argon2id hash.\n";

// Text only: the checks themselves are made by the functions that the commands call. A changed
// limit has to be changed here as well, and in the details of each command that repeats it.
constexpr const char* kRules =
    "Rules, the same for every command (a value that breaks one is refused with\n"
    "exit status 2 and a message that names the rule and the value):\n"
    "  names   of members and activities: non-empty UTF-8 without control\n"
    "          characters, no blank at either end, at most 64 characters. A\n"
    "          member's name must differ from every other member's under Unicode\n"
    "          case folding (\"Alice\" and \"alice\" are one name), an activity's\n"
    "          from every other activity's, else the command is refused (status\n"
    "          1). A NAME that picks an existing member is matched exactly.\n"
    "  roles   \"user\" (listed on the points board) or \"admin\"; --role-any\n"
    "          allows any text that passes the name rule.\n"
    "  points  of an activity: a whole number from 1 to 1000000; a DELTA of\n"
    "          adjust-points: from -1000000 to 1000000, not 0; --allow-any-points\n"
    "          allows any whole number in the 64-bit signed range.\n"
    "  times   RFC 3339, such as 2006-01-02T15:04:05Z or\n"
    "          2006-01-02T17:04:05.5+02:00; the default is now, in UTC.\n"
    "  credits a change of a member's points whose result would leave the 64-bit\n"
    "          signed range is refused (status 1) and nothing is written.\n";

std::string generalHelp() {
  std::string text =
      "Usage: tally-admin [--db PATH] COMMAND [ARGUMENTS]\n"
      "\n"
      "Prepares and looks after the database of a Tally deployment.\n"
      "\n"
      "Commands:\n";
  // Listed in table order, so a new entry shows up here without further work.
  for (const auto& command : commands()) {
    text += "  " + std::string(command.synopsis) + "\n      " + command.summary + "\n";
  }
  text +=
      "\n"
      "Options:\n"
      "  --db PATH    the database file of every command but init\n"
      "               (default: " +
      std::string(kDefaultDatabase) +
      ", below the current directory)\n"
      "  --frontend PATH\n"
      "               the front end that init lays (default: the installed one)\n"
      "  --json       listings (list-members, list-activities, history, check)\n"
      "               as JSON instead of a table\n"
      "  -h, --help   this text; after a command, that command's help\n"
      "  --version    the version of tally-admin and of SQLite\n"
      "  --           ends the options: every later word is an argument\n"
      "\n" +
      std::string(kRules) +
      "\n"
      "Every command that writes does so in one transaction that waits up to 5 s\n"
      "for the service's writes (the busy time-out), so it is safe while the\n"
      "service runs. Nothing asks a question unless standard input is a\n"
      "terminal; add-member and set-password then read the password from it.\n"
      "\n"
      "Exit status:\n"
      "  0  done\n"
      "  1  refused (a name in use, history that names the row, a credit that\n"
      "     leaves the 64-bit range) or failed (the file cannot be opened, read\n"
      "     or written; check found a problem)\n"
      "  2  the command line is wrong: an unknown command or option, a missing or\n"
      "     extra argument, or a value that breaks a rule; nothing was changed\n"
      "\n"
      "Run 'tally-admin help COMMAND' or 'tally-admin COMMAND --help' for a\n"
      "command's help.\n";
  return text;
}

// takesDb decides both on the "[--db PATH]" of the usage line and on the paragraph about it, the
// same field that runCommand asks before it accepts the option.
std::string commandHelp(const Command& command) {
  std::string text = "Usage: tally-admin ";
  if (command.takesDb) text += "[--db PATH] ";
  text += std::string(command.synopsis) + "\n\n" + command.details;
  if (command.readsPassword) text += kPasswordNote;
  if (command.takesDb) {
    text += "\n--db PATH names the database file (default: " + std::string(kDefaultDatabase) +
            "); it must exist.\n";
  }
  text +=
      "\nExit status: 0 done, 1 refused or failed, 2 the command line is wrong\n"
      "(see 'tally-admin help' for the rules).\n";
  return text;
}

std::string versionText() {
  // TALLY_VERSION must be a macro for a string literal, as it is joined to its neighbours at
  // compile time. The SQLite version is that of the library in use at run time, which can differ
  // from the header built against.
  return "tally-admin " TALLY_VERSION "\nSQLite " + std::string(sqlite3_libversion()) + "\n";
}

// Gives the status back, so that a caller can report and leave in one return. A null command means
// that none is known yet; the hint then points to the general help.
int usageError(const Command* command, const std::string& text) {
  std::string message = "tally-admin: " + text + "\n";
  if (command != nullptr) {
    message += "Usage: tally-admin " + std::string(command->synopsis) + "\n" +
               "Run 'tally-admin help " + command->name + "' for more.\n";
  } else {
    message += "Run 'tally-admin --help' for the commands.\n";
  }
  err(message);
  return kExitUsage;
}

// Asks one list for the whole tool, since an option may stand before the command's name. Whether
// the chosen command takes it is settled in runCommand.
bool isValueOption(std::string_view option) {
  return std::ranges::find(kValueOptions, option) != std::end(kValueOptions);
}

bool isFlagOption(std::string_view option) {
  return std::ranges::find(kFlagOptions, option) != std::end(kFlagOptions);
}

// Options may stand anywhere before "--". A word that starts with "-" and a
// digit is an argument (a negative number), not an option.
std::expected<Invocation, std::string> parse(int argc, char** argv, bool& help) {
  Invocation inv;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // A lone "-" and an empty word count as arguments too. The digit test lets "adjust-points
    // alice -5" through as three words, while "-x" goes on to be judged as an option.
    if (optionsEnded || word == "-" || !word.starts_with('-') ||
        (word.size() > 1 && word[1] >= '0' && word[1] <= '9')) {
      inv.words.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    if (word == "-h" || word == "--help") {
      // Parsing goes on after this, so a wrong option further along is still reported in place of
      // the help.
      help = true;
      continue;
    }
    std::string option = word;
    std::optional<std::string> value;
    // Cuts at the first "=": "--name=a=b" gives the option --name and the value "a=b". "--db="
    // gives an empty value, which is not the same as none: the next word is then left alone.
    if (const auto eq = word.find('='); eq != std::string::npos) {
      option = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    if (isFlagOption(option)) {
      if (value) return std::unexpected("option " + option + " takes no value");
      if (!inv.flags.insert(option).second) {
        return std::unexpected("option " + option + " given twice");
      }
      continue;
    }
    if (!isValueOption(option)) return std::unexpected("unknown option " + util::quote(option));
    if (!value) {
      if (i + 1 >= argc) return std::unexpected("option " + option + " needs a value");
      // Takes the next word whatever it looks like, so "--points -5" works and "--db --json" names
      // a file called --json. The increment keeps the loop from reading that word again.
      value = argv[++i];
    }
    // emplace keeps the first value and reports the repeat, so neither value wins silently.
    if (!inv.values.emplace(option, std::move(*value)).second) {
      return std::unexpected("option " + option + " given twice");
    }
  }
  return inv;
}

// The name that the synopsis gives the positional argument at `index`.
std::string argumentName(const Command& command, std::size_t index) {
  // Collects the words that begin with a capital, in order. For "export [--format json|csv] DEST"
  // the option group is skipped and index 0 gives DEST; the command's own name drops out because
  // it is in lower case.
  std::vector<std::string> names;
  std::string_view rest = command.synopsis;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.starts_with("[--")) {
      // The group goes on past this word, so skip through its "]". When there is none, npos + 1
      // wraps to 0 and nothing is skipped.
      if (!word.ends_with(']')) rest = rest.substr(std::min(rest.size(), rest.find(']') + 1));
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      continue;
    }
    if (word.starts_with('[')) word = word.substr(1, word.size() - 2);
    if (!word.empty() && word.front() >= 'A' && word.front() <= 'Z') names.emplace_back(word);
  }
  return index < names.size() ? names[index] : "an argument";
}

int runCommand(const Command& command, const Invocation& inv) {
  // The first word is the command's name. The caller has made sure that there is one, as
  // subspan(1) of an empty span is undefined.
  const Args args = std::span(inv.words).subspan(1);
  for (const auto& [option, value] : inv.values) {
    // --db is judged by takesDb and stands in no entry's option list, so "init --db x" is refused
    // here.
    if (option == "--db" ? !command.takesDb
                         : std::ranges::find(command.options, option) == command.options.end()) {
      return usageError(&command, std::string(command.name) + " takes no " + option);
    }
  }
  for (const auto& option : inv.flags) {
    if (std::ranges::find(command.options, option) == command.options.end()) {
      return usageError(&command, std::string(command.name) + " takes no " + option);
    }
  }
  if (const auto db = inv.value("--db"); db && db->empty()) {
    return usageError(&command, "--db needs a path");
  }
  if (args.size() < command.minArgs) {
    // The count of arguments given is also the index of the first one missing: "rename-member
    // alice" has one, and index 1 is NEW_NAME.
    return usageError(&command, "missing " + argumentName(command, args.size()));
  }
  if (args.size() > command.maxArgs) {
    return usageError(&command, "unexpected argument " + util::quote(args[command.maxArgs]));
  }
  const fs::path db = inv.value("--db").value_or(kDefaultDatabase);
  auto outcome = command.run(db, inv, args);
  if (!outcome) {
    if (outcome.error().status == kExitUsage) return usageError(&command, outcome.error().text);
    // Sends out what the command has printed so far, so that it comes before the message when both
    // streams go to the same place.
    std::fflush(stdout);
    err("tally-admin: " + outcome.error().text + "\n");
    return outcome.error().status;
  }
  // A last flush that fails, as on a full disk, ends with the failure status although the command
  // itself succeeded.
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  bool help = false;
  auto inv = parse(argc, argv, help);
  if (!inv) return usageError(nullptr, inv.error());
  if (inv->flag("--version")) {
    // --version is itself one of the flags, so more than one means company.
    if (!inv->words.empty() || inv->flags.size() > 1 || !inv->values.empty() || help) {
      return usageError(nullptr, "--version stands alone");
    }
    out(versionText());
    return kExitOk;
  }
  if (inv->words.empty()) {
    if (help) {
      out(generalHelp());
      return kExitOk;
    }
    return usageError(nullptr, "no command given");
  }
  const std::string& name = inv->words.front();
  // Taken before the table is searched, so a table entry called "help" could not be reached.
  if (name == "help") {
    if (inv->words.size() > 2) return usageError(nullptr, "help takes one command at most");
    if (inv->words.size() == 1) {
      out(generalHelp());
      return kExitOk;
    }
    const Command* command = findCommand(inv->words[1]);
    if (command == nullptr) {
      return usageError(nullptr, "unknown command " + util::quote(inv->words[1]));
    }
    out(commandHelp(*command));
    return kExitOk;
  }
  const Command* command = findCommand(name);
  if (command == nullptr) return usageError(nullptr, "unknown command " + util::quote(name));
  // Comes before runCommand, so "add-member --help" is answered although NAME is missing.
  if (help) {
    out(commandHelp(*command));
    return kExitOk;
  }
  return runCommand(*command, *inv);
}

}  // namespace tally::admin
