// Reading and writing plain descriptors against a deadline: the one copy of
// the loops every program needs (a short write, EINTR, a peer that went
// away, a deadline that passed), so none of them hand-rolls its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace io {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// No deadline: only a close by another thread (or the peer) ends the wait.
inline constexpr Deadline Forever = Deadline::max();

inline Deadline after(std::chrono::milliseconds d) { return Clock::now() + d; }

// The time left until `d` for poll(): whole milliseconds rounded up (a wait
// never spins on a deadline less than a millisecond away), 0 once it
// passed, -1 for Forever.
int pollTimeout(Deadline d);

// Whole milliseconds left until `d`, 0 once it passed.
long msUntil(Deadline d);

// Waits for `events` on `fd` until `d`, EINTR included. True when the
// descriptor is ready (or in error: the next call reports it), false when
// the deadline passed first.
bool waitFor(int fd, short events, Deadline d);

// What became of a read or a write.
enum class Status {
  ok,        // all written; read to the end of the stream
  timeout,   // the deadline passed first
  gone,      // the peer went away (EPIPE, ECONNRESET)
  tooLarge,  // a read went past its limit
  failed,    // another error; errno tells
};

// Writes all of `data` before `d`. A socket is written without blocking and
// never raises SIGPIPE, whatever its mode; another descriptor in blocking
// mode blocks in write(2) itself.
Status writeAll(int fd, std::string_view data, Deadline d);

// Reads what is there, waiting for it until `d`: the count of bytes, 0 at
// the end of the stream, -1 with errno set (ETIMEDOUT at the deadline).
long readSome(int fd, char* buf, std::size_t n, Deadline d);

// Reads to the end of the stream, appending to `into`: tooLarge as soon as
// `into` grew past `limit` bytes (what was read stays in it).
Status readUpTo(int fd, std::string& into, std::size_t limit, Deadline d);

// Closes a connection whose input was not read to its end. The sending half
// is shut first and what the peer still sends is read and dropped, up to
// `limit` bytes or until `d`, so the close reaches the peer as the end of
// the answer and not as a reset that throws away what it had not read yet.
void closeDraining(int fd, std::size_t limit, Deadline d);

}  // namespace io
