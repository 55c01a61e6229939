// `bastion serve`: the daemon's start in its fixed order, then the accept
// loops until a stop request.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "bastion/backend.hpp"
#include "bastion/server.hpp"

namespace bastion {

// A failure of the start or of serving, with the key of the command's
// error ("hostkey_failed", "tunnel_cert_failed", "listen_failed",
// "accept_failed").
struct DaemonError : std::runtime_error {
  DaemonError(std::string k, const std::string& msg) : std::runtime_error(msg), key(std::move(k)) {}
  std::string key;
};

struct DaemonOptions {
  int sshPort = 22;
  int tunnelPort = 2305;
  std::string webSocket;
  std::string webSocketGroup = "www-data";
  std::string listen;
  std::string bastionDir;     // keys, certificate, port files
  std::string recordDir;      // recordings
  std::string authLog;        // the failed-authentication log
  std::shared_ptr<Backend> backend;
  std::function<void()> sweep;  // closes the sessions of an earlier run
  // Timings that tests shorten; zero keeps the defaults.
  Millis idleTimeout{0}, reauthEvery{0}, noSessionGrace{0}, authTimeout{0}, keepAliveEvery{0}, keepAliveWait{0};
  int stopFd = -1;  // readable once the daemon must stop
  // Serves the web socket's listener until `stopFd` is readable; the web
  // side lives apart so that the one-shot commands never load it.
  std::function<void(Server& srv, int listener, int stopFd)> serveWeb;
};

// Runs the daemon to its end. Throws DaemonError.
void RunDaemon(const DaemonOptions& o);

// The listening address of a port: "[addr]:port" for an address with a
// colon, "addr:port" otherwise, ":port" for every local address.
std::string listenAddress(const std::string& listen, int port);
// A listening TCP socket on that address. Throws DaemonError listen_failed.
int listenTCP(const std::string& listen, int port);
// The web socket: the file at `path` replaced, given to `group`, mode 0660.
int listenWebSocket(const std::string& path, const std::string& group);

// Raises the soft limit on open descriptors to the hard limit: a thousand
// tunnels and two hundred SSH connections need more than 1,024.
void raiseFileLimit();

// One line per failed authentication: local time, the address,
// "auth_failed". Writes nothing when the log cannot be opened.
class AuthLog {
 public:
  explicit AuthLog(const std::string& path);
  ~AuthLog();
  void Failed(const std::string& address);

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// The time as RFC 3339 to the second with the local zone's offset ("Z"
// for UTC).
std::string localRFC3339(std::time_t t);

}  // namespace bastion
