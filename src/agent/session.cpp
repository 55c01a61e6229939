#include "agent/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include "agent/tls.hpp"
#include "core/proc/child.hpp"
#include "core/workers/workers.hpp"

namespace agent {

namespace {

using namespace std::chrono_literals;

// How long the bastion gets to close its side after the exit frame before
// the connection is cut.
constexpr auto finishLimit = 2s;
// How long the bastion gets to close its side after a failure report.
constexpr auto failDrain = 2s;
// The size asked for the pipes to and from an SFTP server.
constexpr int sftpPipe = 1 << 18;
// How long a terminal's output may still drain once its program ended.
constexpr auto drainLimit = 500ms;

std::string sysText(int err) { return std::strerror(err); }

// Fired once, seen by every pump waiting in poll(): the session is ending.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() { ::close(fd_); }
  void fire() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A one-time event.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return set_; });
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits until `fd` is ready for `events` or the session ends; false for
// the end.
bool ready(int fd, short events, const Wake& wake) {
  pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return false;
    return true;
  }
}

// Some bytes of a non-blocking descriptor: their count, or 0 at its end, an
// error or the session's end.
std::size_t readSome(int fd, char* buf, std::size_t n, const Wake& wake) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
    if (!ready(fd, POLLIN, wake)) return 0;
  }
}

bool writeAll(int fd, std::string_view data, const Wake& wake) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put > 0) {
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (!ready(fd, POLLOUT, wake)) return false;
  }
  return true;
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sends what the descriptor gives as data frames until its end, a failed
// frame or the session's end.
void pumpOut(int fd, tunnel::Conn& out, const Wake& wake) {
  // Read behind room for the frame's header: the frame goes out as read.
  char buf[tunnel::FrameHeader + relayChunk];
  for (;;) {
    std::size_t n = readSome(fd, buf + tunnel::FrameHeader, relayChunk, wake);
    if (n == 0) return;
    try {
      out.WriteBuiltFrame(tunnel::FrameData, buf, n);
    } catch (const tunnel::Error&) {
      return;
    }
  }
}

// Writes the bytes of the bastion's data frames into `fd` until a write
// fails or the session ends; when the bastion is gone, `gone` runs. Resize
// frames go to `resize` when there is one.
void pumpIn(tunnel::Stream& conn, int fd, const Wake& wake, const std::function<void()>& gone,
            const std::function<void(uint16_t cols, uint16_t rows)>& resize = nullptr) {
  for (;;) {
    tunnel::Frame f;
    try {
      f = tunnel::ReadFrame(conn, tunnel::Forever);
    } catch (const tunnel::Error&) {
      gone();
      return;
    }
    if (f.type == tunnel::FrameData) {
      if (!writeAll(fd, f.payload, wake)) return;
    } else if (f.type == tunnel::FrameResize && resize) {
      uint16_t cols, rows;
      if (tunnel::ParseResize(f.payload, cols, rows)) resize(cols, rows);
    }
  }
}

// After the hang-up: a program that has not ended within `grace` (one that
// ignores the hang-up, or goes on without its terminal or input) is killed
// with its process group, so that the session ends and the agent's stop,
// which waits for every session, is never held by it. True when it was.
bool killUnlessEnded(proc::Child& child, Event& ended, std::chrono::milliseconds grace) {
  if (ended.waitFor(grace)) return false;
  return child.signal(SIGKILL);
}

// The end of a session: the exit frame, then the connection is half-closed
// and the input pump gets a moment to see the bastion close its side.
void finish(SessionIO& io, int status, Event& inputDone) {
  try {
    io.out.WriteFrame(tunnel::FrameExit, tunnel::ExitPayload(status));
  } catch (const tunnel::Error&) {
  }
  io.conn.finish();
  inputDone.waitFor(finishLimit);
  io.conn.close();
}

}  // namespace

