// The tunnel client: the agent dials out to the bastion (it never accepts a
// connection), keeps one control connection open and dials one more
// connection for every session the bastion asks for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "agent/session.hpp"
#include "core/text/json.hpp"
#include "core/workers/workers.hpp"
#include "tunnel/wire.hpp"

namespace agent {

inline constexpr int maxSessions = 5;

// Cancels a run; hooks registered while it runs are called once on cancel
// (under its lock: a hook must not call back into it).
class Cancel {
 public:
  void cancel();
  bool cancelled();
  // Sleeps for `d`; true when cancelled meanwhile.
  bool sleep(std::chrono::milliseconds d);
  // Runs `hook` on cancel (at once when already cancelled); the id removes it.
  int add(std::function<void()> hook);
  void remove(int id);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int next_ = 0;
  std::vector<std::pair<int, std::function<void()>>> hooks_;
};

// The waits of the client; tests shorten them.
struct TunnelTimes {
  std::chrono::milliseconds dial{10000};       // connect and TLS handshake
  std::chrono::milliseconds reply{10000};      // the answer to a hello
  std::chrono::milliseconds keepAlive{30000};  // between keep-alive lines
  std::chrono::milliseconds firstDelay{2000};  // the pause after a failure
  std::chrono::milliseconds longDelay{10000};  // the pause stops doubling here
  std::chrono::milliseconds longRun{60000};    // a connection that lasted this long resets the pause
  std::chrono::milliseconds silentPath{60000};  // a path that drops everything is given up within it
  std::chrono::milliseconds hangUp = defaultHangUpGrace;  // a hung-up session's program, before it is killed
};

struct Tunnel {
  std::string Addr;  // host:port, [v6]:port; the first dial's
  std::string Fingerprint;
  std::string Token;
  ShellCmdFn ShellCmd;  // empty: defaultShell
  SFTPCmdFn SFTPCmd;    // empty: defaultSFTP
  ConsentFn Consent;    // empty: defaultConsent
  TunnelTimes times;
  std::ostream* log = nullptr;  // "tunnel: ..." lines; null: standard error
  // Called with each pause of the back-off before it is waited (tests).
  std::function<void(std::chrono::milliseconds)> onPause;

  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  // Waits for the sessions still running.
  ~Tunnel();

  // Reconnects until cancelled. A cancel also closes the sessions'
  // connections; Run returns only once none of them runs.
  void Run(Cancel& ctx);
  // One control connection from dial to loss: the error that ended it.
  std::string control(Cancel& ctx);
  // Serves one open request in a thread of its own (at most maxSessions at
  // once; beyond that the request is dropped without an answer), over a
  // connection to `addr`, where its control connection is.
  void session(const tunnel::Open& open, const std::string& addr, Cancel& ctx);

  int openSessions();

  // The address of the bastion's tunnel as the newest report answer gives
  // it: every later dial goes there. A port that was wrong (the bastion's
  // port file spoilt by a start that failed) is mended at the next report,
  // without a restart of the agent.
  void retarget(const std::string& addr);
  // Where the next control connection dials.
  std::string dialAddress();

 private:
  void serve(const tunnel::Open& open, const std::string& addr, Cancel& ctx);

  std::mutex addrMu_;
  std::string newer_;  // under addrMu_; empty: Addr

  // Only the control loop starts sessions, so the count it checks cannot
  // grow between the check and the start.
  workers::Workers sessions_;
};

// The tunnel address for the configured panel address and the tunnel port:
// the panel's host name, ":" and the port (the host in brackets when it is
// an IPv6 address). Empty when the address has no host.
std::string tunnelAddress(const std::string& url, const std::string& port);

// Builds the hook of the report loop: from the first report answer that
// names a tunnel (and while "shell" is among the capabilities), one Tunnel
// runs until the last copy of the hook is gone; that copy cancels it and
// waits for its control loop and sessions. Later answers change only the
// port that the next dial goes to (see Tunnel::retarget).
std::function<void(const text::json&)> tunnelStarter(const std::string& url, const std::string& token,
                                                     std::function<std::vector<std::string>()> capabilities);

}  // namespace agent
