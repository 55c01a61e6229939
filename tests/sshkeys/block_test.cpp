#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rootaccess/rootaccess.hpp"
#include "schema_fixture.hpp"
#include "sshkeys/sshkeys.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

const std::string B = std::string(sshkeys::blockBegin) + "\n";
const std::string E = std::string(sshkeys::blockEnd) + "\n";

using testing_support::ReadFile;

TEST(StripBlock, Cases) {
  struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"no block", "ssh-ed25519 AAAA a\n", "ssh-ed25519 AAAA a\n"},
      {"block between keys", "k1\n" + B + "m1\n" + E + "k2\n", "k1\nk2\n"},
      {"begin without end", "k1\n" + B + "m1\nk2\n", "k1\n"},
      {"blank line after the end stays", B + "m1\n" + E + "\nk2\n", "\nk2\n"},
      {"end at the end of the text without a line feed", "k1\n" + B + "m1\n" + std::string(sshkeys::blockEnd),
       "k1\n"},
      {"only the first block", B + "m1\n" + E + B + "m2\n" + E, B + "m2\n" + E},
      // A comment holding the marker text is a key, never a marker.
      {"end marker inside a key comment", B + "ssh-ed25519 AAAA x" + E + "m2\n" + E + "k2\n", "k2\n"},
      {"begin marker inside a key comment", "ssh-ed25519 AAAA " + B + "k2\n", "ssh-ed25519 AAAA " + B + "k2\n"},
      {"marker with trailing text is no marker", std::string(sshkeys::blockBegin) + " x\nk\n",
       std::string(sshkeys::blockBegin) + " x\nk\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sshkeys::stripBlock(c.in), c.out) << c.what;
}

TEST(Fingerprint, RealKeygen) {
  std::string line =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl test";
  std::string fp = sshkeys::Fingerprint(line);
  EXPECT_EQ(fp.substr(0, 7), "SHA256:");
  EXPECT_EQ(fp.size(), 50u);
  auto leftovers = [] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      if (e.path().filename().string().rfind("tavrion-sshkey-", 0) == 0) ++n;
    return n;
  };
  try {
    sshkeys::Fingerprint("ssh-ed25519 notbase64 x");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("not a valid SSH public key: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(leftovers(), 0);
}

class BlockSync : public testing_support::MigratedDatabase {
 protected:
  static void SetUpTestSuite() { makeDatabase("sshkeys"); }
  void add(const std::string& id, const std::string& name, const std::string& key, const char* at) {
    db->Exec("INSERT INTO ssh_keys (id, name, public_key, fingerprint, created_at) VALUES (?, ?, ?, ?, ?)",
             {id, name, key, "SHA256:" + id, at});
  }
  testing_support::TempDir t;
};

TEST_F(BlockSync, BuildsTheBlockAfterTheHandWrittenKeys) {
  std::string path = t.file("ssh/authorized_keys");
  add("2", "b", "ssh-ed25519 AAAAB b", "2026-01-01 00:00:00");
  add("1", "a", "ssh-ed25519 AAAAA a", "2026-01-01 00:00:00");
  sshkeys::Sync(*db, path);
  EXPECT_EQ(ReadFile(path), B + "ssh-ed25519 AAAAA a\nssh-ed25519 AAAAB b\n" + E);
  struct stat st{};
  ASSERT_EQ(::stat(t.file("ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  t.write("ssh/authorized_keys", "hand1\n" + B + "old\n" + E + "hand2");
  sshkeys::Sync(*db, path);
  EXPECT_EQ(ReadFile(path), "hand1\nhand2\n" + B + "ssh-ed25519 AAAAA a\nssh-ed25519 AAAAB b\n" + E);

  db->Exec("DELETE FROM ssh_keys");
  sshkeys::Sync(*db, path);
  EXPECT_EQ(ReadFile(path), "hand1\nhand2\n");
}

TEST_F(BlockSync, AStoredRowThatIsNoPlainKeyWritesNothing) {
  std::string path = t.file("authorized_keys");
  t.write("authorized_keys", "hand\n");
  add("1", "a", "ssh-ed25519 AAAAA a", "2026-01-01 00:00:00");
  add("2", "evil", "command=\"sh\" ssh-ed25519 AAAAB b", "2026-01-02 00:00:00");
  add("3", "two", "ssh-ed25519 AAAAC c\nssh-ed25519 AAAAD d", "2026-01-03 00:00:00");
  EXPECT_THROW(sshkeys::Sync(*db, path), std::runtime_error);
  db->Exec("DELETE FROM ssh_keys WHERE id = '2'");
  EXPECT_THROW(sshkeys::Sync(*db, path), std::runtime_error);
  EXPECT_EQ(ReadFile(path), "hand\n");
}

// Both writers of root's file at once: every line of each survives.
TEST_F(BlockSync, ConcurrentWritersLoseNoLine) {
  std::string path = t.file("authorized_keys");
  add("1", "a", "ssh-ed25519 AAAAA a", "2026-01-01 00:00:00");
  rootaccess::Host h;
  h.AuthorizedKeysPath = path;
  h.Fingerprint = [](const std::string& line) { return "SHA256:" + line.substr(12, 8); };
  h.LastUsesFunc = [] { return std::map<std::string, rootaccess::Use>{}; };
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) rootaccess::AddKey("ssh-ed25519 K" + std::to_string(w) + "x" + std::to_string(i) + "xxxxxxxx", h);
    });
  threads.emplace_back([&] {
    store::Db own = store::Open();
    for (int i = 0; i < 10; ++i) sshkeys::Sync(own, path);
  });
  for (auto& th : threads) th.join();
  std::string content = ReadFile(path);
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 10; ++i)
      EXPECT_NE(content.find("K" + std::to_string(w) + "x" + std::to_string(i) + "x"), std::string::npos);
  EXPECT_NE(content.find(B + "ssh-ed25519 AAAAA a\n" + E), std::string::npos);
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(t.path())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"authorized_keys", "authorized_keys.lock"}));
}

}  // namespace