std::function<void(const std::string&)> failureReport(tunnel::Stream& s, tunnel::Conn& out) {
  return [&s, &out](const std::string& msg) {
    try {
      out.WriteFrame(tunnel::FrameError, msg.substr(0, tunnel::MaxFrame));
      out.WriteFrame(tunnel::FrameExit, tunnel::ExitPayload(1));
    } catch (const tunnel::Error&) {
      return;
    }
    s.finish();
    // Whatever the bastion still sends is read and dropped until it closes.
    const auto d = tunnel::after(failDrain);
    try {
      for (;;) tunnel::ReadFrame(s, d);
    } catch (const tunnel::Error&) {
    }
  };
}

std::string acceptedTerm(const std::string& term) {
  if (term.empty() || term.size() > 40) return "xterm";
  for (char ch : term) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == '-';
    if (!ok) return "xterm";
  }
  return term;
}

bool defaultConsent() { return ::access("/etc/tavrion-agent/allow-shell", F_OK) == 0; }

std::vector<std::string> defaultShell(const std::string& term) {
  return {"systemd-run", "--quiet", "--wait", "--pty", "--collect", "--uid=tavrion", "-E", "TERM=" + term,
          "-p",          "WorkingDirectory=~", "--", "/bin/bash", "-l"};
}

std::vector<std::string> defaultSFTP(const std::function<bool(const std::string&)>& exists) {
  for (const char* path : sftpServers) {
    bool there = exists ? exists(path) : ::access(path, F_OK) == 0;
    if (there)
      return {"systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--uid=tavrion", "-p", "WorkingDirectory=~",
              "--",          path};
  }
  throw Error("sftp-server is not installed (package openssh-sftp-server)");
}

PTY OpenPTY() {
  PTY p;
  p.primary = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.primary < 0) throw Error("open /dev/ptmx: " + sysText(errno));
  int unlock = 0;
  unsigned int n = 0;
  if (::ioctl(p.primary, TIOCSPTLCK, &unlock) != 0 || ::ioctl(p.primary, TIOCGPTN, &n) != 0) {
    int err = errno;
    ::close(p.primary);
    throw Error("ioctl: " + sysText(err));
  }
  p.name = "/dev/pts/" + std::to_string(n);
  p.secondary = ::open(p.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.secondary < 0) {
    int err = errno;
    ::close(p.primary);
    throw Error("open " + p.name + ": " + sysText(err));
  }
  return p;
}

void SetWinsize(int fd, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(fd, TIOCSWINSZ, &ws);
}

void terminal(SessionIO& io, const tunnel::Open& open, const ConsentFn& consent, const ShellCmdFn& shell) {
  if (!consent()) {
    io.fail("The owner of this server has not allowed terminal sessions.");
    return;
  }
  // The session's threads before the shell: one the system has no threads
  // for fails alone, and the agent's other sessions go on.
  struct Pumps {
    workers::Standby waiter, output, input;
  };
  std::unique_ptr<Pumps> pumps;
  try {
    pumps = std::make_unique<Pumps>();
  } catch (const std::system_error& e) {
    io.fail(std::string("Cannot start the shell: no threads for it: ") + e.what());
    return;
  }
  const std::string term = acceptedTerm(open.term);
  PTY pty;
  try {
    pty = OpenPTY();
  } catch (const Error& e) {
    io.fail(std::string("Cannot open a terminal on the server: ") + e.what());
    return;
  }
  SetWinsize(pty.primary, open.cols, open.rows);
  std::unique_ptr<proc::Child> child;
  try {
    proc::ChildSpec spec;
    spec.argv = shell(term);
    spec.tty = pty.name;
    child = proc::Child::Start(spec);
  } catch (const std::exception& e) {
    ::close(pty.secondary);
    io.fail(std::string("Cannot start the shell: ") + e.what());
    ::close(pty.primary);
    return;
  }
  ::close(pty.secondary);
  nonBlocking(pty.primary);

  Wake wake;
  Event outputDone, inputDone;
  int status = 1;
  Event statusReady;
  // The primary side is closed once, and only after the output pump has let
  // go of it, so its number is never read after it went to another file.
  std::mutex primaryMu;
  int primary = pty.primary;
  auto dropPrimary = [&] {
    std::lock_guard<std::mutex> l(primaryMu);
    if (primary >= 0) ::close(primary);
    primary = -1;
  };
  auto closePrimary = [&] {
    wake.fire();
    outputDone.wait();
    dropPrimary();
  };
  workers::StopUnlessDone atEnd{[&] {
    wake.fire();
    io.conn.close();
    child->signal(SIGKILL);
    pumps->input.join();
    pumps->output.join();
    pumps->waiter.join();
    dropPrimary();
  }};

  pumps->waiter.run([&] {
    status = child->wait();
    statusReady.set();
  });
  pumps->output.run([&] {
    pumpOut(pty.primary, io.out, wake);
    outputDone.set();
  });
  pumps->input.run([&] {
    bool hungUp = false;
    pumpIn(
        io.conn, pty.primary, wake,
        [&] {
          // The bastion is gone (or the session ended): hang the terminal up.
          closePrimary();
          hungUp = child->signal(SIGHUP);
        },
        [&](uint16_t cols, uint16_t rows) { SetWinsize(pty.primary, cols, rows); });
    if (hungUp) killUnlessEnded(*child, statusReady, io.hangUpGrace);
    inputDone.set();
  });

  statusReady.wait();
  outputDone.waitFor(drainLimit);
  finish(io, status, inputDone);
  atEnd.done = true;
  // The pumps let go of the primary side before it is closed.
  wake.fire();
  pumps->input.join();
  pumps->output.join();
  closePrimary();
  pumps->waiter.join();
}

