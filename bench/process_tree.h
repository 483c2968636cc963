#pragma once
// The processes of this machine as /proc tells them, and the ones below a given process: what the
// window benchmarks count the CPU time and the wake-ups of.
//
//   const auto all = kivo::bench::process_tree::read_processes();
//   for (const auto& p : kivo::bench::process_tree::below(all, child, true)) ticks += p.ticks;

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kivo::bench::process_tree {

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string command;  // the kernel keeps its first 15 characters
  long long ticks = 0;  // user and system time in clock ticks
};

// One process or thread from its stat file (/proc/PID/stat or /proc/PID/task/TID/stat), `pid`
// its number.
inline std::optional<Process> read_stat(const std::filesystem::path& stat, pid_t pid) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces; the fields after its closing parenthesis do not.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  long long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  for (int field = 5; field <= 13; ++field) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return Process{pid, static_cast<pid_t>(ppid), line.substr(open + 1, close - open - 1), utime + stime};
}

inline std::vector<Process> read_processes() {
  std::vector<Process> all;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto process = read_stat(entry.path() / "stat", std::stoi(name))) all.push_back(std::move(*process));
  }
  return all;
}

// The processes below `root` in `all`, and `root` itself when `with_root`.
inline std::vector<Process> below(const std::vector<Process>& all, pid_t root, bool with_root) {
  std::map<pid_t, pid_t> parent;
  for (const Process& p : all) parent[p.pid] = p.parent;
  std::vector<Process> found;
  for (const Process& p : all) {
    for (pid_t at = with_root ? p.pid : p.parent; at > 1; at = parent.contains(at) ? parent[at] : 0) {
      if (at == root) {
        found.push_back(p);
        break;
      }
    }
  }
  return found;
}

// The context switches of one thread (its /proc/PID/task/TID folder), voluntary and involuntary:
// each sleep of the thread ends in one, so they count its wake-ups.
inline std::uint64_t context_switches(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  std::uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

inline double seconds_of(long long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kivo::bench::process_tree
