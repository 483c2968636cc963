// A stand-in for the NVIDIA driver library, scripted through the environment:
//   KIVO_FAKE_CUDA_INIT         cuInit's result (default 0)
//   KIVO_FAKE_CUDA_COUNT        cuDeviceGetCount's count (default: the number of bus ids)
//   KIVO_FAKE_CUDA_COUNT_RESULT cuDeviceGetCount's result (default 0)
//   KIVO_FAKE_CUDA_BUS_IDS      comma-separated PCI bus ids, one per ordinal
//   KIVO_FAKE_CUDA_FAIL_ORDINAL the ordinal whose cuDeviceGet fails
//   KIVO_FAKE_CUDA_LOG          a file that gets "load" and "unload" lines
// Built a second time without cuDeviceGetPCIBusId (KIVO_FAKE_CUDA_WITHOUT_BUS_ID).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kivo::app::fake_libcuda {
namespace {

int number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::atoi(text);
}

std::vector<std::string> bus_ids() {
  std::vector<std::string> ids;
  const char* text = std::getenv("KIVO_FAKE_CUDA_BUS_IDS");
  if (text == nullptr || *text == '\0') return ids;
  std::string all(text);
  std::size_t from = 0;
  for (std::size_t comma; (comma = all.find(',', from)) != std::string::npos; from = comma + 1) {
    ids.push_back(all.substr(from, comma - from));
  }
  ids.push_back(all.substr(from));
  return ids;
}

void log_line(const char* line) {
  const char* path = std::getenv("KIVO_FAKE_CUDA_LOG");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fputs(line, file);
    std::fclose(file);
  }
}

[[gnu::constructor]] void on_load() { log_line("load\n"); }
[[gnu::destructor]] void on_unload() { log_line("unload\n"); }

}  // namespace

// C linkage: the names are the driver's own, whatever the namespace.
extern "C" {

[[gnu::visibility("default")]] int cuInit(unsigned int) { return number("KIVO_FAKE_CUDA_INIT", 0); }

[[gnu::visibility("default")]] int cuDeviceGetCount(int* count) {
  *count = number("KIVO_FAKE_CUDA_COUNT", static_cast<int>(bus_ids().size()));
  return number("KIVO_FAKE_CUDA_COUNT_RESULT", 0);
}

[[gnu::visibility("default")]] int cuDeviceGet(int* device, int ordinal) {
  if (ordinal == number("KIVO_FAKE_CUDA_FAIL_ORDINAL", -1)) return 101;
  *device = ordinal;
  return 0;
}

#ifndef KIVO_FAKE_CUDA_WITHOUT_BUS_ID
[[gnu::visibility("default")]] int cuDeviceGetPCIBusId(char* text, int length, int device) {
  const auto ids = bus_ids();
  if (device < 0 || static_cast<std::size_t>(device) >= ids.size()) return 101;
  std::snprintf(text, static_cast<std::size_t>(length), "%s", ids[static_cast<std::size_t>(device)].c_str());
  return 0;
}
#endif
}

}  // namespace kivo::app::fake_libcuda
