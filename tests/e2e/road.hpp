// What the whole-road tests share: a private /etc and install root in a
// mount namespace of the test's own, long-running programs in process
// groups of their own, and the programs' envelopes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/proc/proc.hpp"
#include "core/text/json.hpp"
#include "fake_panel.hpp"
#include "identity_files.hpp"
#include "support.hpp"

namespace road {

using namespace std::chrono_literals;
using text::json;


inline std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
  return v;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes a file and the folders above it, with its mode.
inline void writeFile(const std::string& path, const std::string& content,
                      std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, mode);
}

// A text in single quotes for a shell script.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives this process a mount namespace whose /etc is the host's under a
// writable overlay kept on a tmpfs in `scratch`. The children started
// afterwards share it. Undone at the end so that `scratch` can be removed.
class PrivateEtc {
 public:
  explicit PrivateEtc(std::string scratch) : scratch_(std::move(scratch)) {
    std::filesystem::create_directories(scratch_);
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    if (::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0700") != 0) fail("tmpfs");
    std::filesystem::create_directories(scratch_ + "/upper");
    std::filesystem::create_directories(scratch_ + "/work");
    std::string opts = "lowerdir=/etc,upperdir=" + scratch_ + "/upper,workdir=" + scratch_ + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) fail("overlay on /etc");
  }
  ~PrivateEtc() {
    ::umount2("/etc", MNT_DETACH);
    ::umount2(scratch_.c_str(), MNT_DETACH);
  }
  PrivateEtc(const PrivateEtc&) = delete;
  PrivateEtc& operator=(const PrivateEtc&) = delete;

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
  std::string scratch_;
};

// Makes this process's root a tmpfs in `at` that holds every top-level
// entry of the real one, bound (so a file written under /tmp is the same
// file), plus an empty install root /quillbar/tavrion; the children started
// afterwards share it. The host's own /quillbar and /tavrion (a panel host
// where the product is installed has them) are never bound: the install
// root is the tmpfs's. Needs the mount namespace of a PrivateEtc. Undone at
// the end.
class PrivateRoot {
 public:
  explicit PrivateRoot(std::string at) : at_(std::move(at)) {
    oldRoot_ = ::open("/", O_DIRECTORY | O_CLOEXEC);
    std::filesystem::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "mode=0755") != 0) fail("tmpfs");
    for (const auto& e : std::filesystem::directory_iterator("/")) {
      std::string name = e.path().filename().string(), target = at_ + "/" + name;
      if (name == "quillbar" || name == "tavrion") continue;
      if (e.is_symlink()) {
        std::filesystem::copy_symlink(e.path(), target);
      } else if (e.is_directory()) {
        std::filesystem::create_directory(target);
        if (::mount(e.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind");
      }
    }
    std::filesystem::create_directories(at_ + "/quillbar/tavrion");
    if (::chdir(at_.c_str()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0) fail("chroot");
  }
  ~PrivateRoot() {
    if (::fchdir(oldRoot_) == 0 && ::chroot(".") == 0 && ::chdir("/") == 0) ::umount2(at_.c_str(), MNT_DETACH);
    ::close(oldRoot_);
  }
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
  std::string at_;
  int oldRoot_ = -1;
};

// A long-running program in a process group of its own, its output in a
// file; stopped with SIGTERM (then SIGKILL) at the end.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::string log, std::vector<std::string> extraEnv = {})
      : log_(std::move(log)) {
    // Emptied before the child runs: a program started again on the same
    // log is never taken for ready by what the last one wrote.
    ::close(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Built before the fork: the child of a process with threads makes no
    // allocation.
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : extraEnv) env.push_back(e.data());
    child_ = testing_support::ChildProcess::Fork([&] {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || null < 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (char* e : env) ::putenv(e);
      ::execv(args[0], args.data());
    });
  }
  ~Daemon() { stop(); }
  // The exit status, or -1 for a signal (SIGKILL after `limit`, more in a
  // sanitizer's build).
  int stop(std::chrono::milliseconds limit = 5s) {
    if (!child_.running()) return status_;
    ::kill(-child_.pid(), SIGTERM);
    if (auto st = child_.waitFor(limit * testing_support::Slowdown)) return finish(*st);
    child_.end();
    return status_ = -1;
  }
  bool running() {
    if (auto st = child_.waitFor(0ms)) finish(*st);
    return child_.running();
  }
  std::string output() const { return readFile(log_); }
  pid_t pid() const { return child_.pid(); }

 private:
  int finish(int st) { return status_ = testing_support::ExitCode(st); }
  std::string log_;
  testing_support::ChildProcess child_;
  int status_ = -1;
};

