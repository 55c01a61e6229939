#include "bastion/sftp_client.hpp"

#include <algorithm>
#include <utility>

namespace bastion::sftp {

namespace {

enum : uint8_t {
  fxpInit = 1,
  fxpVersion = 2,
  fxpOpen = 3,
  fxpClose = 4,
  fxpRead = 5,
  fxpWrite = 6,
  fxpLstat = 7,
  fxpFstat = 8,
  fxpOpendir = 11,
  fxpReaddir = 12,
  fxpRemove = 13,
  fxpMkdir = 14,
  fxpRmdir = 15,
  fxpRealpath = 16,
  fxpRename = 18,
  fxpFsetstat = 10,
  fxpExtended = 200,
  fxpStatus = 101,
  fxpHandle = 102,
  fxpData = 103,
  fxpName = 104,
  fxpAttrs = 105,
};

enum : uint32_t { openRead = 0x1, openWrite = 0x2, openCreat = 0x8, openTrunc = 0x10, openExcl = 0x20 };

[[noreturn]] void malformed(const char* what) {
  throw Error(Error::protocol, 0, std::string("malformed SFTP reply: ") + what);
}

// Reads fields from one packet; every field is checked against what is left.
struct In {
  std::string_view b;
  std::size_t pos = 0;
  uint8_t u8() {
    if (b.size() - pos < 1) malformed("cut short");
    return uint8_t(b[pos++]);
  }
  uint32_t u32() {
    if (b.size() - pos < 4) malformed("cut short");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(b[pos++]);
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() {
    uint32_t n = u32();
    if (b.size() - pos < n) malformed("string longer than its packet");
    std::string s(b.substr(pos, n));
    pos += n;
    return s;
  }
  bool atEnd() const { return pos == b.size(); }
  Attrs attrs() {
    Attrs a;
    a.flags = u32();
    if (a.flags & 0x1) a.size = u64();
    if (a.flags & 0x2) {
      a.uid = u32();
      a.gid = u32();
    }
    if (a.flags & 0x4) a.perm = u32();
    if (a.flags & 0x8) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (a.flags & 0x80000000u) {
      uint32_t n = u32();
      // Each extension is at least two empty strings: a count the packet
      // cannot hold is refused before any loop runs.
      if ((b.size() - pos) / 8 < n) malformed("extension count");
      for (uint32_t i = 0; i < n; ++i) {
        str();
        str();
      }
    }
    return a;
  }
};

void put32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s += char((v >> sh) & 0xFF);
}
void put64(std::string& s, uint64_t v) {
  put32(s, uint32_t(v >> 32));
  put32(s, uint32_t(v));
}
void putStr(std::string& s, std::string_view v) {
  put32(s, uint32_t(v.size()));
  s.append(v);
}

std::string statusText(uint32_t code, const std::string& msg) {
  if (!msg.empty()) return msg;
  return "SFTP status " + std::to_string(code);
}

}  // namespace

Reply ParseReply(std::string_view packet) {
  In in{packet};
  Reply r;
  r.type = in.u8();
  if (r.type == fxpVersion) {
    r.id = in.u32();  // the version
    while (!in.atEnd()) {
      std::string name = in.str();
      r.extensions.emplace_back(std::move(name), in.str());
    }
    return r;
  }
  r.id = in.u32();
  switch (r.type) {
    case fxpStatus:
      r.code = in.u32();
      // Early version 3 servers end the packet after the code.
      if (!in.atEnd()) {
        r.message = in.str();
        in.str();
      }
      break;
    case fxpHandle:
      r.handle = in.str();
      if (r.handle.size() > 256) malformed("handle too long");
      break;
    case fxpData:
      r.data = in.str();
      break;
    case fxpName: {
      uint32_t n = in.u32();
      // An entry takes at least 12 bytes (two empty strings and the flags).
      if ((packet.size() - in.pos) / 12 < n) malformed("name count");
      r.names.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        Entry e;
        e.name = in.str();
        in.str();  // the long form, for people
        e.attrs = in.attrs();
        r.names.push_back(std::move(e));
      }
      break;
    }
    case fxpAttrs:
      r.attrs = in.attrs();
      break;
    default:
      malformed("unknown type");
  }
  if (!in.atEnd()) malformed("bytes after the reply");
  return r;
}

