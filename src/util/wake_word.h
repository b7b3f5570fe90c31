#pragma once
// A word one thread of control sleeps on until another changes it and wakes
// it: a Linux futex for an OS thread, a parked coroutine on a loop of the
// request core (util/wait.h), so that the waker needs no lock the sleeper
// must take again.
//
// Waking uses only the word's address. So a waker may wake after the sleeper
// has seen the new value and gone on, even after the word's storage is gone:
// the kernel then wakes nobody, or someone sleeping on that address now, who
// looks at its own word again (every sleeper must, since sleeps may end
// early).

#include <atomic>
#include <chrono>
#include <optional>

namespace tally::util {

// Sleeps (or suspends the current coroutine) while `word` holds `value`, until `deadline` if one is
// given. False when the deadline passed with the value unchanged.
bool sleepWhile(const std::atomic<int>& word, int value,
                std::optional<std::chrono::steady_clock::time_point> deadline);

// Wakes one sleeper on `word`, if any, from any thread. Change the word first.
void wakeOne(const std::atomic<int>* word);

}  // namespace tally::util
