#pragma once
// A one-shot HTTP server on 127.0.0.1 for tests of HTTP clients. Without serve() it accepts
// connections (the kernel completes them) and never answers: a server that hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/named_thread.h"

namespace kivo::base::http_test_support {

// A listening socket on 127.0.0.1; `serve` answers every connection with `reply` and keeps each
// request it read whole (head and body).
class LocalServer {
 public:
  LocalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~LocalServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // With `hold_open` the connection stays open after the reply until the client closes it: a
  // server that stalls part-way.
  void serve(std::string reply, bool hold_open = false) {
    auto started = NamedThread::start("test-http-server", 0, [this, reply = std::move(reply), hold_open](std::stop_token) {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string request = read_request(client);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(request));
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
          const auto n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        if (hold_open) {
          char byte;
          while (::recv(client, &byte, 1, 0) > 0) {
          }
        }
        ::close(client);
      }
    });
    ASSERT_TRUE(started);
    thread_ = std::move(*started);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static std::string read_request(int client) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body = 0;
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + body) return data;
      }
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  NamedThread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace kivo::base::http_test_support
