#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/session.hpp"
#include "agent/tls.hpp"
#include "core/proc/proc.hpp"
#include "support.hpp"
#include "test_shell.hpp"

using namespace std::chrono_literals;
using tunnel::Stream;

extern char** environ;

namespace {

// Started by `sftp -D` as its "server": relays standard input and output
// as frames over the Unix socket named in the variable, as the bastion
// relays an operator's SFTP client.
int runBridge(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 99;
  Stream s(fd);
  std::thread([&s] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      try {
        tunnel::WriteFrame(s, tunnel::FrameData, std::string_view(buf, static_cast<std::size_t>(n)), tunnel::Forever);
      } catch (const tunnel::Error&) {
        break;
      }
    }
    s.finish();
  }).detach();
  try {
    for (;;) {
      auto f = tunnel::ReadFrame(s, tunnel::Forever);
      if (f.type == tunnel::FrameData && ::write(1, f.payload.data(), f.payload.size()) < 0) return 98;
      if (f.type == tunnel::FrameExit) return static_cast<int>(tunnel::ParseExit(f.payload) & 0xFF);
    }
  } catch (const tunnel::Error&) {
    return 97;
  }
}

const bool bridged = [] {
  const char* path = std::getenv("TAVRION_TEST_SFTP_BRIDGE");
  if (path) ::_exit(runBridge(path));
  return false;
}();

// One session over a socket pair: the agent's side runs in a thread, the
// test plays the bastion on the other.
struct Session {
  std::unique_ptr<Stream> agentSide, bastion;
  std::unique_ptr<tunnel::Conn> out;
  std::unique_ptr<agent::SessionIO> io;
  std::thread work;
  std::string output;
  std::vector<tunnel::Frame> frames;

  Session() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    agentSide = std::make_unique<Stream>(sv[0]);
    bastion = std::make_unique<Stream>(sv[1]);
    out = std::make_unique<tunnel::Conn>(*agentSide);
    io = std::make_unique<agent::SessionIO>(
        agent::SessionIO{*agentSide, *out, agent::failureReport(*agentSide, *out)});
  }
  ~Session() {
    bastion->close();
    if (work.joinable()) work.join();
  }
  void terminal(const tunnel::Open& open, agent::ShellCmdFn shell, bool consent = true) {
    work = std::thread([this, open, shell, consent] {
      agent::terminal(*io, open, [consent] { return consent; }, shell);
    });
  }
  void send(char type, const std::string& payload) { tunnel::WriteFrame(*bastion, type, payload, tunnel::after(5s)); }
  // Reads frames until the output holds `want` (true) or the exit frame
  // came (false).
  bool waitFor(const std::string& want) {
    const auto d = tunnel::after(10s);
    while (output.find(want) == std::string::npos) {
      auto f = tunnel::ReadFrame(*bastion, d);
      frames.push_back(f);
      if (f.type == tunnel::FrameData) output += f.payload;
      if (f.type == tunnel::FrameExit) return false;
    }
    return true;
  }
  // The frames up to the exit frame; its payload.
  std::string exitPayload() {
    while (frames.empty() || frames.back().type != tunnel::FrameExit) waitFor("\x01never\x01");
    // As the bastion does once the session is over.
    bastion->close();
    work.join();
    return frames.back().payload;
  }
  std::string errorText() const {
    for (auto& f : frames)
      if (f.type == tunnel::FrameError) return f.payload;
    return "";
  }
};

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

}  // namespace

