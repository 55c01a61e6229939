// The file manager's operations over the real sftp-server: answers, what is
// left on disk and the recording's lines.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bastion/files_ops.hpp"
#include "sftp_server.hpp"

namespace {

class FilesOps : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    if (!client) return;
    ctx = std::make_unique<FilesContext>(FilesContext{*client, nullptr, [this](const std::string& l) { lines.push_back(l); },
                                                      [this] { ++rearms; }, &sent, &received, "web1", &unfinished});
  }
  std::vector<std::string> lines;
  int rearms = 0;
  int64_t sent = 0, received = 0;
  Unfinished unfinished;
  std::unique_ptr<FilesContext> ctx;
};

// The server's stream with the extensions taken out of its version reply:
// a version 3 server that offers no rename that replaces.
class PlainVersion3 : public sftp::Conn {
 public:
  explicit PlainVersion3(sftp::Conn& in) : in_(in) {}
  std::size_t Read(char* buf, std::size_t n) override {
    if (!seen_) {
      seen_ = true;
      std::string head = take(4);
      uint32_t len = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                     (uint32_t(uint8_t(head[2])) << 8) | uint32_t(uint8_t(head[3]));
      // The type and the version, without what follows.
      pending_ = std::string("\0\0\0\5", 4) + take(len).substr(0, 5);
    }
    if (pending_.empty()) return in_.Read(buf, n);
    std::size_t k = std::min(n, pending_.size());
    std::copy_n(pending_.data(), k, buf);
    pending_.erase(0, k);
    return k;
  }
  void Write(std::string_view b) override { in_.Write(b); }
  void Close() override { in_.Close(); }

 private:
  std::string take(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
      std::size_t k = in_.Read(out.data() + got, n - got);
      if (k == 0) throw std::runtime_error("the stream ended");
      got += k;
    }
    return out;
  }
  sftp::Conn& in_;
  bool seen_ = false;
  std::string pending_;
};

std::vector<std::string> namesOf(const FilesAnswer& a) {
  std::vector<std::string> out;
  for (auto& e : a.body["entries"]) out.push_back(e["name"]);
  return out;
}

std::vector<std::string> unfinishedIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tavrion-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

Source from(const std::string& data, std::size_t failAfter = std::string::npos) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos, failAfter](char* b, std::size_t n) -> std::size_t {
    if (*pos >= failAfter) throw std::runtime_error("connection reset");
    std::size_t k = std::min({n, data.size() - *pos, failAfter - *pos});
    std::copy_n(data.data() + *pos, k, b);
    *pos += k;
    return k;
  };
}

}  // namespace

