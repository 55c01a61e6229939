// The file manager's operations over the real sftp-server: answers, what is
// left on disk and the recording's lines.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "bastion/files_ops.hpp"
#include "sftp_server.hpp"

namespace {

class FilesOps : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    if (!client) return;
    ctx = std::make_unique<FilesContext>(FilesContext{*client, nullptr, [this](const std::string& l) { lines.push_back(l); },
                                                      [this] { ++rearms; }, &sent, &received});
  }
  std::vector<std::string> lines;
  int rearms = 0;
  int64_t sent = 0, received = 0;
  std::unique_ptr<FilesContext> ctx;
};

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

  // Cut after 1 MiB while replacing: nothing stays at the path.
  a = filesUpload(*ctx, p("up"), "1", std::nullopt, from(data, 1 << 20));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["error"], "upload_failed");
  EXPECT_FALSE(fs::exists(dir / "up"));
  EXPECT_EQ(lines.back(), "write " + p("up") + ": failed after 1048576 bytes");
  EXPECT_EQ(filesList(*ctx, dir.string()).status, 200);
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