void sftp(SessionIO& io, const ConsentFn& consent, const SFTPCmdFn& cmd) {
  if (!consent()) {
    io.fail("The owner of this server has not allowed file transfers.");
    return;
  }
  struct Pumps {
    workers::Standby output, input;
  };
  std::unique_ptr<Pumps> pumps;
  try {
    pumps = std::make_unique<Pumps>();
  } catch (const std::system_error& e) {
    io.fail(std::string("Cannot start the SFTP server: no threads for it: ") + e.what());
    return;
  }
  proc::ChildSpec spec;
  try {
    spec.argv = cmd();
  } catch (const std::exception& e) {
    io.fail(e.what());
    return;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    io.fail("pipe: " + sysText(errno));
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    io.fail("pipe: " + sysText(errno));
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Room for several whole requests and answers: a 64 KiB pipe holds less
  // than one answer of a 64 KiB read, and every transfer would go through
  // it in a wake-up of each side per piece. The system may refuse (a
  // user's pipe allowance): the default size still works.
  for (int fd : {in[1], out[0]}) (void)::fcntl(fd, F_SETPIPE_SZ, sftpPipe);
  spec.in = in[0];
  spec.out = out[1];
  std::unique_ptr<proc::Child> child;
  try {
    child = proc::Child::Start(spec);
  } catch (const std::exception& e) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    io.fail(std::string("Cannot start the SFTP server: ") + e.what());
    return;
  }
  ::close(in[0]);
  ::close(out[1]);
  nonBlocking(in[1]);
  nonBlocking(out[0]);

  Wake wake;
  Event outputDone, inputDone, ended;
  workers::StopUnlessDone atEnd{[&] {
    wake.fire();
    io.conn.close();
    child->signal(SIGKILL);
    ended.set();
    pumps->output.join();
    pumps->input.join();
    ::close(out[0]);
  }};
  pumps->output.run([&] {
    pumpOut(out[0], io.out, wake);
    outputDone.set();
  });
  // The input pump alone uses the program's standard input and closes it.
  pumps->input.run([&] {
    bool hungUp = false;
    pumpIn(io.conn, in[1], wake, [&] { hungUp = child->signal(SIGHUP); });
    ::close(in[1]);
    // A program killed may leave its output to one that outlived it (a
    // process of another group): the output pump lets go of it.
    if (hungUp && killUnlessEnded(*child, ended, io.hangUpGrace)) wake.fire();
    inputDone.set();
  });

  outputDone.wait();
  int status = child->wait();
  ended.set();
  finish(io, status, inputDone);
  atEnd.done = true;
  wake.fire();
  pumps->output.join();
  pumps->input.join();
  ::close(out[0]);
}

}  // namespace agent
