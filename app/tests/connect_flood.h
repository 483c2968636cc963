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
// Test and benchmark support; nothing here checks what the server does.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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

}  // namespace kivo::app::testing
