/*
 * Plays a fixed list of raw HTTP replies to a client under test, one per connection, from a single
 * background thread. The constructor binds a loopback port and starts the thread, so url() is
 * usable as soon as the object exists. Connections are served strictly one after another: read the
 * request head, record its first line, send the next reply, then wait for the client to finish. A
 * mutex covers the script and the recorded lines, which the serving thread shares with the test.
 * Replies are usually built with http_reply, but any bytes can be scripted.
 */
#pragma once
// A scripted HTTP server on 127.0.0.1 for download tests: each connection takes the next reply of
// its script (a 404 once the script is used up) and the request line of every connection is kept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/named_thread.h"

namespace kivo::app::download_test_support {

// "HTTP/1.1 <status>" with the body and, when `declare_length`, its Content-Length.
inline std::string http_reply(std::string_view status, std::string_view body, std::string_view extra_headers = "",
                              bool declare_length = true) {
  // extra_headers goes in verbatim, so each header in it must end with its own "\r\n", as in
  // "ETag: x\r\n".
  std::string reply = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n" + std::string(extra_headers);
  // Without a length the client can tell the end of the body only by the connection closing.
  if (declare_length) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return reply + "\r\n" + std::string(body);
}

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> script) : script_(script.begin(), script.end()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which asks the kernel for a free one; getsockname below reads back the one
    // it chose. Tests running in parallel therefore do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    auto started = base::NamedThread::start("test-download-server", 0, [this](std::stop_token) { serve(); });
    EXPECT_TRUE(started);
    if (started) thread_ = std::move(*started);
  }
  // Shutting the listening socket down makes the blocked accept4 fail, which ends serve(). The
  // descriptor is closed only after the join, so the thread cannot touch a number that has been
  // reused.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request lines ("GET /x HTTP/1.1") in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // head, or until the client stops sending.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a client that has its reply will find its request
        // in requests(). A connection closed before sending anything is recorded as an empty line
        // and still uses up a reply.
        requests_.push_back(head.substr(0, head.find("\r\n")));
        if (script_.empty()) {
          reply = http_reply("404 Not Found", "");
        } else {
          reply = std::move(script_.front());
          script_.pop_front();
        }
      }
      std::size_t sent = 0;
      while (sent < reply.size()) {
        // send may take only part of a long reply, hence the loop. MSG_NOSIGNAL turns a client
        // that hung up early into an error return instead of a SIGPIPE that would end the test
        // process.
        const auto n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      // Reads on until the client closes: closing with unread input can reset the connection and
      // cost the client the tail of the reply.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Guards script_ and requests_. The descriptor and port need no lock, as they are set before the
  // thread starts.
  std::mutex mutex_;
  std::deque<std::string> script_;
  std::vector<std::string> requests_;
  base::NamedThread thread_;
};

}  // namespace kivo::app::download_test_support