Client::Client(Conn& conn) : conn_(conn) {
  std::string p;
  put32(p, 5);
  p += char(fxpInit);
  put32(p, 3);
  try {
    conn_.Write(p);
  } catch (const std::exception& e) {
    breakWith(Error(Error::connection, 0, e.what()));
  }
  Reply r = readPacket();
  if (r.type != fxpVersion) breakWith(Error(Error::protocol, 0, "the server did not answer the version exchange"));
  if (r.id != 3) breakWith(Error(Error::protocol, 0, "the server does not speak SFTP version 3"));
  extensions_ = std::move(r.extensions);
}

bool Client::Offers(std::string_view name, std::string_view version) const {
  for (const auto& [n, v] : extensions_)
    if (n == name && v == version) return true;
  return false;
}

void Client::breakWith(const Error& e) {
  broken_ = true;
  throw e;
}

void Client::check() {
  if (broken_) throw Error(Error::connection, 0, "the SFTP connection is broken");
}

uint32_t Client::queue(uint8_t type, std::string_view body, std::string_view tail) {
  check();
  uint32_t id = nextId_++;
  put32(out_, uint32_t(5 + body.size() + tail.size()));
  out_ += char(type);
  put32(out_, id);
  out_.append(body);
  out_.append(tail);
  return id;
}

void Client::flush() {
  if (out_.empty()) return;
  check();
  try {
    conn_.Write(out_);
  } catch (const std::exception& e) {
    out_.clear();
    breakWith(Error(Error::connection, 0, e.what()));
  }
  out_.clear();
}

uint32_t Client::send(uint8_t type, std::string_view body) {
  uint32_t id = queue(type, body);
  flush();
  return id;
}

void Client::readFull(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k;
    try {
      k = conn_.Read(buf + got, n - got);
    } catch (const std::exception& e) {
      breakWith(Error(Error::connection, 0, e.what()));
    }
    if (k == 0) breakWith(Error(Error::connection, 0, "the SFTP stream ended"));
    got += k;
  }
}

Reply Client::readPacket() {
  // Nothing asked for may sit unsent while the answer is waited for.
  flush();
  check();
  char h[4];
  readFull(h, 4);
  uint32_t len = (uint32_t(uint8_t(h[0])) << 24) | (uint32_t(uint8_t(h[1])) << 16) |
                 (uint32_t(uint8_t(h[2])) << 8) | uint32_t(uint8_t(h[3]));
  if (len == 0 || len > MaxPacket) breakWith(Error(Error::protocol, 0, "SFTP packet of a size out of range"));
  // A data reply whose length adds up goes straight into its place: the
  // bulk of a download is copied once here, not again by the parser.
  constexpr std::size_t dataHead = 9;  // type, id, the data's length
  std::string body(std::min<std::size_t>(len, dataHead), '\0');
  readFull(body.data(), body.size());
  if (len > dataHead && uint8_t(body[0]) == fxpData) {
    In in{body};
    in.u8();
    uint32_t id = in.u32();
    if (in.u32() == len - dataHead) {
      Reply r;
      r.type = fxpData;
      r.id = id;
      // Into the storage of an answer already handed out: no allocation
      // and no clearing when it held one of the same size.
      r.data = std::move(spare_);
      r.data.resize(len - dataHead);
      readFull(r.data.data(), r.data.size());
      return r;
    }
  }
  const std::size_t head = body.size();
  body.resize(len);
  readFull(body.data() + head, len - head);
  try {
    return ParseReply(body);
  } catch (const Error& e) {
    breakWith(e);
  }
}

Reply Client::await(uint32_t id) {
  for (auto it = early_.begin(); it != early_.end(); ++it)
    if (it->id == id) {
      Reply r = std::move(*it);
      early_.erase(it);
      return r;
    }
  for (;;) {
    Reply r = readPacket();
    if (r.type == fxpVersion) breakWith(Error(Error::protocol, 0, "a second version reply"));
    if (r.id == id) return r;
    // Only requests in flight may be answered, and only the pipelined ones
    // (reads and writes) out of turn; anything else is a server that lost
    // track, and the stream can no longer be trusted. What is held stays
    // within a window of reads.
    bool pipelined = (r.type == fxpStatus && r.message.size() <= 4096) ||
                     (r.type == fxpData && r.data.size() <= ChunkSize);
    if (r.id >= nextId_ || !pipelined || early_.size() >= InFlight)
      breakWith(Error(Error::protocol, 0, "a reply to no request"));
    early_.push_back(std::move(r));
  }
}

