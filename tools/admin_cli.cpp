/*
 * Turns a command line into one administrative action and an exit status. runCommandLine has parse
 * sort the words into options and arguments, answers requests for help, looks the command up in
 * kCommands and passes it to runCommand. That checks options and argument counts against the table
 * entry, then calls the entry's run function, which checks the values and does the work. Errors
 * travel back as values and are printed in one place, where a status of kExitUsage also brings the
 * usage hint.
 */
#include "admin_cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "admin_commands.h"
#include "admin_frontend.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

// What parse found, before any check against a command. An option that is absent is nullopt, while
// one given as "--db=" holds an empty string; later checks rely on that difference.
struct Invocation {
  std::optional<std::string> db;
  std::optional<std::string> role;
  std::optional<std::string> frontend;
  bool help = false;
  std::vector<std::string> words;  // the command, then its arguments
};

using Args = std::span<const std::string>;

// One row of the command table. The synopsis is more than help text: argumentName reads the
// argument names out of it, so it must keep the form of capitals for arguments and brackets for
// optional parts. The run function indexes args up to minArgs without a check of its own, so
// minArgs must cover what it reads.
struct Command {
  const char* name;
  const char* synopsis;  // after "tally-admin "
  const char* summary;   // one line for the list of commands
  const char* details;   // the rest of the command's help
  std::size_t minArgs;
  std::size_t maxArgs;
  bool takesRole;
  bool takesDb;
  Outcome (*run)(const fs::path& db, const Invocation& inv, Args args);
};

// Marks a failure as a mistake in the command line. runCommand recognises the status and adds the
// command's synopsis to the message.
Failure usage(std::string text) { return Failure{kExitUsage, std::move(text)}; }

// Names and roles that the tool writes: non-empty, well-formed UTF-8 and
// free of control characters, so that the front end and the listings show
// them as typed.
std::expected<void, Failure> checkText(const char* what, std::string_view text) {
  if (text.empty()) return std::unexpected(usage(std::string(what) + " must not be empty"));
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = util::decodeRune(text, i);
    // Refuses C0 controls, DEL and the C1 range 0x80 to 0x9F; 0xA0 is the first one allowed again.
    // In "a<tab>b" the loop stops at index 1, where the rune is 0x09.
    if (!rune.valid || rune.rune < 0x20 || (rune.rune >= 0x7F && rune.rune < 0xA0)) {
      return std::unexpected(usage(std::string(what) + " " + util::quote(text) +
                                   " must be UTF-8 text without control characters"));
    }
    // Advances by the whole encoded length, so the next decode starts on a character boundary.
    i += static_cast<std::size_t>(rune.size);
  }
  return {};
}

// Puts the argument's name in front of the rule that parseInteger reports, as in "POINTS must be a
// whole number in base 10, not" followed by the quoted text.
std::expected<std::int64_t, Failure> integerArg(const char* what, const std::string& text) {
  auto value = parseInteger(text);
  if (!value) {
    return std::unexpected(usage(std::string(what) + " must be " + value.error() + ", not " +
                                 util::quote(text)));
  }
  return *value;
}

// The database path is ignored, since init works from DIR. The front end is staged before the
// database is made and placed after it: a bad front end stops the command before initDeployment
// runs, and a failed initDeployment stops it before anything is placed.
Outcome runInit(const fs::path&, const Invocation& inv, Args args) {
  const fs::path dir = args.empty() ? fs::path(".") : fs::path(args[0]);
  if (inv.frontend && inv.frontend->empty()) {
    return std::unexpected(usage("--frontend needs a path"));
  }
  auto frontEnd = StagedFrontEnd::stage(dir, inv.frontend);
  if (!frontEnd) return std::unexpected(frontEnd.error());
  if (auto made = initDeployment(dir); !made) return made;
  return frontEnd->place();
}

// The role falls back to "user" when --role is absent. An explicit empty role is not replaced;
// checkText refuses it.
Outcome runAddMember(const fs::path& db, const Invocation& inv, Args args) {
  const std::string chosenRole = inv.role.value_or("user");
  if (auto ok = checkText("NAME", args[0]); !ok) return ok;
  if (auto ok = checkText("ROLE", chosenRole); !ok) return ok;
  return addMember(db, args[0], chosenRole);
}

