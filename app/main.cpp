#include <fmt/core.h>

int main() {
  fmt::print("Kivo Daze {}\n", KIVO_VERSION);
  return 0;
}