Reply Client::call(uint8_t type, std::string_view body) { return await(send(type, body)); }

namespace {
[[noreturn]] void failStatus(const Reply& r) { throw Error(Error::status, r.code, statusText(r.code, r.message)); }
}  // namespace

void Client::expectOk(uint8_t type, std::string_view body) {
  Reply r = call(type, body);
  if (r.type != fxpStatus) breakWith(Error(Error::protocol, 0, "unexpected reply type"));
  if (r.code != ok) failStatus(r);
}

std::string Client::handleOf(Reply r) {
  if (r.type == fxpStatus) failStatus(r);
  if (r.type != fxpHandle) breakWith(Error(Error::protocol, 0, "unexpected reply type"));
  return r.handle;
}

Attrs Client::attrsOf(Reply r) {
  if (r.type == fxpStatus) failStatus(r);
  if (r.type != fxpAttrs) breakWith(Error(Error::protocol, 0, "unexpected reply type"));
  return r.attrs;
}

std::string Client::RealPath(const std::string& path) {
  std::string b;
  putStr(b, path);
  Reply r = call(fxpRealpath, b);
  if (r.type == fxpStatus) failStatus(r);
  if (r.type != fxpName || r.names.size() != 1) breakWith(Error(Error::protocol, 0, "unexpected reply to realpath"));
  return r.names[0].name;
}

std::vector<Entry> Client::ReadDir(const std::string& path) {
  std::string b;
  putStr(b, path);
  std::string h = handleOf(call(fxpOpendir, b));
  std::string hb;
  putStr(hb, h);
  std::vector<Entry> out;
  try {
    for (;;) {
      Reply r = call(fxpReaddir, hb);
      if (r.type == fxpStatus) {
        if (r.code == eof) break;
        failStatus(r);
      }
      if (r.type != fxpName) breakWith(Error(Error::protocol, 0, "unexpected reply to readdir"));
      for (auto& e : r.names)
        if (e.name != "." && e.name != "..") out.push_back(std::move(e));
    }
  } catch (...) {
    if (!broken_) try {
        CloseHandle(h);
      } catch (const Error&) {
      }
    throw;
  }
  CloseHandle(h);
  return out;
}

Attrs Client::LStat(const std::string& path) {
  std::string b;
  putStr(b, path);
  return attrsOf(call(fxpLstat, b));
}

std::string Client::OpenRead(const std::string& path) {
  std::string b;
  putStr(b, path);
  put32(b, openRead);
  put32(b, 0);
  return handleOf(call(fxpOpen, b));
}

std::string Client::OpenWrite(const std::string& path, bool overwrite, uint32_t perm) {
  std::string b;
  putStr(b, path);
  put32(b, openWrite | openCreat | (overwrite ? openTrunc : openExcl));
  put32(b, 0x4);  // permissions
  put32(b, perm);
  return handleOf(call(fxpOpen, b));
}

void Client::FSetStat(const std::string& handle, const Attrs& a) {
  std::string b;
  putStr(b, handle);
  // OpenSSH's server sets the permissions before the owner.
  put32(b, (a.flags & 0x2) | 0x4);
  if (a.flags & 0x2) {
    put32(b, a.uid);
    put32(b, a.gid);
  }
  put32(b, a.perm & 07777);
  expectOk(fxpFsetstat, b);
}


Attrs Client::FStat(const std::string& handle) {
  std::string b;
  putStr(b, handle);
  return attrsOf(call(fxpFstat, b));
}

void Client::CloseHandle(const std::string& handle) {
  std::string b;
  putStr(b, handle);
  expectOk(fxpClose, b);
}

void Client::Mkdir(const std::string& path) {
  std::string b;
  putStr(b, path);
  put32(b, 0);
  expectOk(fxpMkdir, b);
}

void Client::Rename(const std::string& from, const std::string& to) {
  std::string b;
  putStr(b, from);
  putStr(b, to);
  expectOk(fxpRename, b);
}

void Client::PosixRename(const std::string& from, const std::string& to) {
  std::string b;
  putStr(b, "posix-rename@openssh.com");
  putStr(b, from);
  putStr(b, to);
  expectOk(fxpExtended, b);
}

