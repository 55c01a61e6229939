// The real sftp-server joined to the client through a socket pair, and a
// scratch directory for it to work in.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "bastion/sftp_client.hpp"
#include "core/proc/child.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bastion;

const char* sftpServer = "/usr/lib/openssh/sftp-server";

class FdConn : public sftp::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  std::size_t Read(char* buf, std::size_t n) override {
    ssize_t k = ::read(fd_, buf, n);
    if (k < 0) throw std::runtime_error("read failed");
    return std::size_t(k);
  }
  void Write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t k = ::write(fd_, b.data(), b.size());
      if (k <= 0) throw std::runtime_error("write failed");
      b.remove_prefix(std::size_t(k));
    }
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

struct Server {
  std::unique_ptr<proc::Child> child;
  std::unique_ptr<FdConn> conn;
  Server() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    proc::ChildSpec spec;
    spec.argv = {sftpServer};
    spec.in = sv[1];
    spec.out = sv[1];
    child = proc::Child::Start(spec);
    ::close(sv[1]);
    conn = std::make_unique<FdConn>(sv[0]);
  }
};

// The name for test bodies, where the daemon's Server is in sight too.
using SftpServer = Server;

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(sftpServer, X_OK) != 0) GTEST_SKIP() << "no sftp-server";
    dir = fs::temp_directory_path() / ("sftp_test_" + testing_support::ProcessTag());
    fs::remove_all(dir);
    fs::create_directories(dir);
    srv = std::make_unique<Server>();
    client = std::make_unique<sftp::Client>(*srv->conn);
  }
  void TearDown() override {
    client.reset();
    srv.reset();
    fs::remove_all(dir);
  }
  std::string p(const std::string& rel) { return (dir / rel).string(); }
  static void put(const fs::path& f, const std::string& s) { std::ofstream(f, std::ios::binary) << s; }
  static std::string get(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
  std::unique_ptr<Server> srv;
  std::unique_ptr<sftp::Client> client;
};

std::string bigText(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u) >> 13);
  return s;
}

}  // namespace
