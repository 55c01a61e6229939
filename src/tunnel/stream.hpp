// The tunnel's connections are the core's streams: one owner of the SSL
// object, deadlines on every wait, an idempotent close.
#pragma once

#include "core/net/stream.hpp"

namespace tunnel {

using net::after;
using net::Clock;
using net::Deadline;
using net::Error;
using net::Forever;
using net::sslErrorText;
using net::Stream;

}  // namespace tunnel