using testing_support::waitFor;

inline json envelopeOf(const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  a.push_back("--output=json");
  auto r = testing_support::RunTavrion(a);
  try {
    return text::ParseJSONOrThrow(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "no envelope from tavrion " << args[0] << " " << args[1] << ":\n" << r.out << r.err;
    return json::object();
  }
}

inline proc::Result runAgent(const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv = {envOf("TAVRION_AGENT_BIN")};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.timeout = 60s;
  return proc::Run(s);
}

// Puts `line` into /etc/passwd in place of any entry of the same name (a
// host that is a panel already has the daemons' users).
inline void passwdEntry(const std::string& line) {
  std::string name = line.substr(0, line.find(':') + 1), kept;
  std::ifstream in("/etc/passwd");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(name, 0) != 0) kept += l + "\n";
  in.close();
  std::ofstream passwd("/etc/passwd", std::ios::trunc);
  passwd << kept << line << "\n";
}

// The broker runs its children with nothing of its environment: this
// wrapper hands them the private database, as the configuration file under
// the install root does on a panel host. Gives its path.
inline std::string brokerChild(const testing_support::TempDir& tmp) {
  std::string wrapper = "#!/bin/sh\nexec /usr/bin/env";
  for (const char* k : {"TAVRION_DB_HOST", "TAVRION_DB_PORT", "TAVRION_DB_USER", "TAVRION_DB_PASS", "TAVRION_DB_NAME"})
    if (const char* v = std::getenv(k)) wrapper += " " + shellQuote(std::string(k) + "=" + v);
  wrapper += " " + shellQuote(testing_support::TavrionBin()) + " \"$@\"\n";
  tmp.write("tavrion-child", wrapper);
  ::chmod(tmp.file("tavrion-child").c_str(), 0700);
  return tmp.file("tavrion-child");
}

// The stand-in front on a free loopback port, serving with the certificate
// `id` (written into `tmp`) and handing requests to the broker's API socket
// under `tmp`; its command line alone, and the front started.
inline std::vector<std::string> frontCommand(const testing_support::TempDir& tmp, const fakepanel::Identity& id) {
  standin_test::writeIdentity(tmp, id);
  return {envOf("TAVRION_STANDIN_BIN"), "--listen=127.0.0.1:0", "--cert=" + tmp.file("cert.pem"),
          "--key=" + tmp.file("key.pem"), "--broker-socket=" + tmp.file("run/api.sock")};
}
inline Daemon startFront(const testing_support::TempDir& tmp, const fakepanel::Identity& id) {
  return Daemon(frontCommand(tmp, id), tmp.file("front.log"));
}

// The address the stand-in front printed, as an https URL; empty when it
// printed none in time.
inline std::string frontURL(const Daemon& front) {
  std::string url;
  waitFor([&] {
    std::string out = front.output();
    auto at = out.find("listening on ");
    auto eol = out.find('\n', at);
    if (at == std::string::npos || eol == std::string::npos) return false;
    url = "https://" + out.substr(at + 13, eol - at - 13);
    return true;
  });
  return url;
}

// A server declared by an administrator: its one-time enrolment code.
inline std::string enrolCode(const std::string& name) {
  json e = envelopeOf({"fleet", "create", "--name=" + name});
  return e["results"]["server"][0].value("enrol_code", "");
}

}  // namespace road