TEST(Terminal, OutputInputResizeAndExitStatus) {
  Session s;
  s.terminal({"id", 100, 30, "screen.linux", ""}, sh());
  s.send('D', "echo \"[$TERM]\"; stty size\n");
  ASSERT_TRUE(s.waitFor("30 100"));
  EXPECT_NE(s.output.find("[screen.linux]"), std::string::npos);
  // Unknown frames and a resize of the wrong length change nothing.
  s.send('Q', "stty size\n");
  s.send('R', bytes({0, 80, 0}));
  s.send('R', tunnel::ResizePayload(80, 24));
  s.send('D', "stty size; exit 3\n");
  ASSERT_TRUE(s.waitFor("24 80"));
  EXPECT_EQ(s.exitPayload(), bytes({0, 0, 0, 3}));
  for (auto& f : s.frames) EXPECT_LE(f.payload.size(), agent::relayChunk);
}

TEST(Terminal, ASignalEndsTheShell) {
  Session s;
  s.terminal({"id", 80, 24, "xterm", ""}, sh());
  s.send('D', "kill -9 $$\n");
  EXPECT_EQ(s.exitPayload(), bytes({255, 255, 255, 255}));
}

// A frame stream that breaks (the bastion gone in the middle of a frame, or
// a frame announced larger than the limit) hangs the shell up.
TEST(Terminal, ABrokenFrameStreamHangsTheShellUp) {
  for (bool oversize : {false, true}) {
    testing_support::TempDir dir;
    std::string mark = dir.file("hup");
    Session s;
    s.terminal({"id", 80, 24, "xterm", ""},
               sh({"-c", "trap 'echo hup > " + mark + "; exit 0' HUP; echo ready; while :; do sleep 1; done"}));
    ASSERT_TRUE(s.waitFor("ready"));
    if (oversize) {
      s.bastion->writeAll(bytes({'D', 0, 1, 0, 1}) + "ech", tunnel::after(5s));
      s.exitPayload();
    } else {
      s.bastion->writeAll(bytes({'D', 0, 0, 0, 9}) + "ech", tunnel::after(5s));
      s.bastion->close();
      s.work.join();
    }
    std::ifstream in(mark);
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "hup") << (oversize ? "oversize frame" : "closed mid-frame");
  }
}

// A program that ignores the hang-up, as `trap '' HUP` in a login script
// makes one: once the bastion's side is gone, the program has its grace to
// end, then its process group is killed, and the session ends with the
// status of a program a signal ended. The bastion only half-closes here,
// so that it still reads the exit frame.
TEST(Session, AProgramThatIgnoresTheHangUpIsKilled) {
  for (bool files : {false, true}) {
    testing_support::TempDir dir;
    const std::string pidFile = dir.file("pid");
    const std::vector<std::string> argv = {"/bin/sh", "-c",
                                           "echo $$ > " + pidFile + "; trap '' HUP; echo ready; exec sleep 600"};
    Session s;
    s.io->hangUpGrace = 300ms;
    if (files)
      s.work = std::thread([&] { agent::sftp(*s.io, [] { return true; }, [argv] { return argv; }); });
    else
      s.terminal({"id", 80, 24, "xterm", ""}, [argv](const std::string&) { return argv; });
    ASSERT_TRUE(s.waitFor("ready")) << (files ? "file transfer" : "terminal");
    s.bastion->finish();
    std::string exit;
    try {
      exit = s.exitPayload();
    } catch (const tunnel::Error& e) {
      // The session still holds: end the program so that the test does.
      std::ifstream in(pidFile);
      pid_t pid = 0;
      in >> pid;
      if (pid > 0) ::kill(-pid, SIGKILL);
      s.bastion->close();
      s.work.join();
      ADD_FAILURE() << (files ? "file transfer" : "terminal") << ": no exit frame: " << e.what();
      continue;
    }
    EXPECT_EQ(exit, bytes({255, 255, 255, 255})) << (files ? "file transfer" : "terminal");
  }
}

