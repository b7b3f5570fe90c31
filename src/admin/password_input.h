#pragma once
// Reading a new password for a member, never from the command line: from a
// terminal without echo, asked twice; otherwise as the first line of
// standard input.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tally::admin {

// Longest password accepted, in bytes.
inline constexpr std::size_t kMaxPasswordBytes = 4096;

// Reads the new password for the member `name`. On a terminal: prompts on
// standard error, turns echo off while reading, asks a second time and
// fails when the two differ. Otherwise: one line of standard input without
// its line end ("\n" or "\r\n"); nothing else is stripped. Fails on an empty
// password, a missing line, or one longer than kMaxPasswordBytes. The
// message of a failure is for the user.
std::expected<std::string, std::string> readNewPassword(std::string_view name);

// Overwrites the bytes of `secret` before it is dropped.
void wipe(std::string& secret);

}  // namespace tally::admin
