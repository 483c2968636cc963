#pragma once
// A connect flood against a TCP port on 127.0.0.1, as another local user can raise one: each
// thread opens non-blocking sockets and connects them in a tight loop, never sending a byte, and
// keeps the newest `kept_per_thread` of them open (closing the oldest) so that it never runs out
// of descriptors.
//
//   ConnectFlood flood(port, 2);        // two threads, flooding from here on
//   ...                                 // flood.connects() so far
//   flood.stop();                       // also on destruction
//
// AttackFlood raises the other shapes a local user can: connections that send one byte, TLS
// hellos that stall, and TLS handshakes that finish and then say nothing; ForkedFlood raises any
// of them from a child process of another user (nobody) when this one may switch users.
//
// Test and benchmark support; nothing here checks what the server does.

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <grp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::app::testing {

class ConnectFlood {
 public:
  ConnectFlood(std::uint16_t port, int threads, std::size_t kept_per_thread = 256) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, kept_per_thread](std::stop_token stop) { run(port, kept_per_thread, stop); });
    }
  }
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;
  ~ConnectFlood() { stop(); }

  void stop() {
    for (std::jthread& thread : threads_) thread.request_stop();
    threads_.clear();
  }
  // connect() calls made so far, whatever they returned.
  std::uint64_t connects() const { return connects_.load(); }

 private:
  void run(std::uint16_t port, std::size_t kept, const std::stop_token& stop) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<int> open;
    while (!stop.stop_requested()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        if (open.empty()) continue;
        ::close(open.front());
        open.pop_front();
        continue;
      }
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      connects_.fetch_add(1, std::memory_order_relaxed);
      open.push_back(fd);
      if (open.size() > kept) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  }

  std::atomic<std::uint64_t> connects_{0};
  std::vector<std::jthread> threads_;
};

enum class AttackShape {
  kSilent,         // connects as fast as it can and sends nothing (ConnectFlood)
  kOneByte,        // connects as fast as it can and sends 0x16, the first byte of a TLS record
  kStalledHello,   // 40 connections that send a TLS client hello (whole, or all but its last
                   // byte) and then nothing, each reopened as soon as the server closes it
  kIdleHandshake,  // 40 connections that finish the TLS handshake and then say nothing, each
                   // reopened as soon as the server closes it
};

inline std::string_view attack_shape_name(AttackShape shape) {
  switch (shape) {
    case AttackShape::kSilent:
      return "silent";
    case AttackShape::kOneByte:
      return "one_byte";
    case AttackShape::kStalledHello:
      return "stalled_hello";
    case AttackShape::kIdleHandshake:
      return "idle_handshake";
  }
  return "?";
}

// A TLS client hello as a client sends it first, from a handshake on memory that goes no further.
inline std::string tls_client_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());
  std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  return hello;
}

class AttackFlood {
 public:
  static constexpr std::size_t kKept = 40;