TEST(Terminal, Refusals) {
  {
    Session s;
    s.terminal({"id", 80, 24, "xterm", ""}, sh(), false);
    EXPECT_EQ(s.exitPayload(), bytes({0, 0, 0, 1}));
    EXPECT_EQ(s.errorText(), "The owner of this server has not allowed terminal sessions.");
  }
  {
    Session s;
    s.terminal({"id", 80, 24, "xterm", ""}, [](const std::string&) {
      return std::vector<std::string>{"/nonexistent/shell"};
    });
    EXPECT_EQ(s.exitPayload(), bytes({0, 0, 0, 1}));
    EXPECT_EQ(s.errorText().rfind("Cannot start the shell: ", 0), 0u) << s.errorText();
  }
}

TEST(Terminal, TypesPassedOn) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"xterm-256color", "xterm-256color"},
           {"screen.linux", "screen.linux"},
           {"a_b", "a_b"},
           {"x y", "xterm"},
           {"", "xterm"},
           {std::string(40, 'a'), std::string(40, 'a')},
           {std::string(41, 'a'), "xterm"},
           {"vt100;rm", "xterm"}})
    EXPECT_EQ(agent::acceptedTerm(in), want) << in;
}

TEST(Programs, SystemdRunLines) {
  EXPECT_EQ(agent::defaultShell("vt100"),
            (std::vector<std::string>{"systemd-run", "--quiet", "--wait", "--pty", "--collect", "--uid=tavrion", "-E",
                                      "TERM=vt100", "-p", "WorkingDirectory=~", "--", "/bin/bash", "-l"}));
  auto only = [](const std::string& path) {
    return [path](const std::string& p) { return p == path; };
  };
  EXPECT_EQ(agent::defaultSFTP(only("/usr/libexec/openssh/sftp-server")),
            (std::vector<std::string>{"systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--uid=tavrion", "-p",
                                      "WorkingDirectory=~", "--", "/usr/libexec/openssh/sftp-server"}));
  EXPECT_EQ(agent::defaultSFTP(only("/usr/lib/sftp-server")).back(), "/usr/lib/sftp-server");
  try {
    agent::defaultSFTP(only("/nowhere"));
    FAIL();
  } catch (const agent::Error& e) {
    EXPECT_STREQ(e.what(), "sftp-server is not installed (package openssh-sftp-server)");
  }
}

TEST(Sftp, RealClientThroughTheFramesToTheRealServer) {
  const std::string server = agent::sftpServers[0];
  if (::access(server.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << server;
  testing_support::TempDir dir;
  dir.write("a.txt", std::string(100000, 'q') + "end\n");
  std::string sock = dir.file("bridge.sock");
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);

  std::thread agentSide([&] {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    Stream s(c);
    tunnel::Conn out(s);
    agent::SessionIO io{s, out, agent::failureReport(s, out)};
    agent::sftp(io, [] { return true; }, [server] { return std::vector<std::string>{server}; });
  });

  dir.write("batch", "put " + dir.file("a.txt") + " " + dir.file("b.txt") + "\nget " + dir.file("b.txt") + " " +
                         dir.file("c.txt") + "\nls " + dir.path() + "\n");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  proc::Spec spec;
  spec.argv = {"/usr/bin/sftp", "-b", dir.file("batch"), "-D", self};
  spec.env = proc::Env({"TAVRION_TEST_SFTP_BRIDGE=" + sock, "PATH=/usr/bin:/bin"});
  spec.timeout = 20s;
  auto r = proc::Run(spec);
  agentSide.join();
  ::close(l);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::ifstream in(dir.file("c.txt"));
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), std::string(100000, 'q') + "end\n");
}

TEST(Sftp, Refusals) {
  for (bool consent : {false, true}) {
    Session s;
    s.work = std::thread([&] {
      agent::sftp(*s.io, [consent] { return consent; },
                  []() -> std::vector<std::string> { throw agent::Error("sftp-server is not installed (package openssh-sftp-server)"); });
    });
    EXPECT_EQ(s.exitPayload(), bytes({0, 0, 0, 1}));
    EXPECT_EQ(s.errorText(), consent ? "sftp-server is not installed (package openssh-sftp-server)"
                                     : "The owner of this server has not allowed file transfers.");
  }
}
