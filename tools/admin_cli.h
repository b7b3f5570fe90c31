#pragma once
// The command line of tally-admin: global options, the command table with
// each command's help, the checks of arguments, and the exit statuses.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tally::admin {

// The database file of every command but init when --db is not given,
// relative to the working directory, where the service looks for it.
inline constexpr const char* kDefaultDatabase = "./database/data.db";

// Runs the tool for one command line and gives its exit status: 0 on
// success, 1 when the command fails, 2 when the command line is wrong.
// Help goes to standard output, every message about a failure to standard
// error.
int runCommandLine(int argc, char** argv);

// `text` as a base-10 integer: an optional "+" or "-", then one or more
// digits and nothing else, within the 64-bit signed range. A failure's text
// says which of the two rules the text breaks.
std::expected<std::int64_t, std::string> parseInteger(std::string_view text);

}  // namespace tally::admin
