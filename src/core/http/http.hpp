// The little of HTTP/1.1 the programs speak themselves, where no web
// library is on the road: the agent's reports to the panel, the stand-in
// front, the test peers. One request per connection, an answer that closes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/stream.hpp"

namespace http {

// A request head: the request line and the header lines.
struct Head {
  std::string method;
  std::string path;  // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

enum class HeadState { incomplete, complete, bad, tooLarge };

// A header name as heads and answers hold it: ASCII letters in lower case.
std::string lowerName(std::string_view s);

// Looks at the bytes of a request received so far. On `complete`, `h` holds
// the head and `bodyStart` the offset of the first byte after it. A head
// longer than `maxHead` bytes (its blank line included) is tooLarge; folded
// lines, control characters in values and names that are not tokens are bad.
HeadState parseHead(std::string_view buf, Head& h, std::size_t& bodyStart, std::size_t maxHead);

// Reads from `s` until the head is complete, appending to `buf` (which may
// hold bytes already read). Anything but `complete` is returned as the state;
// a stream that ends first is `incomplete`. Throws net::Error (timeout at
// `d`) as the stream does.
HeadState readHead(net::Stream& s, std::string& buf, Head& h, std::size_t& bodyStart, std::size_t maxHead,
                   net::Deadline d);

// A whole answer with Connection: close. `extra` is more header lines, each
// ending in CRLF.
std::string response(int status, std::string_view contentType, std::string_view body, std::string_view extra = "");

std::string_view reasonPhrase(int status);

// Writes a whole answer and ends the connection so that it arrives: the
// sending half is closed after it (a TLS close alert, then a half-close)
// and what the peer still sends is read and dropped for a moment (at most
// `drain` bytes, until `d`) before the close. A close with unread input
// would reset the connection, and the peer's kernel would throw away the
// answer it had not read yet. False when the answer could not be written.
bool answerAndClose(net::Stream& s, std::string_view answer, net::Deadline d, std::size_t drain = 1 << 16);

// The sending half ends and the input drains as above, without an answer.
void closeDraining(net::Stream& s, net::Deadline d, std::size_t drain = 1 << 16);

// An answer read from a stream: the status and at most `maxBody` bytes of
// the body (by Content-Length, chunked, or to the end of the stream).
// Interim answers (1xx but 101) are skipped. An error while reading the body
// only ends it: a cut body is what arrived, and `cut` says why it stopped
// short of its own end (a body stopped at `maxBody` is not cut): the
// stream's failure, or an Error of kind eof made here when the stream ended
// before the length or the last chunk ("the answer ended before its
// length", "a chunked answer ended early") or a chunk's size line is not
// one ("malformed chunked encoding").
struct Answer {
  int status = 0;
  std::string body;
  std::optional<net::Error> cut;
};

// Throws net::Error from the stream before the head is complete, and
// AnswerError for a head that is not HTTP ("malformed HTTP answer", with
// ": header too long" past `maxHead`) or a stream that ends before the head
// is complete ("the server closed the connection without an answer" when
// not one byte came, else "malformed HTTP answer"); `kind` tells them apart.
struct AnswerError : std::runtime_error {
  enum Kind { malformed, tooLong, closed };
  AnswerError(Kind k, const std::string& what) : std::runtime_error(what), kind(k) {}
  Kind kind;
};
Answer readAnswer(net::Stream& s, net::Deadline d, std::size_t maxBody, std::size_t maxHead = 64 * 1024);

}  // namespace http
