#include <gtest/gtest.h>

#include "bastion/sftpwatch.hpp"
#include "sftp_wire.hpp"

namespace {

std::string str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }
// A request packet: length, type, request id, then the body's fields.
std::string requestPacket(uint8_t type, const std::string& fields) {
  std::string body = u32(7) + fields;
  return u32(static_cast<uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}

std::vector<std::string> feed(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  bastion::SFTPWatch w([&](const std::string& l) { lines.push_back(l); });
  for (auto& c : chunks) w.Feed(c);
  return lines;
}

}  // namespace

TEST(SFTPWatch, LogLines) {
  const std::string bigPath(20000, 'p');
  struct Case {
    std::string packet;
    std::string want;
  };
  const Case cases[] = {
      {requestPacket(3, str("/etc/motd") + u32(0x01) + u32(0)), "read /etc/motd"},
      {requestPacket(3, str("/tmp/a") + u32(0x01 | 0x04) + u32(0)), "write /tmp/a"},
      {requestPacket(3, str("/tmp/a") + u32(0x1A) + u32(0)), "write /tmp/a"},
      {requestPacket(3, str("/tmp/a")), ""},  // no flags: no line
      {requestPacket(9, str("/x")), "setstat /x"},
      {requestPacket(11, str("/srv")), "list /srv"},
      {requestPacket(13, str("/srv/f")), "remove /srv/f"},
      {requestPacket(14, str("/d")), "mkdir /d"},
      {requestPacket(15, str("/d")), "rmdir /d"},
      {requestPacket(18, str("/a") + str("/b")), "rename /a -> /b"},
      {requestPacket(20, str("/l") + str("/t")), "symlink /l -> /t"},
      {requestPacket(200, str("posix-rename@openssh.com") + str("/a") + str("/b")), "rename /a -> /b"},
      {requestPacket(200, str("hardlink@openssh.com") + str("/a") + str("/b")), "hardlink /a -> /b"},
      {requestPacket(200, str("statvfs@openssh.com") + str("/")), ""},
      {requestPacket(5, str("handle") + std::string(100, 'd')), ""},  // READ: not watched
      {requestPacket(3, str(bigPath) + u32(1) + u32(0)), "op 3: path too long to log"},
      {requestPacket(20, str("/l") + str(bigPath)), "symlink /l (target too long to log)"},
      {requestPacket(18, str("/l") + str(bigPath)), "rename /l (target too long to log)"},
      {requestPacket(200, str("posix-rename@openssh.com") + str(bigPath)), "rename (path too long to log)"},
      {requestPacket(200, str("hardlink@openssh.com") + str("/a") + str(bigPath)), "hardlink /a -> (target too long to log)"},
      {requestPacket(13, str("a\nb\tc\xe2\x80\xae" "d\xff\xfe" "e\xc2\xad")), "remove a?b?c?d??e?"},
      {requestPacket(13, str("caf\xc3\xa9")), "remove caf\xc3\xa9"},
      {u32(1) + std::string(1, '\x0d'), ""},  // a length of 1: no body
      {u32(3) + std::string("\x0d\x00\x00", 3), ""},  // a body of 3 bytes or fewer
  };
  for (const auto& c : cases) {
    auto got = feed({c.packet});
    if (c.want.empty()) EXPECT_TRUE(got.empty()) << got[0];
    else EXPECT_EQ(got, std::vector<std::string>{c.want});
  }
}

TEST(SFTPWatch, SplitAnywhereAndCountsEveryByte) {
  std::string p = requestPacket(13, str("/srv/f")) + requestPacket(6, str("h")) + requestPacket(11, str("/srv"));
  for (std::size_t a = 0; a <= p.size(); ++a) {
    std::vector<std::string> lines;
    bastion::SFTPWatch w([&](const std::string& l) { lines.push_back(l); });
    w.Feed(p.substr(0, a));
    w.Feed(p.substr(a));
    ASSERT_EQ(lines, (std::vector<std::string>{"remove /srv/f", "list /srv"})) << a;
    EXPECT_EQ(w.Up, static_cast<int64_t>(p.size()));
  }
  // Chunks of 2, 5 and the rest: logged once, at the last byte.
  std::string r = requestPacket(13, str("/x"));
  std::vector<std::string> lines;
  bastion::SFTPWatch w([&](const std::string& l) { lines.push_back(l); });
  w.Feed(r.substr(0, 2));
  w.Feed(r.substr(2, 5));
  EXPECT_TRUE(lines.empty());
  w.Feed(r.substr(7));
  EXPECT_EQ(lines, std::vector<std::string>{"remove /x"});
}

TEST(SFTPWatch, AHugeLengthIsSkippedNotHeld) {
  std::vector<std::string> lines;
  bastion::SFTPWatch w([&](const std::string& l) { lines.push_back(l); });
  w.Feed(u32(0xFFFFFFFF) + std::string(1, '\x06') + std::string(65536, 'x'));
  EXPECT_TRUE(lines.empty());
  EXPECT_THROW(
      {
        bastion::SFTPWatch f([](const std::string&) { throw std::runtime_error("full"); });
        f.Feed(requestPacket(13, str("/x")));
      },
      std::runtime_error);
}

TEST(SFTPWatch, UnsafeRunes) {
  for (uint32_t r : {0x0u, 0x1Fu, 0x7Fu, 0x85u, 0x9Fu, 0xFFFDu, 0xADu, 0x200Bu, 0x202Eu, 0x2066u, 0xFEFFu, 0xE0001u})
    EXPECT_TRUE(bastion::unsafeRune(r)) << std::hex << r;
  for (uint32_t r : {0x20u, 0x41u, 0xA0u, 0xE9u, 0x4E2Du, 0x1F600u}) EXPECT_FALSE(bastion::unsafeRune(r)) << std::hex << r;
}
