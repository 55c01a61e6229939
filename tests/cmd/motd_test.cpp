#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/motd.hpp"
#include "core/hostfile/hostfile.hpp"
#include "core/proc/host.hpp"
#include "core/proc/proc.hpp"
#include "host_fixture.hpp"
#include "motd/motd.hpp"

namespace {

using testing_support::TempDir;
using MotdCommands = HostCommands;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A pipe holding `data` as standard input.
struct Input {
  int fd = -1;
  explicit Input(const std::string& data) {
    TempDir* d = new TempDir;
    dir.reset(d);
    d->write("in", data);
    fd = ::open(d->file("in").c_str(), O_RDONLY);
  }
  ~Input() { ::close(fd); }
  std::unique_ptr<TempDir> dir;
};

TEST(CleanMotd, KeepsTextDropsControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"line one\r\nline two\r\n", "line one\nline two\n"},
      {"\x1b[31mred\x1b[0m\tok", "[31mred[0m\tok"},
      {"lone\rcr", "lonecr"},
      {"bell\x07 del\x7f nul", "bell del nul"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"c1 \xc2\x9b" "31m end", "c1 31m end"},  // U+009B, the one-character CSI
      {"bad \xff utf8", "bad \xef\xbf\xbd utf8"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(motd::cleanMotd(c.in), c.want) << c.in;
}

TEST_F(MotdCommands, SetGetReset) {
  TempDir dir;
  std::string path = dir.file("motd");
  auto got = run([&] { cmd::motdGet(path); });
  EXPECT_EQ(got.item(), (text::json{{"text", ""}}));

  auto o = run([&] { cmd::motdSet(path, std::string("Welcome\r\n\x1b]0;title\x07 here")); });
  ASSERT_EQ(o.key, "");
  EXPECT_EQ(hostfile::Read(path), "Welcome\n]0;title here\n");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(o.item()["text"], "Welcome\n]0;title here\n");

  // An existing file keeps its mode; standard input when --text is absent.
  ::chmod(path.c_str(), 0640);
  Input in("from stdin");
  o = run([&] { cmd::motdSet(path, std::nullopt, in.fd); });
  ASSERT_EQ(o.key, "");
  EXPECT_EQ(hostfile::Read(path), "from stdin\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(run([&] { cmd::motdGet(path); }).item()["text"], "from stdin\n");

  o = run([&] { cmd::motdReset(path); });
  EXPECT_EQ(hostfile::Read(path), std::string(motd::DefaultBanner()));
  int lines = 0;
  for (char c : motd::DefaultBanner()) lines += c == '\n';
  EXPECT_EQ(lines, 12);

  o = run([&] { cmd::motdSet(path, std::string()); });
  EXPECT_EQ(hostfile::Read(path), "");
  EXPECT_EQ(auditRows(), (std::vector<std::vector<std::string>>{row("motd.set", path, "22 bytes"),
                                                                row("motd.set", path, "11 bytes"),
                                                                row("motd.reset", path, ""), row("motd.set", path, "0 bytes")}));
}

TEST_F(MotdCommands, SizeLimit) {
  TempDir dir;
  std::string path = dir.file("motd");
  dir.write("motd", "before\n");
  std::string exact(4096, 'a');
  ASSERT_EQ(run([&] { cmd::motdSet(path, exact); }).key, "");
  EXPECT_EQ(hostfile::Read(path).size(), 4097u);

  auto o = run([&] { cmd::motdSet(path, exact + "b"); });
  EXPECT_EQ(o.key, "motd_too_long");
  EXPECT_EQ(o.msg, "the message is limited to 4096 bytes");
  EXPECT_EQ(hostfile::Read(path).size(), 4097u);

  // 20000 bytes on stdin: the first 16385 are read, then refused...
  Input big(std::string(20000, 'x'));
  EXPECT_EQ(run([&] { cmd::motdSet(path, std::nullopt, big.fd); }).key, "motd_too_long");
  // ...unless cleaning brings them under the limit.
  Input controls(std::string(4000, 'y') + std::string(16000, '\x01'));
  ASSERT_EQ(run([&] { cmd::motdSet(path, std::nullopt, controls.fd); }).key, "");
  EXPECT_EQ(hostfile::Read(path), std::string(4000, 'y') + "\n");
}

TEST_F(MotdCommands, FailuresLeaveTheBannerAlone) {
  TempDir dir;
  auto o = run([&] { cmd::motdSet(dir.file("missing/motd"), std::string("x")); });
  EXPECT_EQ(o.key, "motd_write_failed");
  EXPECT_EQ(run([&] { cmd::motdReset(dir.file("missing/motd")); }).key, "motd_write_failed");
  std::filesystem::create_directories(dir.file("adir"));
  EXPECT_EQ(run([&] { cmd::motdGet(dir.file("adir")); }).key, "motd_read_failed");
  EXPECT_TRUE(auditRows().empty());
  // No temporary file is left beside the banner after a refusal or a write.
  std::string path = dir.file("motd");
  run([&] { cmd::motdSet(path, std::string(5000, 'z')); });
  run([&] { cmd::motdSet(path, std::string("ok")); });
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
  {
    Unreachable off;
    EXPECT_EQ(run([&] { cmd::motdSet(path, std::string("offline")); }).key, "");
  }
  EXPECT_EQ(hostfile::Read(path), "offline\n");
  EXPECT_EQ(auditRows().size(), 1u);
}

}  // namespace

namespace {

// The real program on the real path, /etc being an overlay of a private
// mount namespace: the host's banner is never touched.
TEST_F(MotdCommands, WholeProgramOnAPrivateEtc) {
  if (::geteuid() != 0 || proc::LookPath("unshare").empty()) GTEST_SKIP() << "needs root and unshare";
  auto before = hostfile::ReadIfExists("/etc/motd");
  TempDir dir;
  std::filesystem::create_directories(dir.file("upper"));
  std::filesystem::create_directories(dir.file("work"));
  std::string bin = testing_support::TavrionBin();
  std::string script =
      "set -e; mount --make-rprivate /; mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir.file("upper") +
      ",workdir=" + dir.file("work") + " /etc; printf 'old\\n' > /etc/motd; chmod 0640 /etc/motd; " + bin +
      " motd set --text=\"$(printf 'hi \\033[2Jthere')\" --output=json --actor=admin:bob --client-ip=198.51.100.4 >/dev/null; " +
      bin + " motd get; stat -c %a /etc/motd";
  proc::Spec s;
  s.argv = {proc::LookPath("unshare"), "--mount", "--", "/bin/sh", "-c", script};
  s.timeout = std::chrono::seconds(60);
  auto r = proc::Run(s);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "hi [2Jthere\n\n(/etc/motd)\n640\n");
  EXPECT_EQ(hostfile::ReadIfExists("/etc/motd"), before);
  auto rows = db->Query("SELECT actor, ip, action, target, detail FROM audit_log");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str(std::size_t{0}), "admin:bob");
  EXPECT_EQ(rows[0].Str(1), "198.51.100.4");
  EXPECT_EQ(rows[0].Str(2), "motd.set");
  EXPECT_EQ(rows[0].Str(4), "12 bytes");
}

}  // namespace
