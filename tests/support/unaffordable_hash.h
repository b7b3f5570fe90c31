#pragma once
// An argon2id hash whose memory cost no allocation on this host can meet, for
// the path on which a password check cannot be made.

#include <fstream>
#include <optional>
#include <string>

#include "util/password.h"

namespace tally::testing {

// A well-formed hash of `password` that asks for twice the host's memory and
// swap, or nothing where the kernel would grant that much anyway (it
// overcommits without limit, vm.overcommit_memory 1): the check would then
// try to fill it.
inline std::optional<std::string> unaffordableHash(const std::string& password) {
  std::ifstream mode("/proc/sys/vm/overcommit_memory");
  int overcommit = 1;
  if (!(mode >> overcommit) || overcommit == 1) return std::nullopt;
  std::ifstream meminfo("/proc/meminfo");
  unsigned long long kib = 0;
  std::string key;
  unsigned long long value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit)
    if (key == "MemTotal:" || key == "SwapTotal:") kib += value;
  const unsigned long long wanted = 2 * kib;
  if (kib == 0 || wanted > 0xFFFFFFFFull) return std::nullopt;
  auto hash = util::hashPassword(password);
  if (!hash) return std::nullopt;
  const std::string costs = "$m=19456,";
  const auto at = hash->find(costs);
  if (at == std::string::npos) return std::nullopt;
  return hash->replace(at, costs.size(), "$m=" + std::to_string(wanted) + ",");
}

}  // namespace tally::testing
