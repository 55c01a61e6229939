// The privileged broker: one Unix socket per web application, one request
// per connection, the checked command run as a child and its output relayed.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/stop.hpp"

namespace broker {

struct App {
  std::string Name;  // also the socket's name
  std::string User;  // owns the socket; the only peer accepted on it
};

// In the order the sockets are created.
extern const std::array<App, 4> Apps;

struct Account {
  uid_t uid;
  gid_t gid;
};

struct RoleScope {
  std::string role;
  std::string scope;
};

using Clock = std::chrono::steady_clock;

// Runs one command: the argument list, its standard input, and the moment
// it must be over; gives what it printed.
using RunFunc = std::function<std::string(const std::vector<std::string>& args, const std::string& input,
                                          Clock::time_point deadline)>;

// Reads of a request cap: more than this is refused.
inline constexpr std::size_t maxRequest = 262144;
// Output of a child kept for the answer.
inline constexpr std::size_t maxOutput = 134217728;

struct Config {
  std::string Dir = "/run/tavrion";
  RunFunc Run;
  // The peer's user id of a connection; -1 when it cannot be told.
  std::function<long(int fd)> PeerUID;
  // An application's Unix user; nullopt when it does not exist.
  std::function<std::optional<Account>(const std::string& user)> Lookup;
  // Role and tag scope of an enabled operator of the administrators' space.
  std::function<std::optional<RoleScope>(const std::string& name)> Role;
  // Called after each answered request with its checked arguments.
  std::function<void(const std::vector<std::string>& args)> AfterRequest;
  std::chrono::milliseconds Timeout{0};  // of one run; 0: 30 minutes
  std::chrono::milliseconds ReadTimeout{15000};
  // Where passing troubles of the sockets are told (out of descriptors, a
  // socket that failed for good); none when empty.
  std::function<void(const std::string& line)> Log;
};

// Opens the sockets and serves until `stop` is requested, then waits for the
// requests in flight. Throws std::runtime_error when a socket cannot be set
// up (sockets opened before are closed).
void Serve(const Stop& stop, Config cfg);

// The peer's user id from the kernel's credentials of a Unix socket; -1 for
// anything else.
long PeerUIDFromSocket(int fd);

// The system's user database.
std::optional<Account> LookupUser(const std::string& name);

// How long a run past its time limit is given between SIGTERM and SIGKILL:
// a command takes SIGTERM at the end of the step it is in (or undoes it)
// and answers with its failure, which is relayed.
inline constexpr std::chrono::milliseconds killGrace{5000};

// Runs `executable` with a fixed environment, standard error discarded, at
// most `maxOutput` bytes of output kept (the rest is read and dropped). At
// the deadline the child gets SIGTERM, and `grace` later its whole process
// group SIGKILL.
RunFunc ExecRun(std::string executable, std::chrono::milliseconds grace = killGrace);

}  // namespace broker
