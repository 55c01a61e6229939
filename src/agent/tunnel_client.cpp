#include "agent/tunnel_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <thread>

#include "core/net/dial.hpp"
#include "tunnel/dial.hpp"

namespace agent {

namespace {

using namespace std::chrono_literals;

// A network path that drops silently is noticed within about a minute:
// keep-alive probes on an idle line, and on the control connection
// unacknowledged data (the keep-alive lines) gives it up after
// TCP_USER_TIMEOUT. A session's connection waits for a client that stopped
// reading as long as the bastion keeps the session (whose window stays
// shut meanwhile), so it watches the idle line only; the bastion watches
// its own side of the path whole.
void watchPath(int fd, std::chrono::milliseconds within, bool session = false) {
  net::WatchPath(fd, within, !session);
  int on = 1;
  // Frames go out as they are written: a file transfer keeps small
  // requests and answers in flight that must not wait for an earlier ACK.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Writes the hello and reads the reply; false when the bastion did not
// accept it (or did not answer in time).
bool handshake(tunnel::Stream& s, const tunnel::Hello& hello, std::chrono::milliseconds limit, std::string& err) {
  const auto d = tunnel::after(limit);
  std::string line;
  try {
    tunnel::WriteLine(s, tunnel::EncodeHello(hello), d);
    line = tunnel::ReadLine(s, d);
  } catch (const tunnel::Error& e) {
    err = e.what();
    return false;
  }
  auto reply = tunnel::ParseReply(line);
  if (!reply || !reply->ok) {
    err = "the bastion refused this agent";
    return false;
  }
  return true;
}

}  // namespace

void Cancel::cancel() {
  // The hooks run under the lock, so `remove` returns only once a running
  // hook is done and its owner may free what the hook touches.
  std::lock_guard<std::mutex> l(mu_);
  if (done_) return;
  done_ = true;
  for (auto& h : hooks_) h.second();
  hooks_.clear();
  cv_.notify_all();
}

bool Cancel::cancelled() {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

bool Cancel::sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [this] { return done_; });
}

int Cancel::add(std::function<void()> hook) {
  std::unique_lock<std::mutex> l(mu_);
  if (done_) {
    l.unlock();
    hook();
    return -1;
  }
  hooks_.emplace_back(++next_, std::move(hook));
  return next_;
}

void Cancel::remove(int id) {
  std::lock_guard<std::mutex> l(mu_);
  hooks_.erase(std::remove_if(hooks_.begin(), hooks_.end(), [id](const auto& h) { return h.first == id; }),
               hooks_.end());
}

Tunnel::~Tunnel() { sessions_.joinAll(); }

int Tunnel::openSessions() { return static_cast<int>(sessions_.running()); }

void Tunnel::Run(Cancel& ctx) {
  auto delay = times.firstDelay;
  std::ostream& out = log ? *log : std::cerr;
  while (!ctx.cancelled()) {
    const auto start = tunnel::Clock::now();
    std::string err = control(ctx);
    if (!err.empty() && !ctx.cancelled()) out << "tunnel: " << err << "\n" << std::flush;
    auto pause = tunnel::Clock::now() - start > times.longRun ? times.firstDelay : delay;
    if (onPause) onPause(pause);
    if (ctx.sleep(pause)) break;
    delay = pause < times.longDelay ? pause * 2 : pause;
  }
  sessions_.joinAll();
}

void Tunnel::retarget(const std::string& addr) {
  std::lock_guard<std::mutex> l(addrMu_);
  newer_ = addr;
}

std::string Tunnel::dialAddress() {
  std::lock_guard<std::mutex> l(addrMu_);
  return newer_.empty() ? Addr : newer_;
}

std::string Tunnel::control(Cancel& ctx) {
  const std::string addr = dialAddress();
  std::unique_ptr<tunnel::Stream> s;
  try {
    s = tunnel::Dial(addr, Fingerprint, times.dial);
  } catch (const tunnel::Error& e) {
    return e.what();
  }
  watchPath(s->fd(), times.silentPath);
  tunnel::Stream& conn = *s;
  const int hook = ctx.add([&conn] { conn.close(); });

  std::string err;
  if (!handshake(conn, {"control", Token, ""}, times.reply, err)) {
    ctx.remove(hook);
    return err;
  }

  // The keep-alive lines; a line that cannot be written gives the
  // connection up, which ends the reader below.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread keepAlive;
  try {
    keepAlive = std::thread([&] {
      std::unique_lock<std::mutex> l(mu);
      while (!cv.wait_for(l, times.keepAlive, [&] { return stop; })) {
        l.unlock();
        try {
          tunnel::WriteLine(conn, tunnel::PingLine, tunnel::after(times.keepAlive));
        } catch (const tunnel::Error&) {
          conn.close();
          return;
        }
        l.lock();
      }
    });
  } catch (const std::system_error& e) {
    // A control connection without its keep-alive would be dropped: it is
    // tried again after the pause, as a lost one is.
    conn.close();
    ctx.remove(hook);
    return std::string("no thread for the keep-alive: ") + e.what();
  }

  for (;;) {
    std::string line;
    try {
      line = tunnel::ReadLine(conn, tunnel::Forever);
    } catch (const tunnel::Error& e) {
      err = e.what();
      break;
    }
    auto open = tunnel::ParseOpen(line);
    if (!open || open->open.empty()) continue;
    session(*open, addr, ctx);
  }
  conn.close();
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
  }
  cv.notify_all();
  keepAlive.join();
  ctx.remove(hook);
  return err;
}

