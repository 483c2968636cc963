/*
 * Runs one preflight in a child process: a request file goes into a run folder, the child is
 * started on it, and its result file comes back as checked text. Callers make the folder first,
 * then run the child in it, then remove it; the run itself leaves the folder and its files in
 * place. A PreflightKind supplies the flag, limits and labels, so provider and model checks share
 * one code path. The report is checked here only as a file and as text; its JSON and its meaning
 * are left to the caller.
 */
#include "app/gpu_runtime/runtime_preflight/preflight_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo-base/files.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"
#include "platform/child_process.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;

// The outcome stays at its default, kSetupFailure, and exit_status stays empty, so only the reason
// needs filling in.
PreflightChildRun setup_failure(std::string detail) {
  PreflightChildRun run;
  run.detail = std::move(detail);
  return run;
}

}  // namespace

std::expected<void, std::string> write_new_preflight_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL turns an existing entry, even a dangling link, into an error instead of writing through
  // it. O_CLOEXEC keeps the descriptor from leaking into a program started meanwhile.
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.is_open()) return std::unexpected("failed to create " + path.string() + ": " + platform::system_error_text(errno));
  // A write may take only part of the bytes, so the view shrinks by what was taken until it is
  // empty; an interrupting signal just repeats the call. Empty input skips the loop and leaves an
  // empty file.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(file.get(), bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected("failed to write " + path.string() + ": " + platform::system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(file.get()) != 0) return std::unexpected("failed to flush " + path.string() + ": " + platform::system_error_text(errno));
  // Ownership is released first so that the destructor does not close the same descriptor number
  // again, while a close error can still be reported.
  if (::close(file.release()) != 0) {
    return std::unexpected("failed to close " + path.string() + ": " + platform::system_error_text(errno));
  }
  return {};
}

namespace {

std::expected<std::string, std::string> read_report(const fs::path& path, const PreflightKind& kind) {
  const std::string not_real = fmt::format("{} must be a real file", kind.report_label);
  struct stat info{};
  // lstat does not follow a link, so a link at this path is refused even when it points to a
  // regular file.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(not_real);
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(not_real);
  auto text = base::read_file_capped(canonical, kPreflightReportCap);
  if (!text) return std::unexpected(fmt::format("{} could not be read: {}", kind.report_label, text.error().text()));
  if (text->empty()) return std::unexpected(fmt::format("{} is empty", kind.report_label));
  if (!base::is_valid_utf8(*text)) return std::unexpected(fmt::format("{} is not valid UTF-8", kind.report_label));
  return std::move(*text);
}

}  // namespace

const PreflightKind& provider_preflight_kind() {
  // The values are positional, in the field order of PreflightKind. The prefix is 11 bytes, so
  // with a 36-character uuid the folder name has 47, within the limit of 64.
  static const PreflightKind kind{"--kivo-optional-runtime-preflight", ".preflight-", 8192, std::chrono::seconds(300),
                                  "runtime preflight report",   1, 64, "runtime preflight request",
                                  "runtime preflight directory"};
  return kind;
}

const PreflightKind& model_preflight_kind() {
  static const PreflightKind kind{"--kivo-optional-runtime-model-preflight", ".model-preflight-", 16384,
                                  std::chrono::seconds(600), "runtime model preflight report", 2, 80,
                                  "runtime model preflight request", "runtime model preflight directory"};
  return kind;
}

std::expected<fs::path, std::string> create_preflight_run_directory(const fs::path& root, const PreflightKind& kind) {
  const fs::path folder = root / fmt::format("{}{}", kind.directory_prefix, base::uuid_v4());
  // mkdir makes a single level and fails on an existing name, so the root must already exist and
  // two runs cannot share a folder.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected("failed to create " + folder.string() + ": " + platform::system_error_text(errno));
  }
  return folder;
}

PreflightChildRun run_preflight_child(const fs::path& run_directory, std::string_view request_json,
                                      const PreflightKind& kind, std::stop_token cancellation,
                                      const base::Clock& clock, const fs::path& executable) {
  const fs::path request_path = run_directory / "request.json";
  const fs::path result_path = run_directory / "result.json";
  // The line feed added below counts too: with a cap of 8192, a request of 8191 bytes passes and
  // one of 8192 is refused before anything is written.
  if (request_json.size() + 1 > kind.request_cap) {
    return setup_failure(fmt::format("preflight request is too large ({} bytes; maximum {})", request_json.size() + 1,
                                     kind.request_cap));
  }
  std::string request_file(request_json);
  request_file.push_back('\n');
  if (auto written = write_new_preflight_file(request_path, request_file); !written) return setup_failure(written.error());
  if (executable.empty()) return setup_failure("the program's own path is not available");

  auto child = platform::ChildProcess::spawn_silent(executable.string(),
                                                    {std::string(kind.mode_flag), request_path.string()});
  if (!child) return setup_failure(child.error().text());
  const auto deadline = clock.now_monotonic() + kind.deadline;

  PreflightChildRun run;
  // A killed child stays a zombie until it is waited for, hence both calls. Their results are
  // dropped because the outcome of the run is already decided.
  const auto end_child = [&child] {
    [[maybe_unused]] auto killed = child->kill();
    [[maybe_unused]] auto reaped = child->wait();
  };
  for (;;) {
    if (cancellation.stop_requested()) {
      end_child();
      run.outcome = PreflightRunOutcome::kCancelled;
      return run;
    }
    // The result is an error, no value while the child still runs, or its exit status. The status
    // is looked at before the deadline, so a child that exits during the last poll still counts as
    // exited.
    auto status = child->wait_for(kPreflightPollInterval);
    if (!status) {
      // The child is not left running because its status could not be read.
      end_child();
      return setup_failure(status.error().text());
    }
    if (*status) {
      run.outcome = PreflightRunOutcome::kExited;
      run.exit_status = static_cast<std::uint32_t>(**status);
      break;
    }
    if (clock.now_monotonic() >= deadline) {
      end_child();
      run.outcome = PreflightRunOutcome::kTimedOut;
      return run;
    }
  }
  struct stat found{};
  // errno is read only after a failed lstat and before read_report can change it. A link or folder
  // at the path leaves this false, although the report is then refused.
  run.report_absent = ::lstat(result_path.c_str(), &found) != 0 && errno == ENOENT;
  run.report = read_report(result_path, kind);
  return run;
}

void remove_preflight_directory(const fs::path& root, const fs::path& run_directory, const PreflightKind& kind) {
  const fs::path parent = run_directory.parent_path();
  // Paths are compared component by component as written, without resolving them: for root
  // /a/pkgs, a folder in /a/pkgs/x is left alone.
  if (!std::ranges::equal(parent, root) || std::ranges::distance(parent) != std::ranges::distance(root)) return;
  const std::string name = run_directory.filename().string();
  if (!base::is_valid_utf8(name) || name.size() <= kind.directory_prefix.size() ||
      !name.starts_with(kind.directory_prefix)) {
    return;
  }
  std::error_code ignored;
  fs::remove_all(run_directory, ignored);
}

}  // namespace kivo::app