  AttackFlood(AttackShape shape, std::uint16_t port, int threads = 1) : shape_(shape) {
    if (shape == AttackShape::kSilent) {
      silent_.emplace(port, threads);
      return;
    }
    // OpenSSL writes to its sockets without MSG_NOSIGNAL: a connection the server closed must
    // fail its write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    hello_ = tls_client_hello();
    tls_.reset(SSL_CTX_new(TLS_client_method()));
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, threads](std::stop_token stop) {
        if (shape_ == AttackShape::kOneByte) {
          flood_one_byte(port, stop);
        } else {
          keep(port, kKept / static_cast<std::size_t>(threads), stop);
        }
      });
    }
  }
  AttackFlood(const AttackFlood&) = delete;
  AttackFlood& operator=(const AttackFlood&) = delete;
  ~AttackFlood() { stop(); }

  void stop() {
    for (std::jthread& thread : threads_) thread.request_stop();
    threads_.clear();
    silent_.reset();
  }
  std::uint64_t connects() const { return silent_ ? silent_->connects() : connects_.load(); }

 private:
  static sockaddr_in address_of(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // A connected socket within `limit`, or -1.
  int connect_to(std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = address_of(port);
    connects_.fetch_add(1, std::memory_order_relaxed);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void flood_one_byte(std::uint16_t port, const std::stop_token& stop) {
    std::deque<int> open;
    while (!stop.stop_requested()) {
      const int fd = connect_to(port, std::chrono::milliseconds(100));
      if (fd >= 0) {
        const char first = 0x16;
        (void)::send(fd, &first, 1, MSG_NOSIGNAL);
        open.push_back(fd);
      }
      if (open.size() > 256 || (fd < 0 && !open.empty())) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  }

  // One connection of the kept shapes, opened and brought to where it stalls; -1 when refused.
  struct Kept {
    int fd = -1;
    SSL* ssl = nullptr;
  };
  Kept open_kept(std::uint16_t port, std::size_t index) {
    Kept kept{connect_to(port, std::chrono::milliseconds(500))};
    if (kept.fd < 0) return kept;
    if (shape_ == AttackShape::kStalledHello) {
      const std::size_t length = index % 2 == 0 ? hello_.size() : hello_.size() - 1;
      (void)::send(kept.fd, hello_.data(), length, MSG_NOSIGNAL);
      return kept;
    }
    // The handshake, blocking for at most a second.
    const int flags = ::fcntl(kept.fd, F_GETFL);
    ::fcntl(kept.fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{1, 0};
    ::setsockopt(kept.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(kept.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    kept.ssl = SSL_new(tls_.get());
    SSL_set_fd(kept.ssl, kept.fd);
    if (SSL_connect(kept.ssl) != 1) close_kept(kept);
    if (kept.fd >= 0) ::fcntl(kept.fd, F_SETFL, flags | O_NONBLOCK);
    return kept;
  }
  static void close_kept(Kept& kept) {
    if (kept.ssl != nullptr) SSL_free(kept.ssl);
    if (kept.fd >= 0) ::close(kept.fd);
    kept = Kept{};
  }

  void keep(std::uint16_t port, std::size_t count, const std::stop_token& stop) {
    std::vector<Kept> kept(count);
    std::vector<pollfd> watched;
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < kept.size() && !stop.stop_requested(); ++i) {
        if (kept[i].fd < 0) kept[i] = open_kept(port, i);
      }
      watched.clear();
      for (const Kept& one : kept) watched.push_back(pollfd{one.fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].fd < 0 || watched[i].revents == 0) continue;
        // What the server sends is dropped; its end of the connection is the signal to reopen.
        char drop[4'096];
        const ssize_t got = ::recv(kept[i].fd, drop, sizeof drop, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) close_kept(kept[i]);
      }
    }
    for (Kept& one : kept) close_kept(one);
  }

  AttackShape shape_;
  std::string hello_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, SSL_CTX_free};
  std::optional<ConnectFlood> silent_;
  std::atomic<std::uint64_t> connects_{0};
  std::vector<std::jthread> threads_;
};

// The user a flood of "another user" runs as: nobody.
inline constexpr uid_t kOtherUser = 65534;

// An AttackFlood in a child process, which keeps the flood's work out of the process under test
// (and out of its sanitizer); run as nobody when asked and this process may switch users
// (other_user() says whether it may). Forked at construction, before the caller starts the
// server, so that the child copies no thread of it; started on the port handed to start().
//
//   ForkedFlood flood(AttackShape::kOneByte, true);  // before the server's threads start
//   flood.start(port);                          // the child floods from here on
//   flood.stop();                               // also on destruction
class ForkedFlood {
 public:
  ForkedFlood(AttackShape shape, bool as_other_user) {
    int to_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(to_child[1]);
      run_child(shape, as_other_user && other_user(), to_child[0]);
    }
    ::close(to_child[0]);
    if (child_ < 0) {
      ::close(to_child[1]);
      return;
    }
    control_ = to_child[1];
  }
  ForkedFlood(const ForkedFlood&) = delete;
  ForkedFlood& operator=(const ForkedFlood&) = delete;
  ~ForkedFlood() { stop(); }

  // Whether the child runs as another user than this process.
  static bool other_user() { return ::geteuid() == 0; }
  bool running() const { return child_ > 0; }

  void start(std::uint16_t port) {
    if (control_ >= 0) (void)::write(control_, &port, sizeof port);
  }
  void stop() {
    if (control_ >= 0) ::close(control_);  // the child stops when its end of the pipe closes
    control_ = -1;
    if (child_ > 0) {
      int status = 0;
      while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
    }
    child_ = -1;
  }

 private:
  [[noreturn]] static void run_child(AttackShape shape, bool switch_user, int control) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (switch_user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
    }
    std::uint16_t port = 0;
    if (::read(control, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(0);
    {
      AttackFlood flood(shape, port);
      char ignored = 0;
      while (::read(control, &ignored, 1) < 0 && errno == EINTR) {}
    }
    ::_exit(0);
  }

  pid_t child_ = -1;
  int control_ = -1;
};

}  // namespace kivo::app::testing
