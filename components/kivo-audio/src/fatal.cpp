/*
 * Prints a message by its length, needing no terminating zero, flushes and aborts.
 */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kivo::audio {

void contract_violation(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kivo::audio
