// A small SFTP version 3 client for the web file manager. It speaks to the
// managed server's sftp-server over a byte stream of our own (the tunnel's
// data frames), so it reads what a customer's device sends: every length in
// a reply is checked against the bytes that came, and a reply that does not
// add up breaks the client for good rather than being guessed at.
//
// One caller at a time (the file session's lock); transfers keep several
// requests in flight so that a long tunnel does not cost one round trip per
// chunk.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bastion::sftp {

// The stream under the client. Read answers 0 at the end of the stream;
// both throw on failure.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
};

// Status codes of version 3.
enum Status : uint32_t {
  ok = 0,
  eof = 1,
  noSuchFile = 2,
  permissionDenied = 3,
  failure = 4,
  badMessage = 5,
  noConnection = 6,
  connectionLost = 7,
  opUnsupported = 8,
};

// A failed request. `status` is a status the server answered; `protocol`
// a reply that broke the rules; `connection` the stream failed or ended.
struct Error : std::runtime_error {
  enum Kind { status, protocol, connection };
  Error(Kind k, uint32_t c, const std::string& what) : std::runtime_error(what), kind(k), code(c) {}
  Kind kind;
  uint32_t code;  // the server's status code (kind status)
};

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t perm = 0;
  uint32_t atime = 0, mtime = 0;
  bool hasSize() const { return flags & 0x1; }
  bool hasPerm() const { return flags & 0x4; }
  bool isDir() const { return hasPerm() && (perm & 0170000) == 0040000; }
  bool isLink() const { return hasPerm() && (perm & 0170000) == 0120000; }
};

struct Entry {
  std::string name;
  Attrs attrs;
};

// One reply packet (type, id, then its body), parsed.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t code = 0;        // STATUS
  std::string message;      // STATUS
  std::string handle;       // HANDLE
  std::string data;         // DATA
  std::vector<Entry> names; // NAME
  Attrs attrs;              // ATTRS
  std::vector<std::pair<std::string, std::string>> extensions;  // VERSION: name and data
};

inline constexpr std::size_t MaxPacket = 1 << 20;

// Parses one packet without its length prefix. Throws Error protocol for an
// unknown type, a field cut short or bytes left over.
Reply ParseReply(std::string_view packet);

class Client {
 public:
  // Runs the version exchange; throws Error when the server does not answer
  // version 3.
  explicit Client(Conn& conn);

  std::string RealPath(const std::string& path);
  // The whole directory without "." and "..".
  std::vector<Entry> ReadDir(const std::string& path);
  Attrs LStat(const std::string& path);

  std::string OpenRead(const std::string& path);
  // Creates the file with the permissions `perm`; `overwrite` truncates an
  // existing one, otherwise the open fails when it exists.
  std::string OpenWrite(const std::string& path, bool overwrite, uint32_t perm = 0644);
  Attrs FStat(const std::string& handle);
  // Sets the permissions of an open file, and its owner and group where
  // `a` has them (the server may refuse those and keep the permissions).
  void FSetStat(const std::string& handle, const Attrs& a);
  void CloseHandle(const std::string& handle);

  void Mkdir(const std::string& path);
  // Version 3's rename, which a server may refuse when `to` exists (OpenSSH's
  // does).
  void Rename(const std::string& from, const std::string& to);
  // Puts `from` in the place of `to` in one step, whether `to` exists or not
  // ("posix-rename@openssh.com"; only where the server offers it).
  void PosixRename(const std::string& from, const std::string& to);
  // The server named the extension, of that version, in its version reply.
  bool Offers(std::string_view name, std::string_view version) const;
  void Remove(const std::string& path);
  void Rmdir(const std::string& path);

  // Reads an open file from offset 0, never past `limit` bytes, with reads
  // in flight ahead of the caller.
  class Reader {
   public:
    Reader(Client& c, std::string handle, uint64_t limit) : c_(c), handle_(std::move(handle)), limit_(limit) {}
    ~Reader();
    // Up to n bytes in file order, fewer only at the end; 0 at the end of
    // the file or the limit.
    std::size_t Read(char* buf, std::size_t n);

   private:
    struct Pending {
      uint32_t id;
      uint64_t off;
      uint32_t len;
    };
    void fill();
    // Queues a read of [off, off+len), sent with the next flush.
    Pending ask(uint64_t off, uint32_t len);
    // The next answer into buf_; false at the end.
    bool next();
    void drain() noexcept;
    Client& c_;
    std::string handle_;
    uint64_t limit_;
    uint64_t next_ = 0;  // offset of the next request
    bool ended_ = false;
    std::deque<Pending> q_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::exception_ptr failed_;  // held back behind bytes already handed out
  };

  // Writes an open file from offset 0 with writes in flight; Finish waits
  // for every answer and throws the first failure.
  class Writer {
   public:
    Writer(Client& c, std::string handle) : c_(c), handle_(std::move(handle)) {}
    ~Writer();
    void Write(std::string_view bytes);
    void Finish();

   private:
    void waitOne();
    Client& c_;
    std::string handle_;
    uint64_t off_ = 0;
    std::deque<uint32_t> q_;
  };

  // The stream failed or the server broke the protocol: every later request
  // fails at once.
  bool broken() const { return broken_; }
  void Close();

  // A read's answer (13 bytes of SFTP header and the data) in its tunnel
  // frame (5 bytes) is 64 KiB exactly, four whole TLS records, and stays
  // within the 64 KiB that every OpenSSH sftp-server serves in one read.
  static constexpr uint32_t ChunkSize = 65536 - 13 - 5;
  // 4 MiB ahead of the caller: each hop of the tunnel (browser, bastion,
  // agent, server) takes its turn without the others waiting on it.
  static constexpr std::size_t InFlight = 64;
  // Requests of a transfer go out this many at a time.
  static constexpr std::size_t Batch = 16;

 private:
  friend class Reader;
  friend class Writer;
  // A request added to those not yet written; its id. `tail` follows
  // `body` (a write's data, without a copy of its own).
  uint32_t queue(uint8_t type, std::string_view body, std::string_view tail = {});
  // Writes what was queued in one write.
  void flush();
  uint32_t send(uint8_t type, std::string_view body);
  void readFull(char* buf, std::size_t n);
  // Writes what was queued, then reads one packet.
  Reply readPacket();
  // The reply to `id`; replies to other requests in flight are kept.
  Reply await(uint32_t id);
  Reply call(uint8_t type, std::string_view body);
  void expectOk(uint8_t type, std::string_view body);
  std::string handleOf(Reply r);
  Attrs attrsOf(Reply r);
  void check();
  [[noreturn]] void breakWith(const Error& e);

  Conn& conn_;
  std::vector<std::pair<std::string, std::string>> extensions_;
  uint32_t nextId_ = 1;
  bool broken_ = false;
  std::vector<Reply> early_;  // replies that came before they were awaited
  std::string out_;           // requests queued, not yet written
  std::string spare_;         // storage for the next data answer
};

}  // namespace bastion::sftp
