// What travels on a tunnel connection: the handshake lines (one JSON object
// and a line feed each) and, on a session connection after its handshake,
// typed frames: one type byte, the payload length as 4 bytes big-endian, the
// payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/stream.hpp"

namespace tunnel {

inline constexpr std::size_t MaxFrame = 65536;  // largest payload
inline constexpr std::size_t MaxLine = 4095;    // largest line before its line feed
inline constexpr std::size_t FrameHeader = 5;

inline constexpr char FrameData = 'D';    // bytes, both ways
inline constexpr char FrameResize = 'R';  // columns, rows: bastion to agent
inline constexpr char FrameError = 'E';   // why a session failed: agent to bastion
inline constexpr char FrameExit = 'X';    // exit status, the last frame: agent to bastion

struct Frame {
  char type = 0;
  std::string payload;
};

// Header and payload in one buffer. Throws Error "frame too large" past
// MaxFrame.
std::string EncodeFrame(char type, std::string_view payload);

// One frame, written with one write under the stream's lock, so frames of
// several threads never interleave; nothing is written when the payload is
// too large.
void WriteFrame(Stream& s, char type, std::string_view payload, Deadline d);

// A frame built in place: `frame` holds FrameHeader bytes of room and then
// `payloadSize` bytes of payload. The header is filled in and the whole goes
// out in one write, with no copy of the payload.
void WriteBuiltFrame(Stream& s, char type, char* frame, std::size_t payloadSize, Deadline d);

// Frames of up to MaxFrame carrying `payload` in order, all in one write
// (none for an empty payload), so that the TLS records under them come out
// full rather than one short record per frame.
void WriteFrames(Stream& s, char type, std::string_view payload, Deadline d);

// Exactly one frame. A header announcing more than MaxFrame fails with
// "frame too large" before any payload is read; a stream that ends at a
// frame's start gives Error eof "EOF", inside a frame "unexpected EOF".
Frame ReadFrame(Stream& s, Deadline d);
// The same into `f`, whose payload keeps its storage: a stream of frames
// of one size reads without an allocation per frame.
void ReadFrame(Stream& s, Frame& f, Deadline d);

// A framed session stream: frames written under the stream's lock, each
// write held to `writeLimit` (zero: no limit; the stream's close, from any
// thread, still ends a waiting write).
class Conn {
 public:
  explicit Conn(Stream& s, std::chrono::milliseconds writeLimit = std::chrono::seconds(60))
      : s_(s), limit_(writeLimit) {}
  void WriteFrame(char type, std::string_view payload) { tunnel::WriteFrame(s_, type, payload, deadline()); }
  void WriteBuiltFrame(char type, char* frame, std::size_t payloadSize) {
    tunnel::WriteBuiltFrame(s_, type, frame, payloadSize, deadline());
  }
  void WriteFrames(char type, std::string_view payload) { tunnel::WriteFrames(s_, type, payload, deadline()); }
  Frame ReadFrame(Deadline d = Forever) { return tunnel::ReadFrame(s_, d); }
  void ReadFrame(Frame& f, Deadline d = Forever) { tunnel::ReadFrame(s_, f, d); }
  void Close() { s_.close(); }
  Stream& stream() { return s_; }

 private:
  Deadline deadline() const { return limit_.count() > 0 ? after(limit_) : Forever; }
  Stream& s_;
  std::chrono::milliseconds limit_;
};

// One handshake line without its line feed, read a byte at a time so that
// nothing after the line feed is taken (frames follow on the same stream).
// 4096 bytes without a line feed fail with "handshake line too long"; an end
// of stream before the line feed is Error eof.
std::string ReadLine(Stream& s, Deadline d);

// The line and a line feed in one write. A line longer than MaxLine is
// refused ("handshake line too long"), nothing written: the peer could not
// read it.
void WriteLine(Stream& s, std::string_view line, Deadline d);

// The 4-byte payload of an exit frame: the status as a 32-bit number,
// big-endian; -1 (0xFFFFFFFF) when a signal ended the program.
std::string ExitPayload(int32_t code);
// The status of an exit frame; a payload that is not 4 bytes reads as
// 0xFFFFFFFF.
uint32_t ParseExit(std::string_view payload);

std::string ResizePayload(uint16_t cols, uint16_t rows);
// Columns and rows of a resize frame; false unless the payload is 4 bytes.
bool ParseResize(std::string_view payload, uint16_t& cols, uint16_t& rows);

// The first line of every agent connection.
struct Hello {
  std::string hello;    // "control" or "session"
  std::string token;    // always written
  std::string session;  // omitted when empty
};

// The bastion's answer to a Hello.
struct Reply {
  bool ok = false;
  std::string server;  // omitted when empty
  std::string error;   // omitted when empty: "unauthorized", "no such session"
};

// A request for a session, on the control connection.
struct Open {
  std::string open;  // the session id
  uint16_t cols = 0, rows = 0;
  std::string term;
  std::string kind;  // omitted when empty; "sftp" for a file transfer
};

inline constexpr std::string_view PingLine = R"({"ping":1})";

// Compact JSON, keys in the order above.
std::string EncodeHello(const Hello& h);
std::string EncodeReply(const Reply& r);
std::string EncodeOpen(const Open& o);

// nullopt unless the line is a JSON object whose known keys have the right
// types (null counts as absent; other keys are ignored). `cols` and `rows`
// must be whole numbers from 0 to 65535: a larger one is refused, never cut.
std::optional<Hello> ParseHello(std::string_view line);
std::optional<Reply> ParseReply(std::string_view line);
std::optional<Open> ParseOpen(std::string_view line);

}  // namespace tunnel
