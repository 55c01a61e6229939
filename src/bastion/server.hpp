// The daemon's shared record: its settings, the broker backend, the tunnel
// hub, the live registry and the counters that all connections share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bastion/backend.hpp"
#include "bastion/live.hpp"
#include "bastion/perip.hpp"
#include "bastion/places.hpp"
#include "bastion/recorder.hpp"
#include "core/workers/workers.hpp"

struct ssh_session_struct;

namespace bastion {

class Hub;
class sshConn;

using Millis = std::chrono::milliseconds;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Backend* backend = nullptr;
  Hub* hub = nullptr;
  std::string HostKey;  // the OpenSSH private-key file's text
  std::string RecordDir;
  int64_t RecordLimit = 0;   // a recording's largest size; zero: 256 MiB
  // Zero means the default of the second column.
  Millis IdleTimeout{0};     // 30 min
  Millis ReauthEvery{0};     // 30 s
  Millis NoSessionGrace{0};  // 60 s
  int MaxConns = 0;          // 200
  // Timings of the front door that tests shorten.
  Millis AuthTimeout{0};     // 30 s for handshake and authentication
  Millis KeepAliveEvery{0};  // 30 s between keep-alive requests
  Millis KeepAliveWait{0};   // 60 s for the client's answer
  Millis OutputWait{0};      // 60 s for an ended session's queued output to reach its client
  Millis PokeEvery{0};       // 3 s between wake-ups of a client with a session channel open
  Millis PlaceWait{0};       // 5 s for an open to wait for a place being given back (places.hpp)
  // Makes the libssh session of each connection; empty: ssh_new (tests
  // make it fail).
  std::function<ssh_session_struct*()> NewSession;
  std::function<void(const std::string& address)> AuthFailed;
  std::function<void(const std::string& line)> Logf;

  LiveRegistry live;
  std::atomic<int64_t> conns{0};
  PerIPLimit sshLimit{20};
  PerIPLimit webLimit{20};

  // Session channels per operator over the whole daemon, at most 6.
  SessionPlaces places;
  bool acquireSession(const std::string& op) { return places.acquire(op); }
  void releaseSession(const std::string& op) { places.release(op); }
  int openSessions(const std::string& op) { return places.held(op); }

  // The SSH accept loop on a listening socket; returns when `stopFd`
  // becomes readable. Transient accept failures (no descriptors or memory
  // left, an aborted connection) are logged and waited out; any other
  // failure throws std::runtime_error. Either way it first ends every
  // connection it accepted and returns once none of their threads runs.
  void Serve(int listener, int stopFd);
  // Serves one accepted connection to its end (called in its own thread).
  void handle(int fd, const std::string& address);

  int64_t recordLimit() const { return RecordLimit > 0 ? RecordLimit : recordingLimit; }
  Millis idleTimeout() const { return IdleTimeout.count() ? IdleTimeout : Millis(30 * 60 * 1000); }
  Millis reauthEvery() const { return ReauthEvery.count() ? ReauthEvery : Millis(30000); }
  Millis noSessionGrace() const { return NoSessionGrace.count() ? NoSessionGrace : Millis(60000); }
  Millis authTimeout() const { return AuthTimeout.count() ? AuthTimeout : Millis(30000); }
  Millis keepAliveEvery() const { return KeepAliveEvery.count() ? KeepAliveEvery : Millis(30000); }
  Millis keepAliveWait() const { return KeepAliveWait.count() ? KeepAliveWait : Millis(60000); }
  Millis outputWait() const { return OutputWait.count() ? OutputWait : Millis(60000); }
  Millis pokeEvery() const { return PokeEvery.count() ? PokeEvery : Millis(3000); }
  Millis placeWait() const { return PlaceWait.count() ? PlaceWait : Millis(5000); }
  void log(const std::string& line) const {
    if (Logf) Logf(line);
  }

  // True once the daemon stops: the sessions it cuts off are its own
  // doing, not their clients'.
  bool stopping();

  // Connection threads still running; each joins its sessions' threads
  // before it ends.
  std::size_t threads() { return connThreads_.running(); }

  // The libssh listener object that hands each connection the host key.
  struct SshBind;

 private:
  // Ends every connection being served and waits for their threads.
  void stopConnections();
  // A connection served from now on; false once the daemon stops.
  bool enlist(sshConn* c);
  void delist(sshConn* c);

  std::unique_ptr<SshBind> bind_;
  std::mutex bindMu_;
  std::mutex liveMu_;
  std::set<sshConn*> live_;
  bool stopping_ = false;
  // Last, so that its threads are joined before anything else goes.
  workers::Workers connThreads_;
  friend class sshConn;
};

// Host part of a socket's peer address (IPv6 without brackets).
std::string peerHost(int fd);

// The fixed patterns of the front door and the session engines.
bool loginShapeOK(const std::string& login);
bool codeOK(const std::string& code);

}  // namespace bastion
