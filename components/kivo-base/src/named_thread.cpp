/*
 * Runs a body on a pthread with a name, an optional stack size and a stop token, and stops and
 * joins a thread that is still running when its NamedThread is destroyed. start_body passes a
 * heap-allocated StartState to thread_main, which names the thread and calls the body. The
 * running_ flag tells whether thread_ still has to be joined or detached; join, a successful
 * try_join, detach and moving away clear it.
 */
#include "kivo-base/named_thread.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace kivo::base {
namespace {

// The kernel's limit for a thread name (TASK_COMM_LEN 16, with the terminating NUL).
constexpr std::size_t kOsNameMaxBytes = 15;

thread_local std::string t_thread_name;

std::string os_name(std::string_view name) {
  if (name.size() <= kOsNameMaxBytes) return std::string(name);
  // name[cut] is the first byte dropped, so a continuation byte there means the character before
  // it is incomplete. With 14 ASCII letters and one two-byte character, cut goes from 15 to 14.
  std::size_t cut = kOsNameMaxBytes;
  // Back up over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

struct StartState {
  std::string name;
  std::stop_token stop;
  NamedThread::Body body;
};

// An exception that escapes the body meets noexcept and ends in std::terminate.
void* thread_main(void* argument) noexcept {
  std::unique_ptr<StartState> state(static_cast<StartState*>(argument));
  set_current_thread_name(state->name);
  state->body(std::move(state->stop));
  return nullptr;
}

struct AttrGuard {
  pthread_attr_t attr;
  AttrGuard() { pthread_attr_init(&attr); }
  ~AttrGuard() { pthread_attr_destroy(&attr); }
  AttrGuard(const AttrGuard&) = delete;
  AttrGuard& operator=(const AttrGuard&) = delete;
};

}  // namespace

Result<NamedThread> NamedThread::start_body(std::string name, std::size_t stack_size_bytes, Body body) {
  const auto failure = [&](int error) {
    return fail(fmt::format("could not start thread \"{}\": {}", name,
                            std::error_code(error, std::system_category()).message()));
  };
  AttrGuard attributes;
  // Zero keeps the default stack size of the attributes.
  if (stack_size_bytes != 0) {
    if (const int rc = pthread_attr_setstacksize(&attributes.attr, stack_size_bytes); rc != 0) return failure(rc);
  }

  NamedThread thread;
  thread.name_ = name;
  thread.stop_ = std::stop_source();
  auto state = std::make_unique<StartState>(StartState{name, thread.stop_.get_token(), std::move(body)});
  // The unique_ptr still owns the state during this call, so a failed creation frees it.
  if (const int rc = pthread_create(&thread.thread_, &attributes.attr, thread_main, state.get()); rc != 0) {
    return failure(rc);
  }
  state.release();  // thread_main owns it now
  thread.running_ = true;
  return thread;
}

// thread_ is merely copied; clearing running_ in the source is what leaves a single owner to join.
NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)),
      stop_(std::exchange(other.stop_, std::stop_source(std::nostopstate))),
      thread_(other.thread_),
      running_(std::exchange(other.running_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must end first, or its handle would be overwritten unjoined.
    stop_and_join();
    name_ = std::move(other.name_);
    stop_ = std::exchange(other.stop_, std::stop_source(std::nostopstate));
    thread_ = other.thread_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

NamedThread::~NamedThread() { stop_and_join(); }

void NamedThread::join() {
  // Joining an unstarted thread or oneself is a bug, not a runtime condition.
  if (!running_ || pthread_equal(thread_, pthread_self())) std::terminate();
  if (pthread_join(thread_, nullptr) != 0) std::terminate();
  running_ = false;
}

bool NamedThread::try_join() {
  if (!running_) std::terminate();
  // Any error, such as the thread still running, counts as not joined and leaves running_ set.
  if (pthread_tryjoin_np(thread_, nullptr) != 0) return false;
  running_ = false;
  return true;
}

void NamedThread::detach() {
  if (!running_) std::terminate();
  if (pthread_detach(thread_) != 0) std::terminate();
  running_ = false;
}

// Blocks until the body returns, so a body that ignores its stop token holds up the destructor and
// move assignment.
void NamedThread::stop_and_join() noexcept {
  if (!running_) return;
  stop_.request_stop();
  join();
}

const std::string& current_thread_name() noexcept { return t_thread_name; }

void set_current_thread_name(std::string_view name) {
  t_thread_name.assign(name);
  // Only fails for names over the limit, which os_name rules out.
  pthread_setname_np(pthread_self(), os_name(name).c_str());
}

}  // namespace kivo::base
