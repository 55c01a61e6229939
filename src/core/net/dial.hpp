#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/io/io.hpp"

namespace net {

struct DialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using io::Deadline;
using io::Forever;

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

// Connects over TCP to "host:port" with one address family (AF_INET or
// AF_INET6), trying each resolved address until the deadline (Forever: the
// system's own limits). Returns the
// connected descriptor (close-on-exec, blocking).
int DialTCP(std::string_view address, int family, Deadline deadline);

// A connected socket whose path may drop everything without a word (a cut
// route, a peer gone without FIN) fails within about `within`: keep-alive
// probes on an idle line from half of it on, and, when `boundUnacknowledged`,
// data left unacknowledged for all of it gives the connection up. That
// bound also gives up a connection whose peer keeps its window shut (a
// reader that stopped) for as long: a sender that must wait for such a
// peer watches the idle line only.
void WatchPath(int fd, std::chrono::milliseconds within, bool boundUnacknowledged = true);

// The updater's dialer: IPv6 first, within 3 seconds (or the caller's
// deadline when sooner); on any failure IPv4 under the caller's deadline
// alone. The IPv6 error is dropped.
int dialPreferIPv6(std::string_view address, Deadline deadline = Forever);

}  // namespace net
