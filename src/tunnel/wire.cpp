#include "tunnel/wire.hpp"

#include "core/text/json.hpp"
#include "core/text/text.hpp"

namespace tunnel {

namespace {

void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

uint32_t getU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads exactly n bytes. An end of stream before the first byte of a frame
// is a clean end; anywhere else the frame was cut.
void readFull(Stream& s, char* buf, std::size_t n, Deadline d, bool atStart) {
  std::size_t have = 0;
  while (have < n) {
    std::size_t got = s.read(buf + have, n - have, d);
    if (got == 0) throw Error(Error::eof, atStart && have == 0 ? "EOF" : "unexpected EOF");
    have += got;
  }
}

void key(std::string& out, const char* name) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void str(std::string& out, const char* name, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  key(out, name);
  text::AppendJSONString(out, v, true);
}

std::optional<text::json> object(std::string_view line) {
  auto v = text::ParseJSON(text::ValidUTF8(line));
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// A member as a text: absent and null leave `out` alone; any other type
// makes the record invalid.
bool getString(const text::json& o, const char* name, std::string& out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool getU16(const text::json& o, const char* name, uint16_t& out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  auto v = it->get<uint64_t>();
  if (v > 0xFFFF) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

std::string EncodeFrame(char type, std::string_view payload) {
  if (payload.size() > MaxFrame) throw Error(Error::tooLarge, "frame too large");
  std::string out;
  out.reserve(FrameHeader + payload.size());
  out += type;
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

void WriteFrame(Stream& s, char type, std::string_view payload, Deadline d) { s.writeAll(EncodeFrame(type, payload), d); }

void WriteBuiltFrame(Stream& s, char type, char* frame, std::size_t payloadSize, Deadline d) {
  if (payloadSize > MaxFrame) throw Error(Error::tooLarge, "frame too large");
  frame[0] = type;
  uint32_t n = static_cast<uint32_t>(payloadSize);
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  s.writeAll(std::string_view(frame, FrameHeader + payloadSize), d);
}

void WriteFrames(Stream& s, char type, std::string_view payload, Deadline d) {
  if (payload.empty()) return;
  std::string out;
  out.reserve(payload.size() + FrameHeader * (payload.size() / MaxFrame + 1));
  while (!payload.empty()) {
    std::string_view piece = payload.substr(0, MaxFrame);
    payload.remove_prefix(piece.size());
    out += type;
    putU32(out, static_cast<uint32_t>(piece.size()));
    out.append(piece);
  }
  s.writeAll(out, d);
}

void ReadFrame(Stream& s, Frame& f, Deadline d) {
  unsigned char head[FrameHeader];
  readFull(s, reinterpret_cast<char*>(head), sizeof head, d, true);
  uint32_t n = getU32(head + 1);
  if (n > MaxFrame) throw Error(Error::tooLarge, "frame too large");
  f.type = static_cast<char>(head[0]);
  f.payload.resize(n);
  if (n > 0) readFull(s, f.payload.data(), n, d, false);
}

Frame ReadFrame(Stream& s, Deadline d) {
  Frame f;
  ReadFrame(s, f, d);
  return f;
}

std::string ReadLine(Stream& s, Deadline d) {
  std::string line;
  for (;;) {
    char ch;
    if (s.read(&ch, 1, d) == 0) throw Error(Error::eof, line.empty() ? "EOF" : "unexpected EOF");
    if (ch == '\n') return line;
    if (line.size() == MaxLine) throw Error(Error::lineTooLong, "handshake line too long");
    line += ch;
  }
}

void WriteLine(Stream& s, std::string_view line, Deadline d) {
  if (line.size() > MaxLine) throw Error(Error::lineTooLong, "handshake line too long");
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  s.writeAll(out, d);
}

std::string ExitPayload(int32_t code) {
  std::string out;
  putU32(out, static_cast<uint32_t>(code));
  return out;
}

uint32_t ParseExit(std::string_view p) {
  if (p.size() != 4) return 0xFFFFFFFF;
  return getU32(reinterpret_cast<const unsigned char*>(p.data()));
}

std::string ResizePayload(uint16_t cols, uint16_t rows) {
  return {static_cast<char>(cols >> 8), static_cast<char>(cols), static_cast<char>(rows >> 8),
          static_cast<char>(rows)};
}

bool ParseResize(std::string_view p, uint16_t& cols, uint16_t& rows) {
  if (p.size() != 4) return false;
  auto* b = reinterpret_cast<const unsigned char*>(p.data());
  cols = static_cast<uint16_t>((b[0] << 8) | b[1]);
  rows = static_cast<uint16_t>((b[2] << 8) | b[3]);
  return true;
}

std::string EncodeHello(const Hello& h) {
  std::string out = "{";
  str(out, "hello", h.hello, false);
  str(out, "token", h.token, false);
  str(out, "session", h.session, true);
  return out + "}";
}

std::string EncodeReply(const Reply& r) {
  std::string out = "{";
  key(out, "ok");
  out += r.ok ? "true" : "false";
  str(out, "server", r.server, true);
  str(out, "error", r.error, true);
  return out + "}";
}

std::string EncodeOpen(const Open& o) {
  std::string out = "{";
  str(out, "open", o.open, false);
  key(out, "cols");
  out += std::to_string(o.cols);
  key(out, "rows");
  out += std::to_string(o.rows);
  str(out, "term", o.term, false);
  str(out, "kind", o.kind, true);
  return out + "}";
}

std::optional<Hello> ParseHello(std::string_view line) {
  auto o = object(line);
  Hello h;
  if (!o || !getString(*o, "hello", h.hello) || !getString(*o, "token", h.token) ||
      !getString(*o, "session", h.session))
    return std::nullopt;
  return h;
}

std::optional<Reply> ParseReply(std::string_view line) {
  auto o = object(line);
  if (!o) return std::nullopt;
  Reply r;
  auto ok = o->find("ok");
  if (ok != o->end() && !ok->is_null()) {
    if (!ok->is_boolean()) return std::nullopt;
    r.ok = ok->get<bool>();
  }
  if (!getString(*o, "server", r.server) || !getString(*o, "error", r.error)) return std::nullopt;
  return r;
}

std::optional<Open> ParseOpen(std::string_view line) {
  auto o = object(line);
  Open r;
  if (!o || !getString(*o, "open", r.open) || !getU16(*o, "cols", r.cols) || !getU16(*o, "rows", r.rows) ||
      !getString(*o, "term", r.term) || !getString(*o, "kind", r.kind))
    return std::nullopt;
  return r;
}

}  // namespace tunnel
