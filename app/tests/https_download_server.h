#pragma once
// A local HTTPS server that stands in for the download hosts: a test CA and a server certificate
// for the names below are made with openssl in a temporary folder, python3 serves a script of
// replies per path, and the client options map every test host to it.
//
//   HttpsDownloadServer server(folder, R"({"/models/core/rmvpe.onnx": [{"status": 503}]})");
//   services.http = server.client_options();   // cdn.test, hub.test, voices.test, web.test -> 127.0.0.1
//   server.requests();                         // the paths asked for, in order

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/http_client.h"
#include "kivo_test_paths.h"

namespace kivo::app::https_test_support {

inline constexpr const char* kTestHosts[] = {"cdn.test", "hub.test", "voices.test", "web.test"};

class HttpsDownloadServer {
 public:
  HttpsDownloadServer(const std::filesystem::path& folder, const std::string& script_json) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "ext.cnf")
        << "subjectAltName=DNS:cdn.test,DNS:hub.test,DNS:voices.test,DNS:web.test,IP:127.0.0.1\n";
    const std::string f = folder_.string();
    const std::string make =
        "cd '" + f + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj /CN=kivo-test-ca 2>/dev/null && openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=cdn.test 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    EXPECT_EQ(std::system(make.c_str()), 0);
    std::ofstream(folder_ / "script.json") << script_json;
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with the test process, however that ends: it shares its output pipe.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string cert = f + "/server.pem", key = f + "/server.key", script = f + "/script.json",
                        log = f + "/requests.log";
      ::execlp("python3", "python3", KIVO_HTTPS_DOWNLOAD_SERVER, cert.c_str(), key.c_str(), script.c_str(),
               log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "the HTTPS test server did not start";
  }
  ~HttpsDownloadServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HttpsDownloadServer(const HttpsDownloadServer&) = delete;
  HttpsDownloadServer& operator=(const HttpsDownloadServer&) = delete;

  base::HttpClientOptions client_options() const {
    base::HttpClientOptions options;
    for (const char* host : kTestHosts) {
      options.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port_));
    }
    options.ca_file = (folder_ / "ca.pem").string();
    return options;
  }

  // The POSTs received, one JSON text each ({"path", "headers", "body"}).
  std::vector<std::string> posts() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "requests.log.posts");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The GETs received, one JSON text each ({"path", "headers"}).
  std::vector<std::string> gets() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "requests.log.gets");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> paths;
    std::ifstream in(folder_ / "requests.log");
    for (std::string line; std::getline(in, line);) paths.push_back(line);
    return paths;
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kivo::app::https_test_support
