// An sshd of a test's own, for the tests of what copies over SSH.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/proc/child.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"

namespace testing_support {

// An sshd of the test's own on a free loopback port, run in a private mount
// namespace where its privilege separation folder exists, and a process
// namespace of its own, so that what its logins started ends with it; the
// host's SSH service and configuration are never touched. It lets root in
// with the keys of `authorized_keys` only.
class Sshd {
 public:
  explicit Sshd(const TempDir& t) : dir_(t.file("sshd")) {
    std::filesystem::create_directories(dir_);
    hostKey(dir_ + "/host_key");
    std::ofstream(dir_ + "/authorized_keys").close();
    port_ = FreeLoopbackPort();
    std::ofstream(dir_ + "/sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nListenAddress ::1\n"
                                         << "HostKey " << dir_ << "/host_key\nPidFile none\n"
                                         << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
                                         << "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                         << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                         << "LogLevel ERROR\n";
  }
  ~Sshd() { stop(); }

  void start() {
    proc::ChildSpec s;
    s.argv = {"/usr/bin/unshare", "--mount",
              "--pid",            "--fork",
              "--propagation",    "private",
              "--",               "/bin/sh",
              "-c",               "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec /usr/sbin/sshd -D -e -f \"$1\"",
              "sh",               dir_ + "/sshd_config"};
    child_ = proc::Child::Start(s);
    for (int i = 0; i < 500; i++) {
      if (listening()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "sshd did not start on port " << port_;
  }
  void stop() { child_.reset(); }
  void authorize(const std::string& line) { std::ofstream(dir_ + "/authorized_keys") << line << "\n"; }
  // A new host key: the machine now looks like another one.
  void changeHostKey() {
    std::filesystem::remove(dir_ + "/host_key");
    std::filesystem::remove(dir_ + "/host_key.pub");
    hostKey(dir_ + "/host_key");
  }
  std::string port() const { return std::to_string(port_); }
  pid_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  static void hostKey(const std::string& path) {
    proc::Spec s;
    s.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path};
    s.timeout = std::chrono::seconds(30);
    ASSERT_TRUE(proc::Run(s).ok());
  }
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<proc::Child> child_;
};

}  // namespace testing_support