// The name is looked up here, not written, so it needs to be non-empty but does not go through
// checkText.
Outcome runSetPassword(const fs::path& db, const Invocation&, Args args) {
  if (args[0].empty()) return std::unexpected(usage("NAME must not be empty"));
  return setPassword(db, args[0]);
}

Outcome runListMembers(const fs::path& db, const Invocation&, Args) {
  return listMembers(db);
}

Outcome runAddActivity(const fs::path& db, const Invocation&, Args args) {
  if (auto ok = checkText("NAME", args[0]); !ok) return ok;
  auto points = integerArg("POINTS", args[1]);
  if (!points) return std::unexpected(points.error());
  return addActivity(db, args[0], *points);
}

Outcome runListActivities(const fs::path& db, const Invocation&, Args) {
  return listActivities(db);
}

Outcome runRecordCompletion(const fs::path& db, const Invocation&, Args args) {
  if (args[0].empty()) return std::unexpected(usage("NAME must not be empty"));
  auto tid = integerArg("ACTIVITY_ID", args[1]);
  if (!tid) return std::unexpected(tid.error());
  if (args.size() > 2) {
    // TIME is stored as typed, so it gets the same check as a name. That check refuses an empty
    // TIME, which leaves the empty string passed below to mean that the argument was left out.
    if (auto ok = checkText("TIME", args[2]); !ok) return ok;
  }
  return recordCompletion(db, args[0], *tid, args.size() > 2 ? args[2] : std::string());
}

Outcome runBackup(const fs::path& db, const Invocation&, Args args) {
  if (args[0].empty()) return std::unexpected(usage("DEST must not be empty"));
  return backupDatabase(db, args[0]);
}

// Shared by the help of add-member and set-password, whose details end in a blank line to set this
// paragraph off.
constexpr const char* kPasswordNote =
    "The password is never taken from the command line. On a terminal it is\n"
    "asked for twice, without echo. Otherwise the first line of standard input\n"
    "is the password, without its line end (\"\\n\" or \"\\r\\n\"); nothing else is\n"
    "stripped. An empty password is refused. It is stored as an argon2id hash.\n";

// The single list of commands: lookup, both help texts and the argument checks read it, and the
// general help keeps its order. The values after the details are minArgs, maxArgs, takesRole and
// takesDb. A new command needs a row here and a run function above.
const Command kCommands[] = {
    {"init", "init [DIR] [--frontend PATH]", "make DIR/database/data.db and DIR/frontend",
     "Makes the directory DIR/database when it is missing and in it the database\n"
     "file data.db with the tables users, activities and history, in WAL journal\n"
     "mode. DIR defaults to the current directory. An existing data.db is never\n"
     "touched: the command then fails. Takes no --db.\n"
     "\n"
     "Also lays DIR/frontend, the files the service serves: a copy of PATH, or by\n"
     "default of the front end installed with the tool (share/tally/frontend\n"
     "beside its bin/). An existing DIR/frontend is kept when no --frontend is\n"
     "given, and refused when one is. PATH must hold files only.\n",
     0, 1, false, false, runInit},
    {"add-member", "add-member NAME [--role ROLE]", "add a member; asks for the password",
     "Adds a member called NAME with 0 points and the role ROLE (default \"user\";\n"
     "the points board lists the members of role \"user\" only). Fails when a\n"
     "member of that name exists.\n\n",
     1, 1, true, true, runAddMember},
    {"set-password", "set-password NAME", "change a member's password",
     "Replaces the stored password of the member called NAME.\n\n", 1, 1, false, true,
     runSetPassword},
    {"list-members", "list-members", "list every member: uid, name, role, points",
     "Lists the members in uid order; passwords are never shown.\n", 0, 0, false, true,
     runListMembers},
    {"add-activity", "add-activity NAME POINTS", "add an activity worth POINTS",
     "Adds an activity called NAME worth POINTS, a whole number in base 10 within\n"
     "the 64-bit signed range: an optional sign, then digits. Prints the new\n"
     "activity's tid.\n",
     2, 2, false, true, runAddActivity},
    {"list-activities", "list-activities", "list every activity: tid, name, points",
     "Lists the activities in tid order.\n", 0, 0, false, true, runListActivities},
    {"record-completion", "record-completion NAME ACTIVITY_ID [TIME]",
     "record a completion, credit its points",
     "Records that the member NAME completed the activity with tid ACTIVITY_ID at\n"
     "TIME (stored as given; default: now, in UTC, as 2006-01-02T15:04:05Z), and\n"
     "credits the activity's points to the member, both in one transaction. The\n"
     "member and the activity must exist.\n",
     2, 3, false, true, runRecordCompletion},
    {"backup", "backup DEST", "copy the database, also while the service runs",
     "Copies the database to the new file DEST through SQLite's online backup:\n"
     "the copy is one consistent state of the database, and the service may keep\n"
     "running meanwhile. An existing DEST is never touched: the command then fails.\n",
     1, 1, false, true, runBackup},
};

