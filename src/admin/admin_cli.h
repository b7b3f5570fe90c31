#pragma once
// The command line of tally-admin: global options, the command table with
// each command's help, the checks of arguments, and the exit statuses.

namespace tally::admin {

// The database file of every command but init when --db is not given,
// relative to the working directory, where the service looks for it.
inline constexpr const char* kDefaultDatabase = "./database/data.db";

// Runs the tool for one command line and gives its exit status: 0 when the
// command is done, 1 when it is refused or fails, 2 when the command line is
// wrong. Help and listings go to standard output, every message about a
// refusal or failure to standard error.
int runCommandLine(int argc, char** argv);

}  // namespace tally::admin
