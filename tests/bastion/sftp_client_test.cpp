// The SFTP client and the file manager's rules against the real sftp-server,
// joined to the client through a socket pair.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bastion/files_rules.hpp"
#include "bastion/frame_conn.hpp"
#include "bastion/sftp_client.hpp"
#include "sftp_server.hpp"
#include "sftp_wire.hpp"
#include "tunnel/wire.hpp"


namespace {

int codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return sftpFail(e).status;
  }
  return 200;
}

}  // namespace

TEST(CleanPath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/tmp//a/./b/../c/", "/tmp/a/c"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"/a/b/..", "/a"},
      {"/a/...", "/a/..."},
      {"/é/ü", "/é/ü"},
      {"", std::nullopt},
      {"tmp/a", std::nullopt},
      {"./a", std::nullopt},
      {"/a\nb", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\u200Fb", std::nullopt},  // right-to-left mark
      {"/a\xC2\x85", std::nullopt},  // C1 control
      {"/a\x7F", std::nullopt},
      {"/a\xFF", std::nullopt},  // not UTF-8
      {"/a\uFFFD", std::nullopt},
      {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
      {"/" + std::string(4096, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(FilesRules, SafeFilenameAndMode) {
  EXPECT_EQ(safeFilename("/d/a\"b\\c"), "a_b_c");
  EXPECT_EQ(safeFilename("/d/caf\u00e9 1.txt"), "caf_ 1.txt");
  EXPECT_EQ(safeFilename("/d/\xFFx"), "_x");
  EXPECT_EQ(modeText(0100644), "-rw-r--r--");
  EXPECT_EQ(modeText(0040755), "drwxr-xr-x");
  EXPECT_EQ(modeText(0020666), "Dcrw-rw-rw-");
  EXPECT_EQ(modeText(0120777), "Lrwxrwxrwx");
  EXPECT_EQ(modeText(0041777), "dtrwxrwxrwx");
  EXPECT_EQ(modeText(0104755), "urwxr-xr-x");
}

TEST(FilesRules, StatusMapping) {
  struct Case {
    sftp::Error err;
    int status;
    std::string error;
  } cases[] = {
      {{sftp::Error::status, sftp::noSuchFile, ""}, 404, "not_found"},
      {{sftp::Error::status, sftp::permissionDenied, ""}, 403, "permission_denied"},
      {{sftp::Error::status, 11, ""}, 409, "exists"},
      {{sftp::Error::status, sftp::failure, ""}, 400, "refused"},
      {{sftp::Error::status, sftp::opUnsupported, ""}, 400, "refused"},
      {{sftp::Error::connection, 0, ""}, 502, "sftp"},
      {{sftp::Error::protocol, 0, ""}, 502, "sftp"},
  };
  for (const auto& c : cases) {
    auto f = sftpFail(c.err);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.error, c.error);
  }
  EXPECT_EQ(sftpFail(std::runtime_error(errBudget)).status, 502);
}

TEST(SftpReply, MalformedIsRefused) {
  auto pkt = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
  };
  // A status, a handle whose length passes its packet, a name count no
  // packet could hold, trailing bytes, an unknown type.
  EXPECT_NO_THROW(sftp::ParseReply(pkt({101, 0, 0, 0, 1, 0, 0, 0, 2})));
  EXPECT_THROW(sftp::ParseReply(pkt({102, 0, 0, 0, 1, 0, 0, 0, 9, 'a'})), sftp::Error);
  EXPECT_THROW(sftp::ParseReply(pkt({104, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})), sftp::Error);
  EXPECT_THROW(sftp::ParseReply(pkt({101, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7})), sftp::Error);
  EXPECT_THROW(sftp::ParseReply(pkt({99, 0, 0, 0, 1})), sftp::Error);
  EXPECT_THROW(sftp::ParseReply(""), sftp::Error);
}

namespace {

// A device that answers from a script, and counts what the client wrote.
class ScriptConn : public sftp::Conn {
 public:
  explicit ScriptConn(std::string in) : in_(std::move(in)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Write(std::string_view b) override {
    ++writes;
    written += b.size();
  }
  void Close() override {}
  int writes = 0;
  std::size_t written = 0;

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

// One packet: its length, type and id, then the body.
std::string packet(int type, uint32_t id, const std::string& body) {
  return u32(uint32_t(5 + body.size())) + char(type) + u32(id) + body;
}
std::string versionReply() { return u32(5) + char(2) + u32(3); }

}  // namespace

// Data answers are read straight into place: their length is checked against
// their packet as strictly as any reply, and only a request in flight may be
// answered.
TEST(SftpReply, DataAnswersAreChecked) {
  const std::string handle = packet(102, 1, u32(1) + "h");
  const std::string data(100, 'd');
  struct Case {
    std::string what, answer;
    bool ok;
  } cases[] = {
      {"whole", packet(103, 2, u32(100) + data), true},
      {"longer than its packet", packet(103, 2, u32(101) + data), false},
      {"shorter than its packet", packet(103, 2, u32(99) + data), false},
      {"more than was asked", packet(103, 2, u32(101) + data + "x"), false},
      {"to no request", packet(103, 9, u32(100) + data), false},
      {"a name out of turn", packet(104, 2, u32(0)), false},
  };
  for (const auto& c : cases) {
    ScriptConn conn(versionReply() + handle + c.answer);
    sftp::Client client(conn);
    std::string h = client.OpenRead("/f");
    char buf[4096];
    std::size_t got = 0;
    try {
      sftp::Client::Reader r(client, h, 100);
      got = r.Read(buf, sizeof buf);
    } catch (const sftp::Error& e) {
      EXPECT_EQ(e.kind, sftp::Error::protocol) << c.what << ": " << e.what();
    }
    EXPECT_EQ(got == 100 && std::string(buf, 100) == data, c.ok) << c.what;
    EXPECT_EQ(client.broken(), !c.ok) << c.what;
  }
}

// The requests of a transfer go out together: one write for a whole window
// of reads, not one per request.
TEST(SftpReply, ReadRequestsGoOutInBatches) {
  std::string script = versionReply() + packet(102, 1, u32(1) + "h");
  ScriptConn conn(script);
  sftp::Client client(conn);
  std::string h = client.OpenRead("/f");
  int before = conn.writes;
  {
    sftp::Client::Reader r(client, h, uint64_t(sftp::Client::ChunkSize) * 1000);
    char buf[16];
    EXPECT_THROW(r.Read(buf, sizeof buf), sftp::Error);  // the script ends: no answers
  }
  EXPECT_EQ(conn.writes - before, 1);
  EXPECT_GT(conn.written, sftp::Client::InFlight * 20);
}

TEST_F(SftpTest, ListStatAndNamespaceOperations) {
  put(dir / "B", "bb");
  put(dir / "a", "a");
  fs::create_directory(dir / "Z");
  fs::create_symlink(dir / "Z", dir / "lnk");
  auto entries = client->ReadDir(dir.string());
  ASSERT_EQ(entries.size(), 4u);
  for (auto& e : entries) {
    EXPECT_NE(e.name, ".");
    if (e.name == "Z") {
      EXPECT_TRUE(e.attrs.isDir());
    } else if (e.name == "lnk") {
      EXPECT_TRUE(e.attrs.isLink());
    } else if (e.name == "B") {
      EXPECT_EQ(e.attrs.size, 2u);
    }
  }
  EXPECT_TRUE(client->LStat(p("lnk")).isLink());
  EXPECT_FALSE(client->RealPath(".").empty());

  client->Mkdir(p("new"));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_EQ(codeOf([&] { client->Mkdir(p("new")); }), 400);  // version 3: generic failure
  client->Rename(p("new"), p("renamed"));
  EXPECT_TRUE(fs::is_directory(dir / "renamed"));
  put(dir / "renamed" / "f", "x");
  EXPECT_EQ(codeOf([&] { client->Rmdir(p("renamed")); }), 400);  // not empty
  client->Remove(p("lnk"));
  EXPECT_TRUE(fs::is_directory(dir / "Z"));
  EXPECT_EQ(codeOf([&] { client->LStat(p("missing")); }), 404);
  EXPECT_EQ(codeOf([&] { client->ReadDir(p("missing")); }), 404);
  // The client is still usable after the server's refusals.
  EXPECT_FALSE(client->broken());
  EXPECT_EQ(client->ReadDir(dir.string()).size(), 4u);  // B, a, Z, renamed
}

TEST_F(SftpTest, PipelinedTransfersKeepEveryByte) {
  std::string data = bigText(3 * 1024 * 1024 + 12345);
  {
    std::string h = client->OpenWrite(p("up"), false);
    sftp::Client::Writer w(*client, h);
    for (std::size_t i = 0; i < data.size(); i += 131072) w.Write(std::string_view(data).substr(i, 131072));
    w.Finish();
    client->CloseHandle(h);
  }
  EXPECT_EQ(get(dir / "up"), data);
  EXPECT_EQ(codeOf([&] { client->OpenWrite(p("up"), false); }), 400);  // exclusive create
  EXPECT_EQ(get(dir / "up"), data);

  std::string h = client->OpenRead(p("up"));
  auto a = client->FStat(h);
  ASSERT_TRUE(a.hasSize());
  EXPECT_EQ(a.size, data.size());
  std::string back;
  {
    sftp::Client::Reader r(*client, h, a.size);
    char buf[131072];
    while (std::size_t k = r.Read(buf, sizeof buf)) back.append(buf, k);
  }
  client->CloseHandle(h);
  EXPECT_EQ(back, data);

  // The size taken at opening bounds the copy of a file that grows.
  h = client->OpenRead(p("up"));
  {
    std::ofstream(dir / "up", std::ios::app | std::ios::binary) << std::string(500000, 'g');
    sftp::Client::Reader r(*client, h, 1000);
    char buf[4096];
    std::size_t total = 0;
    while (std::size_t k = r.Read(buf, sizeof buf)) total += k;
    EXPECT_EQ(total, 1000u);
  }
  // A reader left early drains what it owed: the next request is answered.
  {
    sftp::Client::Reader r(*client, h, data.size());
    char buf[100];
    EXPECT_EQ(r.Read(buf, sizeof buf), 100u);
  }
  client->CloseHandle(h);

  // A file shorter than the limit ends at its end.
  put(dir / "short", "abc");
  h = client->OpenRead(p("short"));
  {
    sftp::Client::Reader r(*client, h, 1 << 20);
    char buf[10];
    std::string got;
    while (std::size_t k = r.Read(buf, sizeof buf)) got.append(buf, k);
    EXPECT_EQ(got, "abc");
  }
  client->CloseHandle(h);

  h = client->OpenWrite(p("up"), true);
  client->CloseHandle(h);
  EXPECT_EQ(fs::file_size(dir / "up"), 0u);
}

TEST_F(SftpTest, SixThousandEntries) {
  for (int i = 0; i < 6000; ++i) {
    int fd = ::open(p("e" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(client->ReadDir(dir.string()).size(), 6000u);
}

TEST_F(SftpTest, ABrokenStreamFailsEveryLaterRequest) {
  srv->child->signal(SIGKILL);
  srv->child->wait();
  EXPECT_EQ(codeOf([&] { client->ReadDir(dir.string()); }), 502);
  EXPECT_TRUE(client->broken());
  EXPECT_EQ(codeOf([&] { client->Mkdir(p("x")); }), 502);
}

// The frame stream: data frames become bytes, an exit frame the end, the
// budget stops a listing that grows without end.
TEST(FrameConn, DataExitAndBudget) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  tunnel::Stream near(sv[0]), far(sv[1]);
  tunnel::Conn raw(near);
  FrameConn fc(raw);
  tunnel::WriteFrame(far, tunnel::FrameData, "hello", tunnel::Forever);
  tunnel::WriteFrame(far, 'R', "skip", tunnel::Forever);
  tunnel::WriteFrame(far, tunnel::FrameData, std::string(100, 'x'), tunnel::Forever);
  tunnel::WriteFrame(far, tunnel::FrameExit, tunnel::ExitPayload(0), tunnel::Forever);
  char buf[64];
  ASSERT_EQ(fc.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  ASSERT_EQ(fc.Read(buf, 64), 2u);
  fc.SetBudget(50);
  EXPECT_EQ(fc.Read(buf, 40), 40u);
  EXPECT_THROW(fc.Read(buf, 40), std::runtime_error);
  EXPECT_THROW(fc.Read(buf, 1), std::runtime_error);
  fc.ClearBudget();
  EXPECT_EQ(fc.Read(buf, 64), 20u);
  EXPECT_EQ(fc.Read(buf, 64), 0u);

  fc.Write(std::string(70000, 'w'));
  auto f1 = tunnel::ReadFrame(far, tunnel::Forever);
  auto f2 = tunnel::ReadFrame(far, tunnel::Forever);
  EXPECT_EQ(f1.payload.size(), tunnel::MaxFrame);
  EXPECT_EQ(f2.payload.size(), 70000 - tunnel::MaxFrame);
}