void Client::Remove(const std::string& path) {
  std::string b;
  putStr(b, path);
  expectOk(fxpRemove, b);
}

void Client::Rmdir(const std::string& path) {
  std::string b;
  putStr(b, path);
  expectOk(fxpRmdir, b);
}

void Client::Close() {
  broken_ = true;
  conn_.Close();
}

// Reader --------------------------------------------------------------------

Client::Reader::~Reader() { drain(); }

void Client::Reader::drain() noexcept {
  // Answers still owed are read and dropped, so the next request of the
  // session does not meet them.
  try {
    while (!q_.empty()) {
      c_.await(q_.front().id);
      q_.pop_front();
    }
  } catch (const Error&) {
  }
  q_.clear();
}

void Client::Reader::fill() {
  // Requests go out a batch at a time, in one write: a request for every
  // answer would cost each hop of the tunnel a wake-up per chunk.
  if (!q_.empty() && q_.size() + Batch > InFlight) return;
  while (!ended_ && q_.size() < InFlight && next_ < limit_) {
    uint32_t len = uint32_t(std::min<uint64_t>(ChunkSize, limit_ - next_));
    q_.push_back(ask(next_, len));
    next_ += len;
  }
  c_.flush();
}

Client::Reader::Pending Client::Reader::ask(uint64_t off, uint32_t len) {
  std::string b;
  putStr(b, handle_);
  put64(b, off);
  put32(b, len);
  return Pending{c_.queue(fxpRead, b), off, len};
}

bool Client::Reader::next() {
  // The spent answer's storage goes back for the next one.
  c_.spare_ = std::move(buf_);
  buf_.clear();
  pos_ = 0;
  fill();
  if (q_.empty()) return false;
  Pending& p = q_.front();
  Reply r = c_.await(p.id);
  if (r.type == fxpStatus) {
    if (r.code != eof) {
      q_.pop_front();
      drain();
      failStatus(r);
    }
    // The file ended before the size taken at opening.
    q_.pop_front();
    ended_ = true;
    drain();
    return false;
  }
  if (r.type != fxpData || r.data.size() > p.len) c_.breakWith(Error(Error::protocol, 0, "unexpected reply to read"));
  if (r.data.empty()) c_.breakWith(Error(Error::protocol, 0, "an empty read"));
  buf_ = std::move(r.data);
  if (buf_.size() < p.len) {
    // A short read: the rest of this piece is asked for again, ahead of
    // the pieces already in flight, so the bytes keep their order.
    uint64_t off = p.off + buf_.size();
    uint32_t len = p.len - uint32_t(buf_.size());
    q_.pop_front();
    q_.push_front(ask(off, len));
  } else {
    q_.pop_front();
  }
  return true;
}

std::size_t Client::Reader::Read(char* out, std::size_t n) {
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  // As many answers as fill the caller's buffer: its writer then moves
  // large pieces. A failure after some bytes comes with the next call.
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == buf_.size()) {
      try {
        if (!next()) break;
      } catch (const Error&) {
        if (done == 0) throw;
        failed_ = std::current_exception();
        break;
      }
    }
    std::size_t k = std::min(n - done, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, k, out + done);
    pos_ += k;
    done += k;
  }
  return done;
}

// Writer --------------------------------------------------------------------

Client::Writer::~Writer() {
  try {
    while (!q_.empty()) {
      c_.await(q_.front());
      q_.pop_front();
    }
  } catch (const Error&) {
  }
}

void Client::Writer::waitOne() {
  uint32_t id = q_.front();
  q_.pop_front();
  Reply r = c_.await(id);
  if (r.type != fxpStatus) c_.breakWith(Error(Error::protocol, 0, "unexpected reply to write"));
  if (r.code != ok) failStatus(r);
}

void Client::Writer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, ChunkSize);
    bytes.remove_prefix(piece.size());
    // A full window waits for a batch of answers, so that the writes after
    // them go out together.
    if (q_.size() >= InFlight)
      while (q_.size() + Batch > InFlight) waitOne();
    std::string head;
    putStr(head, handle_);
    put64(head, off_);
    put32(head, uint32_t(piece.size()));
    q_.push_back(c_.queue(fxpWrite, head, piece));
    off_ += piece.size();
  }
  c_.flush();
}

void Client::Writer::Finish() {
  while (!q_.empty()) waitOne();
}

}  // namespace bastion::sftp
