#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>

namespace kivo::fuzz {

void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "contract broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kivo::fuzz