TEST_F(FilesOps, ListSortsCleansAndTruncates) {
  fs::create_directories(dir / "a" / "c");
  for (auto n : {"B", "a", "c"}) put(dir / "a" / "c" / n, "x");
  fs::create_directory(dir / "a" / "c" / "Z");
  auto a = filesList(*ctx, dir.string() + "//a/./b/../c/");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["path"], (dir / "a" / "c").string());
  std::vector<std::string> names;
  for (auto& e : a.body["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "B", "c"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : a.body["entries"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "dir", "link", "size", "mtime", "mode"}));
  EXPECT_EQ(a.body["entries"][0]["mode"].get<std::string>()[0], 'd');
  auto first = a.body["entries"][1];
  EXPECT_EQ(first["mode"], "-rw-r--r--");
  EXPECT_EQ(first["size"], 1);
  EXPECT_FALSE(a.body["truncated"].get<bool>());
  EXPECT_EQ(lines.back(), "list " + (dir / "a" / "c").string());

  for (auto bad : {"", "tmp", "/a\nb", "/a\u200Fb"}) EXPECT_EQ(filesList(*ctx, bad).body["error"], "invalid_path");
  EXPECT_EQ(filesList(*ctx, p("missing")).status, 404);

  fs::create_directory(dir / "big");
  for (int i = 0; i < 6000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%04d", i);
    ::close(::open((dir / "big" / n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  fs::create_directory(dir / "big" / "zdir");
  a = filesList(*ctx, p("big"));
  ASSERT_EQ(a.body["entries"].size(), MaxListed);
  EXPECT_TRUE(a.body["truncated"].get<bool>());
  EXPECT_EQ(a.body["entries"][0]["name"], "zdir");
  EXPECT_EQ(a.body["entries"][4999]["name"], "f4998");
  for (int i = 4999; i < 6000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%04d", i);
    fs::remove(dir / "big" / n);
  }
  a = filesList(*ctx, p("big"));  // zdir and 4999 files
  EXPECT_EQ(a.body["entries"].size(), MaxListed);
  EXPECT_FALSE(a.body["truncated"].get<bool>());
}

TEST_F(FilesOps, DownloadAnnouncesItsSizeAndKeepsToIt) {
  std::string data = bigText(300000);
  put(dir / "q\"b\\\u00e9", data);
  DownloadHead head{};
  std::string body;
  auto a = filesDownload(*ctx, p("q\"b\\\u00e9"), [&](const DownloadHead& h) { head = h; },
                         [&](std::string_view b) {
                           body.append(b);
                           // The file grows under the copy.
                           std::ofstream(dir / "q\"b\\\u00e9", std::ios::app) << std::string(200000, 'g');
                         });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(head.size, data.size());
  EXPECT_EQ(head.filename, "q_b__");
  EXPECT_EQ(body, data);
  EXPECT_EQ(sent, int64_t(data.size()));
  EXPECT_GE(rearms, int((data.size() + CopyChunk - 1) / CopyChunk));  // one per piece at least
  EXPECT_EQ(lines.back(), "read " + p("q\"b\\\u00e9") + ": 300000 bytes");

  auto noHead = [](const DownloadHead&) { ADD_FAILURE() << "headers sent"; };
  auto noBody = [](std::string_view) {};
  EXPECT_EQ(filesDownload(*ctx, dir.string(), noHead, noBody).body["error"], "not_a_file");
  EXPECT_EQ(filesDownload(*ctx, p("missing"), noHead, noBody).body["error"], "not_found");
  EXPECT_EQ(filesDownload(*ctx, "rel", noHead, noBody).body["error"], "invalid_path");

  // A browser that goes away mid-body: the line says what was sent, the
  // session goes on.
  a = filesDownload(*ctx, p("q\"b\\\u00e9"), [](const DownloadHead&) {},
                    [](std::string_view) { throw std::runtime_error("broken pipe"); });
  EXPECT_EQ(lines.back(), "read " + p("q\"b\\\u00e9") + ": 0 bytes");
  EXPECT_EQ(filesList(*ctx, dir.string()).status, 200);
}

TEST_F(FilesOps, UploadCreatesReplacesAndLeavesNothingWhenCut) {
  std::string data = bigText(2 * 1024 * 1024 + 7);
  auto a = filesUpload(*ctx, p("up"), "", data.size(), from(data));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["size"], data.size());
  EXPECT_EQ(get(dir / "up"), data);
  EXPECT_EQ(received, int64_t(data.size()));
  EXPECT_EQ(lines.back(), "write " + p("up") + ": " + std::to_string(data.size()) + " bytes");

  a = filesUpload(*ctx, p("up"), "0", std::nullopt, from("other"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "refused");
  EXPECT_EQ(get(dir / "up"), data);

  a = filesUpload(*ctx, p("up"), "1", std::nullopt, from("other"));
  EXPECT_EQ(a.body["size"], 5);
  EXPECT_EQ(get(dir / "up"), "other");

  EXPECT_EQ(filesUpload(*ctx, p("huge"), "", MaxUpload + 1, from("")).status, 413);
  EXPECT_FALSE(fs::exists(dir / "huge"));
  EXPECT_EQ(filesUpload(*ctx, p("edge"), "", MaxUpload, from("x")).status, 200);
  EXPECT_EQ(filesUpload(*ctx, "/", "", std::nullopt, from("x")).body["error"], "invalid_path");

  // Cut after 1 MiB while replacing: the file it was to replace stays as
  // it was, and so does a fresh name; nothing else is left in the folder.
  a = filesUpload(*ctx, p("up"), "1", std::nullopt, from(data, 1 << 20));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["error"], "upload_failed");
  EXPECT_EQ(get(dir / "up"), "other");
  EXPECT_EQ(lines.back(), "write " + p("up") + ": failed after 1048576 bytes");
  a = filesUpload(*ctx, p("new"), "", std::nullopt, from(data, 1 << 20));
  EXPECT_EQ(a.body["error"], "upload_failed");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(unfinishedIn(dir).empty());
  EXPECT_EQ(filesList(*ctx, dir.string()).status, 200);

  // A directory is not replaced; a link is followed to the file it names.
  fs::create_directory(dir / "d");
  EXPECT_EQ(filesUpload(*ctx, p("d"), "1", std::nullopt, from("x")).body["error"], "refused");
  fs::create_symlink(dir / "up", dir / "lnk");
  EXPECT_EQ(filesUpload(*ctx, p("lnk"), "", std::nullopt, from("x")).body["error"], "refused");
  EXPECT_EQ(filesUpload(*ctx, p("lnk"), "1", std::nullopt, from("through")).status, 200);
  EXPECT_TRUE(fs::is_symlink(dir / "lnk"));
  EXPECT_EQ(get(dir / "up"), "through");
}

// A replacement takes the place of the file in one step: a reader of the
// path meanwhile finds the old content or the new, whole, never a part and
// never nothing. The new file keeps the old one's permissions. On a server
// whose rename cannot replace (no "posix-rename@openssh.com"), the original
// is set aside for the moment of the swap and nothing of that is left.
TEST_F(FilesOps, ReplacementIsWholeAtEveryMoment) {
  struct Case {
    const char* what;
    bool plain;
  } cases[] = {{"one-step rename", false}, {"version 3 rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SftpServer> plainServer;
    std::unique_ptr<PlainVersion3> plain;
    std::unique_ptr<sftp::Client> other;
    std::unique_ptr<FilesContext> otherCtx;
    FilesContext* s = ctx.get();
    if (c.plain) {
      plainServer = std::make_unique<SftpServer>();
      plain = std::make_unique<PlainVersion3>(*plainServer->conn);
      other = std::make_unique<sftp::Client>(*plain);
      ASSERT_FALSE(other->Offers("posix-rename@openssh.com", "1"));
      otherCtx.reset(new FilesContext{*other, nullptr, ctx->log, ctx->rearm, &sent, &received, "web1", &unfinished});
      s = otherCtx.get();
    } else {
      ASSERT_TRUE(client->Offers("posix-rename@openssh.com", "1"));
    }
    const std::string oldData = bigText(3 << 20), newData(5 << 20, 'n');
    put(dir / "swap", oldData);
    fs::permissions(dir / "swap", fs::perms(0750));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, wrong{0};
    std::thread reader([&] {
      while (!done) {
        std::ifstream in(dir / "swap", std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        if (got != oldData && got != newData) ++wrong;
        ++reads;
      }
    });
    auto a = filesUpload(*s, p("swap"), "1", newData.size(), from(newData));
    done = true;
    reader.join();
    EXPECT_EQ(a.status, 200) << a.body.dump();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(get(dir / "swap"), newData);
    EXPECT_EQ(fs::status(dir / "swap").permissions(), fs::perms(0750));
    EXPECT_TRUE(unfinishedIn(dir).empty());
  }
}

// What cuts left in a folder, settled by its next listing and never listed:
// an upload's temporary is removed (unless an upload of this daemon is
// still writing it); an original set aside for a swap goes back under its
// name where nothing took it, and is removed where its replacement came.
// Names that are not of this kind are listed as they are.
TEST_F(FilesOps, ListingSettlesWhatCutsLeft) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
  put(dir / (".tavrion-upload-" + a), "dead");
  put(dir / (".tavrion-upload-" + b), "writing");
  unfinished.begin("web1", p(".tavrion-upload-" + b));
  put(dir / (".tavrion-aside-" + c + "-gone"), "original");
  put(dir / (".tavrion-aside-" + d + "-here"), "old");
  put(dir / "here", "new");
  put(dir / ".tavrion-upload-short", "mine");
  fs::create_directory(dir / (".tavrion-upload-" + d));
  unfinished.leave("web1", p(".tavrion-upload-" + a));

  auto l = filesList(*ctx, dir.string());
  ASSERT_EQ(l.status, 200) << l.body.dump();
  auto names = namesOf(l);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tavrion-upload-" + d, ".tavrion-upload-short", "gone", "here"}));
  EXPECT_EQ(get(dir / "gone"), "original");
  EXPECT_EQ(get(dir / "here"), "new");
  auto left = unfinishedIn(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tavrion-upload-" + b, ".tavrion-upload-" + d, ".tavrion-upload-short"}));
  EXPECT_FALSE(unfinished.anyLeft("web1"));
  // The upload under way ends; its temporary is then one a cut left.
  unfinished.end("web1", p(".tavrion-upload-" + b));
  EXPECT_EQ(filesList(*ctx, dir.string()).body["entries"].size(), 4u);
  EXPECT_FALSE(fs::exists(dir / (".tavrion-upload-" + b)));
}

TEST_F(FilesOps, MkdirRenameDelete) {
  EXPECT_EQ(filesMkdir(*ctx, p("d")).body["path"], p("d"));
  EXPECT_EQ(lines.back(), "mkdir " + p("d"));
  EXPECT_EQ(filesMkdir(*ctx, p("d")).body["error"], "refused");
  EXPECT_EQ(filesRename(*ctx, p("d"), p("e")).body["path"], p("e"));
  EXPECT_EQ(lines.back(), "rename " + p("d") + " -> " + p("e"));
  put(dir / "e" / "f", "x");
  EXPECT_EQ(filesDelete(*ctx, p("e")).body["error"], "refused");
  fs::create_symlink(dir / "e", dir / "lnk");
  EXPECT_EQ(filesDelete(*ctx, p("lnk")).status, 200);
  EXPECT_EQ(lines.back(), "remove " + p("lnk"));
  EXPECT_TRUE(fs::exists(dir / "e" / "f"));
  EXPECT_EQ(filesDelete(*ctx, p("e/f")).status, 200);
  EXPECT_EQ(filesDelete(*ctx, p("e")).status, 200);
  EXPECT_EQ(lines.back(), "rmdir " + p("e"));
  EXPECT_EQ(filesDelete(*ctx, p("e")).body["error"], "not_found");
  for (auto* a : {"/", "//", "/a/.."}) {
    EXPECT_EQ(filesMkdir(*ctx, a).body["error"], "invalid_path");
    EXPECT_EQ(filesDelete(*ctx, a).body["error"], "invalid_path");
    EXPECT_EQ(filesRename(*ctx, a, p("x")).body["error"], "invalid_path");
    EXPECT_EQ(filesRename(*ctx, p("x"), a).body["error"], "invalid_path");
  }
}