// Writes by length, so a NUL byte in the text would not cut it short as it would with fputs.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Matches the full name, with no abbreviations, and returns null for an unknown one. The pointer
// leads into the static table, so callers may keep it.
const Command* findCommand(std::string_view name) {
  for (const auto& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::string generalHelp() {
  std::string text =
      "Usage: tally-admin [--db PATH] COMMAND [ARGUMENTS]\n"
      "\n"
      "Prepares and looks after the database of a Tally deployment.\n"
      "\n"
      "Commands:\n";
  // The widest synopsis sets the column where the summaries start. It is record-completion with 41
  // characters, so "backup DEST" with 11 is followed by 41 - 11 + 2 = 32 spaces. As width is the
  // maximum, the subtraction cannot wrap below zero.
  std::size_t width = 0;
  for (const auto& command : kCommands) {
    width = std::max(width, std::string_view(command.synopsis).size());
  }
  for (const auto& command : kCommands) {
    const std::string synopsis = command.synopsis;
    text += "  " + synopsis + std::string(width - synopsis.size() + 2, ' ') + command.summary;
    text += "\n";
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
      "  -h, --help   this text; after a command, that command's help\n"
      "  --           ends the options: every later word is an argument\n"
      "\n"
      "Run 'tally-admin help COMMAND' or 'tally-admin COMMAND --help' for a\n"
      "command's help. Exit status: 0 on success, 1 when the command fails,\n"
      "2 when the command line is wrong.\n";
  return text;
}

std::string commandHelp(const Command& command) {
  std::string text = "Usage: tally-admin ";
  if (command.takesDb) text += "[--db PATH] ";
  text += std::string(command.synopsis) + "\n\n" + command.details;
  // Both commands that ask for a password get the note. add-member is found through its role flag,
  // so giving another command a role would add the note to its help too.
  if (command.takesRole || std::string_view(command.name) == "set-password") text += kPasswordNote;
  if (command.takesDb) {
    text += "\n--db PATH names the database file (default: " + std::string(kDefaultDatabase) +
            "); it must exist.\n";
  }
  return text;
}

// Prints to standard error and returns kExitUsage, so callers can return its result directly. A
// null command means that none was recognised, and the hint points to the general help instead.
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

// Options may stand anywhere before "--". A word that starts with "-" and a
// digit is an argument (a negative number), not an option.
std::expected<Invocation, std::string> parse(int argc, char** argv) {
  Invocation inv;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // "-5" and a lone "-" count as arguments here, while "-x" goes on to the option checks. After
    // "--" every word lands here, even "--db" or a second "--".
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
      // Parsing goes on after a help request, so a faulty option later in the line is still
      // reported as an error.
      inv.help = true;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    std::string option = word;
    std::optional<std::string> value;
    // Splits at the first "=", so "--db=a=b" gives the path "a=b". With "--db=" the value is set
    // but empty, and the next word is not taken for it.
    if (const auto eq = word.find('='); eq != std::string::npos) {
      option = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    if (option == "--db") target = &inv.db;
    if (option == "--role") target = &inv.role;
    if (option == "--frontend") target = &inv.frontend;
    if (target == nullptr) return std::unexpected("unknown option " + util::quote(option));
    if (!value) {
      if (i + 1 >= argc) return std::unexpected("option " + option + " needs a value");
      // Takes the next word whatever it looks like: in "--db --help" the path is "--help". The
      // increment keeps the loop from reading that word again.
      value = argv[++i];
    }
    // A repeated option is an error even when both values agree, instead of the last one winning.
    if (*target) return std::unexpected("option " + option + " given twice");
    *target = std::move(*value);
  }
  return inv;
}

// The name that the synopsis gives the positional argument at `index`.
std::string argumentName(const Command& command, std::size_t index) {
  // Collects the capitalised words of the synopsis in order. "record-completion NAME ACTIVITY_ID
  // [TIME]" gives NAME, ACTIVITY_ID and TIME; the command's own name is lower case and drops out.
  std::vector<std::string> names;
  std::string_view rest = command.synopsis;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.starts_with("[--")) {
      // Skips the value of an option as well, so PATH in "[--frontend PATH]" does not count as a
      // positional argument. Without a closing bracket, npos + 1 wraps to 0 and the rest is kept
      // as it is.
      rest = rest.substr(std::min(rest.size(), rest.find(']') + 1));
      continue;
    }
    if (word.starts_with('[')) word = word.substr(1, word.size() - 2);
    // The empty test comes before front(), which is undefined on an empty view. Such a word arises
    // when a skipped option is followed by a space.
    if (!word.empty() && word.front() >= 'A' && word.front() <= 'Z') names.emplace_back(word);
  }
  return index < names.size() ? names[index] : "an argument";
}

int runCommand(const Command& command, const Invocation& inv) {
  // Drops the command word. The caller must have made sure that words is not empty, and the span
  // points into inv, which has to outlive the call.
  const Args args = std::span(inv.words).subspan(1);
  if (inv.role && !command.takesRole) {
    return usageError(&command, std::string(command.name) + " takes no --role");
  }
  if (inv.db && !command.takesDb) {
    return usageError(&command, std::string(command.name) + " takes no --db");
  }
  if (inv.frontend && std::string_view(command.name) != "init") {
    return usageError(&command, std::string(command.name) + " takes no --frontend");
  }
  if (inv.db && inv.db->empty()) return usageError(&command, "--db needs a path");
  if (args.size() < command.minArgs) {
    // The number of arguments given is also the index of the first one missing: "add-activity Run"
    // has one, and index 1 names POINTS.
    return usageError(&command, "missing " + argumentName(command, args.size()));
  }
  if (args.size() > command.maxArgs) {
    // Quotes the first argument beyond the limit, which sits at index maxArgs.
    return usageError(&command, "unexpected argument " + util::quote(args[command.maxArgs]));
  }
  // The default is relative, so it is resolved against the current directory. init receives it too
  // but does not use it.
  const fs::path db = inv.db.value_or(kDefaultDatabase);
  auto outcome = command.run(db, inv, args);
  if (!outcome) {
    // A run function can still find a mistake in the values, such as a malformed number. It is
    // then shown like the errors above, while other failures keep their own status and get no
    // usage hint.
    if (outcome.error().status == kExitUsage) return usageError(&command, outcome.error().text);
    err("tally-admin: " + outcome.error().text + "\n");
    return outcome.error().status;
  }
  // Output may wait in stdio's buffer until this flush, so a write error such as a full disk can
  // first show here. The command then reports failure although its work is done.
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

// Accepts an optional sign and decimal digits, nothing else: no spaces, no base prefix. The error
// text completes a sentence of the form "X must be ...", as integerArg builds it.
std::expected<std::int64_t, std::string> parseInteger(std::string_view text) {
  const std::string rule = "a whole number in base 10";
  // from_chars reads a "-" itself, but no "+".
  const std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  const std::string_view digits = text.starts_with('+') || text.starts_with('-') ? text.substr(1)
                                                                                  : text;
  // Checks the digits apart from the sign. Without this, "+-5" would lose its plus and from_chars
  // would accept the remaining "-5".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(rule);
  }
  std::int64_t value = 0;
  // The minus is left in the number, so the lowest value, -9223372036854775808, can be read; its
  // digits alone would overflow.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(rule + " within the 64-bit signed range");
  }
  if (ec != std::errc() || end != number.data() + number.size()) return std::unexpected(rule);
  return value;
}

// The order of the checks decides what the user sees: errors from parse come first, then general
// help, then the command's name, then its help, and its arguments last.
int runCommandLine(int argc, char** argv) {
  auto inv = parse(argc, argv);
  if (!inv) return usageError(nullptr, inv.error());
  if (inv->words.empty()) {
    if (inv->help) {
      out(generalHelp());
      return kExitOk;
    }
    return usageError(nullptr, "no command given");
  }
  const std::string& name = inv->words.front();
  // "help" is not in the table, so it has to be caught before the lookup. Its optional second word
  // is the command to explain.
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
  // Asked before the arguments are checked, so "backup --help" works without a DEST.
  if (inv->help) {
    out(commandHelp(*command));
    return kExitOk;
  }
  return runCommand(*command, *inv);
}

}  // namespace tally::admin
