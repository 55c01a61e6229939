// The host's two loggers as tests run them: Debian's rsyslog and systemd's
// journald, each in mount and network namespaces of its own, fed through
// util-linux's logger. The readers of the host's logs are given what these
// wrote, never lines the test made up. The host's own logger, its socket,
// its files and its journal are never reached.
#pragma once

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"

namespace testing_support {

// Every one of `messages` is in `text`.
inline bool HoldsAll(const std::string& text, const std::vector<std::string>& messages) {
  for (const auto& m : messages)
    if (text.find(m) == std::string::npos) return false;
  return true;
}

// rsyslog with a configuration of its own: its socket "log.sock" in `dir`,
// every message to "iso.log" in the template Debian 12 writes by default
// (RSYSLOG_FileFormat) and to "traditional.log" in the one of hosts that
// kept an older rsyslog.conf (RSYSLOG_TraditionalFileFormat). `zone` is the
// TZ it runs in. `why` says what is missing when it did not start.
class PrivateRsyslog {
 public:
  PrivateRsyslog(const std::string& dir, const std::string& zone) : dir_(dir) {
    if (::geteuid() != 0 || ::access(daemon, X_OK) != 0 || ::access("/usr/bin/logger", X_OK) != 0 ||
        ::access("/usr/bin/unshare", X_OK) != 0) {
      why = "needs root, rsyslog (scripts/deps), logger and unshare";
      return;
    }
    std::ofstream(dir + "/rsyslog.conf")
        << "global(workDirectory=\"" << dir << "\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << socket() << "\")\n"
        << "*.* action(type=\"omfile\" file=\"" << iso() << "\" template=\"RSYSLOG_FileFormat\")\n"
        << "*.* action(type=\"omfile\" file=\"" << traditional() << "\" template=\"RSYSLOG_TraditionalFileFormat\")\n";
    server_ = ChildProcess::Spawn({"/usr/bin/env", "TZ=" + zone, "/usr/bin/unshare", "--mount", "--net",
                                   "--propagation", "private", "--", daemon, "-n", "-f", dir + "/rsyslog.conf", "-i",
                                   dir + "/rsyslogd.pid"},
                                  dir + "/rsyslogd.out");
    if (!waitFor([&] { return server_.alive() && ::access(socket().c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
      why = "rsyslogd did not start here: " + ReadFile(dir + "/rsyslogd.out");
  }
  bool up() const { return why.empty(); }
  std::string socket() const { return dir_ + "/log.sock"; }
  std::string iso() const { return dir_ + "/iso.log"; }
  std::string traditional() const { return dir_ + "/traditional.log"; }

  // One message as a program `tag` of process `pid` logs it, at auth.info.
  bool Send(const std::string& tag, int pid, const std::string& message) {
    proc::Spec s;
    s.argv = {"/usr/bin/logger", "--socket", socket(), "--socket-errors=on", "-t", tag,
              "--id=" + std::to_string(pid), "-p", "auth.info", "--", message};
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(30);
    sent_.push_back(message);
    return proc::Run(s).ok();
  }
  // Until both files hold every message sent (beside rsyslog's own).
  bool Written() {
    return waitFor([&] { return HoldsAll(ReadFile(iso()), sent_) && HoldsAll(ReadFile(traditional()), sent_); },
                   std::chrono::seconds(30));
  }

  std::string why;

 private:
  static constexpr const char* daemon = "/usr/sbin/rsyslogd";
  std::string dir_;
  std::vector<std::string> sent_;
  ChildProcess server_;
};

// journald with a configuration of its own (volatile storage, nothing read
// from the kernel nor forwarded) in a mount namespace whose /run/systemd
// is its own and whose /run/log is `dir`/"run-log": bound over /run/log,
// that folder is the journal of a reader's namespace.
class PrivateJournal {
 public:
  explicit PrivateJournal(const std::string& dir, const std::string& zone) : dir_(dir) {
    if (::geteuid() != 0 || ::access(daemon, X_OK) != 0 || ::access("/usr/bin/journalctl", X_OK) != 0 ||
        ::access("/usr/bin/nsenter", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
      why = "needs root, systemd-journald, journalctl, nsenter and unshare";
      return;
    }
    std::string id = ReadFile("/etc/machine-id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    if (id.empty()) {
      why = "no /etc/machine-id to name the journal's folder";
      return;
    }
    files_ = runLog() + "/journal/" + id;
    ::mkdir(runLog().c_str(), 0755);
    std::ofstream(dir + "/journald.conf") << "[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\n"
                                             "ForwardToWall=no\nForwardToConsole=no\nForwardToKMsg=no\nAudit=no\n";
    static const char* script =
        "set -e\n"
        "mkdir -p /run/systemd\n"
        "mount -t tmpfs tmpfs /run/systemd\n"
        "mkdir -p /run/systemd/journal /run/log\n"
        "mount --bind \"$1/run-log\" /run/log\n"
        "mount --bind \"$1/journald.conf\" /etc/systemd/journald.conf\n"
        "exec \"$2\"\n";
    server_ = ChildProcess::Spawn({"/usr/bin/env", "TZ=" + zone, "/usr/bin/unshare", "--mount", "--net",
                                   "--propagation", "private", "--", "/bin/sh", "-c", script, "sh", dir, daemon},
                                  dir + "/journald.out");
    if (!waitFor([&] { return server_.alive() && ::access((files_ + "/system.journal").c_str(), F_OK) == 0; },
                 std::chrono::seconds(30)))
      why = "systemd-journald did not start here: " + ReadFile(dir + "/journald.out");
  }
  bool up() const { return why.empty(); }
  // Bound over /run/log in a reader's namespace.
  std::string runLog() const { return dir_ + "/run-log"; }

  // One entry, each field a "NAME=value" line, sent by logger from inside
  // the journal's namespace (its socket is there).
  bool Send(const std::vector<std::string>& fields) {
    std::string entry;
    for (const auto& f : fields) {
      entry += f + "\n";
      if (f.rfind("MESSAGE=", 0) == 0) sent_.push_back(f.substr(8));
    }
    std::string file = dir_ + "/entry" + std::to_string(++entries_);
    std::ofstream(file) << entry;
    proc::Spec s;
    s.argv = {"/usr/bin/nsenter", "-t", std::to_string(server_.pid()), "-m", "/usr/bin/logger", "--journald=" + file};
    s.mergeStderr = true;
    s.timeout = std::chrono::seconds(30);
    return proc::Run(s).ok();
  }
  // journalctl's output of the journal's files with `args`.
  std::string Read(std::vector<std::string> args) const {
    proc::Spec s;
    s.argv = {"/usr/bin/journalctl", "--directory=" + files_, "--no-pager"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeout = std::chrono::seconds(30);
    return proc::Run(s).out;
  }
  // Until every message sent is in the files (beside journald's own).
  bool Written() {
    return waitFor([&] { return HoldsAll(Read({"-o", "cat"}), sent_); }, std::chrono::seconds(30));
  }
  // journald ended, its files as it left them.
  void Stop() { server_.end(); }

  std::string why;

 private:
  static constexpr const char* daemon = "/lib/systemd/systemd-journald";
  std::string dir_, files_;
  std::vector<std::string> sent_;
  int entries_ = 0;
  ChildProcess server_;
};

}  // namespace testing_support
