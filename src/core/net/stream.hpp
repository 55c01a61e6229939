// The byte stream under every connection the programs hold themselves (the
// tunnel on both ends, the agent's reports to the panel, the stand-in
// front, the test peers).
//
// One `Stream` is a connected socket, plain or with TLS (an OpenSSL `SSL*`),
// that any number of threads may write to and exactly one thread reads:
//
// - The socket is non-blocking. One mutex guards the `SSL*` (OpenSSL may not
//   be used from two threads at once); it is held for one OpenSSL call at a
//   time, never while a thread waits for the socket.
// - A read tries a non-blocking SSL_read under that lock (which also hands
//   out what OpenSSL already holds, SSL_pending), and when it wants more
//   waits in poll() without the lock, then tries again.
// - A write holds the writers' lock for the whole buffer, so a frame written
//   by one thread is never cut by another's, and waits for room in poll()
//   without the TLS lock: a reader of the same stream keeps its own deadline
//   while a writer waits for a peer that takes nothing. A write that fails
//   half-way closes the stream: nothing may follow a cut frame.
// - Every wait has a deadline (`Forever` only where a close wakes the waiter).
// - `finish()` half-closes after the last frame; `close()` is idempotent and may be called from any thread: it shuts the
//   socket down, which wakes a reader or writer waiting in poll(). The
//   descriptor itself is closed once, by the destructor, so a descriptor
//   number reused by another connection is never touched.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/io/io.hpp"

namespace net {

using io::after;
using io::Clock;
using io::Deadline;
using io::Forever;

// A failure on a connection. `kind` lets callers tell a peer that ended the
// stream from a broken one; the text is what gets logged.
// `ssl` is OpenSSL's packed code of a TLS failure (0 for any other), for
// callers that show OpenSSL's own full error text.
struct Error : std::runtime_error {
  enum Kind { eof, closed, timeout, tooLarge, lineTooLong, refused, io };
  Error(Kind k, const std::string& what, unsigned long sslCode = 0)
      : std::runtime_error(what), kind(k), ssl(sslCode) {}
  Kind kind;
  unsigned long ssl;
};

class Stream {
 public:
  // Takes the connected socket (and the SSL object over it, whose handshake
  // `handshake` completes); both are released by the destructor alone.
  explicit Stream(int fd, SSL* ssl = nullptr);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the TLS handshake (client or server, as the SSL object was set up)
  // to its end before `d`. Throws Error.
  void handshake(Deadline d);

  // Up to n bytes; 0 when the peer ended the stream. Throws Error (closed
  // once `close` was called, timeout at the deadline).
  std::size_t read(char* buf, std::size_t n, Deadline d);
  // All of `data` in one hold of the writers' lock. Throws Error; the
  // stream is closed after a failed write.
  void writeAll(std::string_view data, Deadline d);

  void close() noexcept;
  bool closed() const { return closed_.load(); }
  // Ends the sending half after the last write (a TLS close alert, then a
  // half-close) while reads go on: the reader drains what the peer still
  // sends until it closes too, so the peer never gets a reset that could
  // throw away the last frame before it was read.
  void finish() noexcept;

  // The socket, for options (keep-alive) and peer addresses; never close it.
  int fd() const { return fd_; }
  // The peer's first certificate, or null (TLS only).
  X509* peerCertificate() const;
  // The TLS object, for settings before the handshake (null for a plain
  // stream); the stream alone uses it afterwards.
  SSL* ssl() const { return ssl_; }

 private:
  // Waits for `events` on the socket until `d`; false when the deadline
  // passed first.
  bool wait(short events, Deadline d) const;
  [[noreturn]] void fail(int sslError, const char* what);

  const int fd_;
  SSL* const ssl_;
  std::mutex wmu_;  // the writers': one buffer at a time, taken before mu_
  std::mutex mu_;   // the SSL object's
  std::atomic<bool> closed_{false};
  bool fatal_ = false;     // OpenSSL failed: no close alert may be sent (under mu_)
  bool finished_ = false;  // the close alert went out (under mu_)
};

// The server's side: the TLS handshake on an accepted socket before `d`,
// with a server context. The stream owns the socket from the call on,
// whatever the outcome. Throws Error.
std::unique_ptr<Stream> AcceptTLS(SSL_CTX* ctx, int fd, Deadline d);

struct ContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// A client's context: TLS 1.2 or later, and the server's certificate
// checked against the system's trusted authorities, or those of the PEM
// file `caFile` alone when given. Throws Error ("tls: trusted authorities:
// ..." when they cannot be loaded).
Context ClientContext(const std::string& caFile = "");

// The client's side over a connected socket: the server's name sent (SNI,
// for a host name; an address literal is never sent as one) and its
// certificate checked to be for `host` (a name or an address), then the
// handshake before `d`. The stream owns the socket from the call on,
// whatever the outcome. Throws Error.
std::unique_ptr<Stream> ConnectTLS(SSL_CTX* ctx, int fd, const std::string& host, Deadline d);

// The text of the newest OpenSSL error of this thread, or `fallback`.
std::string sslErrorText(const std::string& fallback);

}  // namespace net