void Tunnel::session(const tunnel::Open& open, const std::string& addr, Cancel& ctx) {
  if (openSessions() >= maxSessions) return;
  try {
    sessions_.start([this, open, addr, &ctx] { serve(open, addr, ctx); });
  } catch (const std::system_error&) {
    // No thread to be had: the request goes unanswered, as one over the cap.
  }
}

void Tunnel::serve(const tunnel::Open& open, const std::string& addr, Cancel& ctx) {
  std::unique_ptr<tunnel::Stream> s;
  try {
    s = tunnel::Dial(addr, Fingerprint, times.dial);
  } catch (const tunnel::Error&) {
    return;
  }
  // A session's connection carries the small frames (keys, SFTP requests
  // and answers) that most need to go out at once.
  watchPath(s->fd(), times.silentPath, true);
  tunnel::Stream& conn = *s;
  const int hook = ctx.add([&conn] { conn.close(); });
  struct Unhook {
    Cancel& ctx;
    int id;
    ~Unhook() { ctx.remove(id); }
  } unhook{ctx, hook};
  std::string err;
  if (!handshake(*s, {"session", Token, open.open}, times.reply, err)) return;
  // No limit on a frame's write: the output waits for a client that stopped
  // reading while the bastion keeps its session, and the session's end
  // (the bastion closing the connection, or a stop) ends the wait.
  tunnel::Conn out(*s, std::chrono::milliseconds::zero());
  SessionIO io{*s, out, failureReport(*s, out), times.hangUp};
  const ConsentFn consent = Consent ? Consent : ConsentFn(defaultConsent);
  if (open.kind == "sftp") sftp(io, consent, SFTPCmd ? SFTPCmd : SFTPCmdFn([] { return defaultSFTP(); }));
  else terminal(io, open, consent, ShellCmd ? ShellCmd : ShellCmdFn(defaultShell));
  s->close();
}

std::string tunnelAddress(const std::string& url, const std::string& port) {
  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return "";
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.rfind(':'));
  }
  if (host.empty()) return "";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::function<void(const text::json&)> tunnelStarter(const std::string& url, const std::string& token,
                                                     std::function<std::vector<std::string>()> capabilities) {
  // The last copy of the hook stops the tunnel and waits for it.
  struct State {
    std::mutex mu;
    bool running = false;
    Tunnel client;
    Cancel cancel;
    workers::Workers control;
    ~State() {
      cancel.cancel();
      control.joinAll();
    }
  };
  auto st = std::make_shared<State>();
  return [st, url, token, capabilities](const text::json& answer) {
    auto caps = capabilities();
    if (std::find(caps.begin(), caps.end(), "shell") == caps.end()) return;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_object()) return;
    auto list = results->find("agent");
    if (list == results->end() || !list->is_array() || list->empty() || !(*list)[0].is_object()) return;
    auto t = (*list)[0].find("tunnel");
    if (t == (*list)[0].end() || !t->is_object()) return;
    auto text = [&](const char* key) {
      auto it = t->find(key);
      return it != t->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string fingerprint = text("fingerprint"), port = text("port");
    if (fingerprint.empty() || port.empty()) return;
    std::lock_guard<std::mutex> l(st->mu);
    std::string addr = tunnelAddress(url, port);
    if (addr.empty()) return;
    if (st->running) {
      // Only the port may change; the pinned certificate stays the first
      // answer's.
      st->client.retarget(addr);
      return;
    }
    st->client.Addr = addr;
    st->client.Fingerprint = fingerprint;
    st->client.Token = token;
    // The thread holds no copy of the state: it ends with the last hook.
    State* raw = st.get();
    try {
      raw->control.start([raw] { raw->client.Run(raw->cancel); });
      st->running = true;
    } catch (const std::system_error&) {
      // The next answer tries again.
    }
  };
}

}  // namespace agent
