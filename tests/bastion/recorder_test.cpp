#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "bastion/recorder.hpp"
#include "core/proc/proc.hpp"
#include "core/text/json.hpp"
#include "core/text/text.hpp"
#include "support.hpp"
#include "test_util.hpp"

using bastion_test::eventually;
using bastion_test::readAll;

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The data of an event line.
std::string eventData(const std::string& line) {
  auto j = text::ParseJSONOrThrow(line);
  EXPECT_TRUE(j.is_array() && j.size() == 3 && j[1] == "o") << line;
  return j[2].get<std::string>();
}

}  // namespace

TEST(Recorder, HeaderEventsAndPlayback) {
  testing_support::TempDir d;
  std::string path = d.file("s.cast");
  {
    bastion::Recorder r(path, 80, 24, "xterm", "alice@web1 <&>");
    r.Output("hello \"world\"\r\n");
    r.Output("tab\there \xe2\x82");  // an unfinished euro sign is held back
    r.Output("\xac done\r\n");
    r.Output("");
    r.Close();
    EXPECT_EQ(r.Bytes(), 15 + 11 + 8);
    EXPECT_THROW(r.Output("late"), bastion::RecordingError);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto ls = lines(readAll(path));
  ASSERT_EQ(ls.size(), 4u);
  const std::string head = "{\"env\":{\"TERM\":\"xterm\"},\"height\":24,\"timestamp\":";
  EXPECT_EQ(ls[0].substr(0, head.size()), head);
  EXPECT_NE(ls[0].find(",\"title\":\"alice@web1 \\u003c\\u0026\\u003e\",\"version\":2,\"width\":80}"),
            std::string::npos)
      << ls[0];
  EXPECT_EQ(eventData(ls[1]), "hello \"world\"\r\n");
  EXPECT_EQ(eventData(ls[2]), "tab\there ");
  EXPECT_EQ(eventData(ls[3]), "\xe2\x82\xac done\r\n");

  // A real player reads it back. It wants a terminal: `script` lends it
  // one, with the line feed translation off.
  proc::Spec s;
  s.argv = {"/usr/bin/script", "-qec", "stty -onlcr; exec /usr/bin/asciinema cat " + path, "/dev/null"};
  s.env = proc::Env({"HOME=" + d.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  s.timeout = std::chrono::seconds(30);
  auto r = proc::Run(s);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "hello \"world\"\r\ntab\there \xe2\x82\xac done\r\n");
}

TEST(Recorder, UTF8Cut) {
  struct Case {
    std::string in;
    std::size_t cut;
  };
  const Case cases[] = {
      {"abc", 3},
      {"a\xe2\x82", 1},          // unfinished three-byte character
      {"a\xe2", 1},              // a lone lead byte may still be finished
      {"a\xf0\x9f\x98", 1},      // unfinished four-byte character
      {"a\xf0\x9f\x98\x80", 5},  // finished
      {"a\xff", 2},              // never valid: written at once
      {"a\xe2\x28", 3},          // 0x28 cannot follow 0xE2
      {"a\xe0\x80", 3},          // 0xE0 needs 0xA0 or more next
      {"a\xed\xa0", 3},          // surrogates are not characters
      {"a\xc0", 2},              // an overlong lead byte
      {"\x80\x80\x80\x80", 4},   // continuation bytes alone
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bastion::CompleteUTF8(c.in), c.cut) << text::json(text::ValidUTF8(c.in));
}

TEST(Recorder, InvalidBytesAndExistingFile) {
  testing_support::TempDir d;
  std::string path = d.file("x.cast");
  {
    bastion::Recorder r(path, 1, 1, "t", "t");
    r.Output("a\xff");
    r.Output("b\xe2\x28");
  }
  auto ls = lines(readAll(path));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_NE(ls[1].find("\"a\\ufffd\""), std::string::npos) << ls[1];
  EXPECT_NE(ls[2].find("\"b\\ufffd(\""), std::string::npos) << ls[2];
  // A second recorder on the same path fails and leaves the file alone.
  std::string before = readAll(path);
  EXPECT_THROW(bastion::Recorder(path, 1, 1, "t", "t"), bastion::RecordingError);
  EXPECT_EQ(readAll(path), before);
}

TEST(Recorder, SizeLimitIsJudgedPerEvent) {
  testing_support::TempDir d;
  std::string path = d.file("l.cast");
  // Find the header's size, then set the limit so that exactly one event
  // of a known size still fits.
  int64_t header;
  {
    bastion::Recorder probe(path, 80, 24, "xterm", "t");
    probe.Close();
    header = static_cast<int64_t>(readAll(path).size());
  }
  std::remove(path.c_str());
  // An event line for 10 bytes of data: [t,"o","0123456789"] with t of
  // varying width, so leave room for the widest time.
  bastion::Recorder r(path, 80, 24, "xterm", "t", header + 40);
  std::string big(100, 'x');
  EXPECT_THROW(r.Output(big), bastion::RecordingFull);
  r.Output("0123456789");  // a shorter one still fits
  EXPECT_THROW(r.Output("0123456789"), bastion::RecordingFull);
  EXPECT_EQ(r.Bytes(), 120);
  r.Close();
  auto size = static_cast<int64_t>(readAll(path).size());
  EXPECT_LE(size, header + 40);
  EXPECT_EQ(lines(readAll(path)).size(), 2u);
}
