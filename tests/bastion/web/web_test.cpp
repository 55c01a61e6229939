// The bastion's web socket under real clients: curl for the file manager's
// routes and the refusals of the WebSocket endpoint, Python's websockets
// for the terminal protocol and live observation. Behind it a real agent
// dialled into the tunnel, with /bin/sh and the real sftp-server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../agent_rig.hpp"
#include "../fake_backend.hpp"
#include "../test_util.hpp"
#include "agent/tunnel_client.hpp"
#include "bastion/daemon.hpp"
#include "bastion/files_session.hpp"
#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "bastion/web/web_handler.hpp"
#include "core/proc/child.hpp"
#include "core/proc/proc.hpp"
#include "core/text/json.hpp"
#include "child_process.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using bastion_test::eventually;
using bastion_test::readAll;
namespace fs = std::filesystem;

namespace {

const char* python = "/usr/bin/python3";

bool havePythonWebsockets() {
  proc::Spec s;
  s.argv = {python, "-c", "import websockets"};
  s.timeout = 20s;
  return proc::Run(s).ok();
}

struct Http {
  int status = 0;
  std::string body, headers, err;
  text::json json() const { return text::ParseJSON(body); }
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<" + body + ">";
  }
};

class Web : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    if (::access("/usr/lib/openssh/sftp-server", X_OK) != 0) GTEST_SKIP() << "sftp-server is not installed";
    fs::create_directories(tmp.file("rec"));
    fs::create_directories(tmp.file("files"));
    srv = new bastion::Server();
    srv->backend = &backend;
    srv->RecordDir = tmp.file("rec");
    srv->AuthFailed = [this](const std::string& a) {
      std::lock_guard l(mu);
      failed.push_back(a);
    };
    srv->Logf = [this](const std::string& line) {
      std::lock_guard l(mu);
      logged.push_back(line);
    };
    startTunnel();
    filesTimes.tunnelWait = 500ms;
    filesTimes.janitor = 100ms;
    filesTimes.idle = 3s;
    filesTimes.recheck = 300ms;
  }

  void start() {
    files = std::make_unique<bastion::FilesRegistry>(*srv, filesTimes);
    web = std::make_unique<bastion::WebHandler>(*srv, *files, webTimes);
    sock = tmp.file("web.sock");
    group* g = ::getgrgid(::getgid());
    webFd = bastion::listenWebSocket(sock, g ? g->gr_name : "root");
    webStop = ::eventfd(0, EFD_CLOEXEC);
    webServing = std::thread([this] { web->Serve(webFd, webStop); });
  }

  void startTunnel() { ASSERT_TRUE(rig.start(*srv, backend, tmp.file("bastion"))); }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard l(mu);
      for (const auto& line : logged) std::cerr << "logged: " << line << "\n";
    }
    if (webServing.joinable()) {
      uint64_t one = 1;
      ssize_t n = ::write(webStop, &one, sizeof one);
      (void)n;
      webServing.join();
      ::close(webFd);
      ::close(webStop);
    }
    web.reset();
    files.reset();
    rig.stop(*srv);
    // Connection threads of the hub finish on their own; the record stays
    // while one still runs.
    if (srv && (!srv->hub || eventually([&] { return srv->hub->total() == 0; }, 20s))) delete srv;
  }

  // Stops or resumes the sftp-server that the agent (in this process)
  // started for the file session.
  void signalFileService(int sig) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string stat = readAll(e.path().string() + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(sftp-server)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      if (ppid == ::getpid()) ::kill(std::stoi(e.path().filename().string()), sig);
    }
  }

  // A request through the socket; `extra` are curl's own arguments.
  Http curl(const std::string& path, std::vector<std::string> extra = {}, const std::string& session = "",
            bool origin = true) {
    proc::Spec s;
    s.argv = {"/usr/bin/curl", "-s", "-S", "--unix-socket", sock, "-D", tmp.file("headers"), "-w",
              "\n%{http_code}"};
    if (origin) s.argv.insert(s.argv.end(), {"-H", "Origin: http://web.test"});
    if (!session.empty()) s.argv.insert(s.argv.end(), {"-H", "X-Files-Session: " + session});
    s.argv.insert(s.argv.end(), extra.begin(), extra.end());
    s.argv.push_back("http://web.test" + path);
    s.timeout = 30s;
    auto r = proc::Run(s);
    Http h;
    auto nl = r.out.rfind('\n');
    h.status = std::atoi(r.out.substr(nl + 1).c_str());
    h.body = r.out.substr(0, nl);
    h.headers = readAll(tmp.file("headers"));
    h.err = r.err;
    return h;
  }

  std::string newToken(std::map<std::string, std::pair<std::string, std::string>>& m, const std::string& op,
                       const std::string& server) {
    std::string t = "Tok" + std::to_string(++tokens) + std::string(40, 'x');
    std::lock_guard l(backend.mu);
    m[t] = {op, server};
    return t;
  }

  Http openFiles(const std::string& token, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-X", "POST", "--data-binary", "{\"token\":\"" + token + "\"}"});
    return curl("/files-api/open", extra);
  }
  std::string session(const std::string& op = "alice", const std::string& server = "web1") {
    auto h = openFiles(newToken(backend.filesTokens, op, server));
    EXPECT_EQ(h.status, 200) << h.body;
    return h.json().value("session", "");
  }

  std::vector<bastion_test::FakeBackend::Ended> ended() {
    std::lock_guard l(backend.mu);
    return backend.ended;
  }
  std::string recording(const std::string& sid) { return readAll(tmp.file("rec/" + sid + ".cast")); }

  proc::Result py(std::vector<std::string> args, std::chrono::seconds limit = 90s) {
    proc::Spec s;
    s.argv = {python, std::string(std::getenv("TAVRION_TEST_SRC")) + "/tests/bastion/web/wsclient.py"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeout = limit;
    return proc::Run(s);
  }

  // wsclient.py in a process of its own, its output into the file `out`.
  std::unique_ptr<proc::Child> pyChild(std::vector<std::string> args, const std::string& out) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::ChildSpec c;
    c.argv = {python, std::string(std::getenv("TAVRION_TEST_SRC")) + "/tests/bastion/web/wsclient.py"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.out = fd;
    c.err = err;
    auto child = proc::Child::Start(c);
    ::close(fd);
    ::close(err);
    return child;
  }

  // The id the fake broker gives the next session, which observation
  // tokens name before it starts.
  std::string nextSessionID() {
    std::lock_guard l(backend.mu);
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", backend.started + 1);
    return id;
  }

  std::string f(const std::string& rel) { return tmp.file("files/" + rel); }

  // The browser's terminal session of wsclient.py's "shell": typed input,
  // a resize, the exit status and the close.
  void terminalSession() {
    std::string token = newToken(backend.webTokens, "alice", "web1");
    auto r = py({"shell", sock, token});
    EXPECT_EQ(r.out, "size True\nresized True\ntexts {\"exit\":3}\nclose 1000\n") << r.out << r.err;
    ASSERT_TRUE(backend.waitEnded(1));
    EXPECT_EQ(ended()[0].reason, "exited");
  }

  // The reason the terminal session of wsclient.py's `scenario` ended
  // with; `out` is what the scenario should print.
  std::string sessionEnd(const std::string& scenario, const std::string& out) {
    auto r = py({scenario, sock, newToken(backend.webTokens, "alice", "web1")});
    EXPECT_EQ(r.out, out) << scenario << ": " << r.err;
    if (!backend.waitEnded(1)) return "<the session did not end>";
    return ended()[0].reason;
  }

  testing_support::TempDir tmp;
  bastion_test::FakeBackend backend;
  bastion::Server* srv = nullptr;
  bastion::FilesTimes filesTimes;
  bastion::WebTimes webTimes;
  std::unique_ptr<bastion::FilesRegistry> files;
  std::unique_ptr<bastion::WebHandler> web;
  std::string sock;
  int webFd = -1, webStop = -1, tokens = 0;
  std::thread webServing;
  std::mutex mu;
  std::vector<std::string> failed, logged;
  bastion_test::AgentRig rig;
};

TEST_F(Web, OpeningRefusedBeforeAnyTokenIsSpent) {
  start();
  std::string good = newToken(backend.filesTokens, "alice", "web1");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool origin;
    int status;
    std::string error;
  } cases[] = {
      {"no origin", {"-X", "POST", "--data-binary", "{\"token\":\"" + good + "\"}"}, false, 403, "origin"},
      {"another host",
       {"-X", "POST", "-H", "Origin: http://evil.test", "--data-binary", "{\"token\":\"" + good + "\"}"},
       false, 403, "origin"},
      {"origin with another port",
       {"-X", "POST", "-H", "Origin: http://web.test:8080", "--data-binary", "{\"token\":\"" + good + "\"}"},
       false, 403, "origin"},
      {"31 characters", {"-X", "POST", "--data-binary", "{\"token\":\"" + std::string(31, 'a') + "\"}"}, true, 400,
       "invalid_request"},
      {"not JSON", {"-X", "POST", "--data-binary", "token=" + good}, true, 400, "invalid_request"},
      {"token not a string", {"-X", "POST", "--data-binary", "{\"token\":12}"}, true, 400, "invalid_request"},
      {"GET", {}, true, 405, "method"},
  };
  for (const auto& c : cases) {
    auto h = curl("/files-api/open", c.args, "", c.origin);
    EXPECT_EQ(h.status, c.status) << c.what << ": " << h.body;
    EXPECT_EQ(h.error(), c.error) << c.what;
    EXPECT_NE(h.headers.find("Cache-Control: no-store"), std::string::npos) << c.what;
  }
  std::lock_guard l(backend.mu);
  EXPECT_TRUE(backend.consumedFrom.empty());
  EXPECT_EQ(backend.filesTokens.count(good), 1u);
}

TEST_F(Web, EveryRouteOfAFileSession) {
  start();
  std::string token = newToken(backend.filesTokens, "alice", "web1");
  auto open = openFiles(token, {"-H", "X-Real-IP: 203.0.113.9"});
  ASSERT_EQ(open.status, 200) << open.body;
  auto o = open.json();
  std::string id = o["session"];
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(o["server"], "web1");
  EXPECT_FALSE(o["home"].get<std::string>().empty());
  EXPECT_EQ(open.body.substr(0, 8), "{\"home\":");
  {
    std::lock_guard l(backend.mu);
    EXPECT_EQ(backend.starts.back(), "alice web1 203.0.113.9 sftp");
  }
  // The token is spent: a second opening is refused and reported.
  auto again = openFiles(token, {"-H", "X-Real-IP: 203.0.113.9"});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.error(), "denied");
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back(), "203.0.113.9");
  }

  const std::string dir = f("");
  auto mk = curl("/files-api/mkdir?path=" + dir + "/sub", {"-X", "POST"}, id);
  EXPECT_EQ(mk.status, 200) << mk.body;
  EXPECT_TRUE(fs::is_directory(f("sub")));

  std::ofstream(tmp.file("up.txt")) << "first content\n";
  auto up = curl("/files-api/upload?path=" + dir + "/B", {"-T", tmp.file("up.txt")}, id);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["size"], 14);
  EXPECT_EQ(readAll(f("B")), "first content\n");
  std::ofstream(tmp.file("up2.txt")) << "second\n";
  auto exists = curl("/files-api/upload?path=" + dir + "/B", {"-T", tmp.file("up2.txt")}, id);
  EXPECT_EQ(exists.status, 400);
  EXPECT_EQ(exists.error(), "refused");
  EXPECT_EQ(readAll(f("B")), "first content\n");
  auto over = curl("/files-api/upload?path=" + dir + "/B&overwrite=1", {"-T", tmp.file("up2.txt")}, id);
  EXPECT_EQ(over.status, 200) << over.body;
  EXPECT_EQ(readAll(f("B")), "second\n");
  // One byte over the limit (a sparse file): refused before the body moves.
  {
    std::ofstream(tmp.file("huge")).close();
    fs::resize_file(tmp.file("huge"), 268435457);
  }
  auto big = curl("/files-api/upload?path=" + dir + "/huge", {"-T", tmp.file("huge")}, id);
  EXPECT_EQ(big.status, 413) << big.err << big.headers;
  EXPECT_FALSE(fs::exists(f("huge")));

  std::ofstream(f("a")) << "a";
  std::ofstream(f("c")) << "c";
  auto list = curl("/files-api/list?path=" + dir + "//./sub/..", {}, id);
  ASSERT_EQ(list.status, 200) << list.body;
  auto l = list.json();
  EXPECT_EQ(l["path"], dir.substr(0, dir.size() - 1));
  std::vector<std::string> names;
  for (auto& e : l["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a", "B", "c"}));
  EXPECT_EQ(l["entries"][0]["mode"].get<std::string>()[0], 'd');
  EXPECT_FALSE(l["truncated"]);
  EXPECT_NE(list.body.find("{\"name\":\"sub\",\"dir\":true,\"link\":false,"), std::string::npos) << list.body;
  EXPECT_EQ(curl("/files-api/list?path=relative", {}, id).error(), "invalid_path");

  std::ofstream(f("we\"ird\\n\xc3\xa9")) << "payload";
  auto down = curl("/files-api/download?path=" + dir + "/we%22ird%5Cn%C3%A9", {}, id);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "payload");
  EXPECT_NE(down.headers.find("Content-Disposition: attachment; filename=\"we_ird_n_\""), std::string::npos)
      << down.headers;
  EXPECT_NE(down.headers.find("Content-Length: 7"), std::string::npos);
  EXPECT_NE(down.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(curl("/files-api/download?path=" + dir + "/sub", {}, id).error(), "not_a_file");
  EXPECT_EQ(curl("/files-api/download?path=" + dir + "/missing", {}, id).error(), "not_found");

  auto ren = curl("/files-api/rename?from=" + dir + "/a&to=" + dir + "/a2", {"-X", "POST"}, id);
  EXPECT_EQ(ren.status, 200) << ren.body;
  EXPECT_TRUE(fs::exists(f("a2")));
  auto del = curl("/files-api/delete?path=" + dir + "/sub", {"-X", "POST"}, id);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(fs::exists(f("sub")));
  EXPECT_EQ(curl("/files-api/delete?path=/", {"-X", "POST"}, id).error(), "invalid_path");

  // Wrong method, unknown route, unknown session.
  EXPECT_EQ(curl("/files-api/mkdir?path=" + dir + "/x", {}, id).status, 405);
  EXPECT_EQ(curl("/files-api/nothing", {}, id).status, 404);
  EXPECT_EQ(curl("/files-api/list?path=/", {}, std::string(48, 'a')).error(), "no_session");
  auto redirect = curl("/files-api", {});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_NE(redirect.headers.find("Location: /files-api/"), std::string::npos);

  auto close = curl("/files-api/close", {"-X", "POST"}, id);
  EXPECT_EQ(close.status, 200);
  EXPECT_EQ(close.body, "{\"closed\":\"ok\"}\n");
  EXPECT_EQ(curl("/files-api/list?path=/", {}, id).error(), "no_session");
  auto e = ended();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].reason, "closed");
  EXPECT_EQ(e[0].bytes, 14 + 7 + 7);
  std::string cast = recording(e[0].id);
  for (const std::string& line : std::vector<std::string>{"file session alice@web1 from 203.0.113.9", "mkdir " + dir + "sub", "write " + dir + "B: 14 bytes",
        "list " + dir.substr(0, dir.size() - 1),
        "rename " + dir + "a -\\u003e " + dir + "a2", "rmdir " + dir + "sub", "closed (closed): 21 bytes sent, 7 bytes received"})
    EXPECT_NE(cast.find(line), std::string::npos) << line << "\n" << cast;
}

TEST_F(Web, ThreeSessionsPerOperator) {
  start();
  std::vector<std::string> tok;
  for (int i = 0; i < 4; ++i) tok.push_back(newToken(backend.filesTokens, "alice", "web1"));
  std::vector<Http> answers(4);
  std::vector<std::thread> th;
  for (int i = 0; i < 4; ++i) th.emplace_back([&, i] { answers[i] = openFiles(tok[i]); });
  for (auto& t : th) t.join();
  int ok = 0, busy = 0;
  for (auto& a : answers) {
    ok += a.status == 200;
    if (a.status == 429 && a.error() == "too_many_sessions") ++busy;
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(openFiles(newToken(backend.filesTokens, "bobby", "web1")).status, 200);
  EXPECT_EQ(files->open(), 4u);
}

// The names in a folder of the managed server that an upload works under
// before its file is whole.
std::vector<std::string> unfinishedIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tavrion-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

uintmax_t bytesIn(const std::string& dir) {
  uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

std::vector<std::string> listed(const Http& h) {
  std::vector<std::string> names;
  if (h.status != 200) return names;
  auto j = h.json();
  for (auto& e : j["entries"]) names.push_back(e["name"]);
  return names;
}

TEST_F(Web, UploadCutMidBodyLeavesNoFile) {
  start();
  std::string id = session();
  {
    std::ofstream big(tmp.file("big"), std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 16; ++i) big << chunk;
  }
  // curl gives up after a second at 2 MiB/s: the body breaks off half-way.
  auto h = curl("/files-api/upload?path=" + f("cut"), {"-T", tmp.file("big"), "--limit-rate", "2M", "--max-time", "1"},
                id);
  // No final answer: at most the leave to send the body came.
  EXPECT_TRUE(h.status == 0 || h.status == 100) << h.status;
  ASSERT_TRUE(eventually([&] { return recording(backend.lastID()).find("failed after") != std::string::npos; }));
  std::string cast = recording(backend.lastID());
  long long moved = std::atoll(cast.c_str() + cast.find("failed after ") + 13);
  EXPECT_GT(moved, 0) << cast;
  EXPECT_LT(moved, 16ll << 20) << cast;
  EXPECT_FALSE(fs::exists(f("cut")));
  EXPECT_TRUE(unfinishedIn(f("")).empty());
  // The session goes on.
  EXPECT_EQ(curl("/files-api/list?path=" + f(""), {}, id).status, 200);
}

// An upload's body that the test hands curl piece by piece through a FIFO
// (curl sends it chunked), so that the test decides when it ends.
class PipedBody {
 public:
  explicit PipedBody(std::string path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  ~PipedBody() {
    end();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Waits for curl to open the FIFO, then writes `n` bytes of `c`.
  bool send(std::size_t n, char c) {
    if (fd_ < 0 && !eventually([&] { return (fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s))
      return false;
    ::fcntl(fd_, F_SETFL, 0);
    std::string chunk(65536, c);
    for (std::size_t sent = 0; sent < n;) {
      ssize_t k = ::write(fd_, chunk.data(), std::min(chunk.size(), n - sent));
      if (k <= 0) return false;
      sent += std::size_t(k);
    }
    return true;
  }
  void end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// An upload cut by its server's agent dropping off mid-transfer: the file
// it was to replace stays whole, a fresh name stays free. The temporary the
// cut left (no connection could remove it) is never listed; the janitor
// removes it once a session of the server is open again, or that session's
// listing of the folder does.
TEST_F(Web, UploadCutByTheAgentLeavesThePathAsItWas) {
  start();
  const std::string original = "seventeen bytes!\n";
  ASSERT_EQ(original.size(), 17u);
  struct Case {
    const char* name;
    bool replace;
  } cases[] = {{"replaced", true}, {"fresh", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.replace) std::ofstream(f(c.name)) << original;
    const uintmax_t before = bytesIn(f(""));
    std::string id = session();
    PipedBody body(tmp.file(std::string("body-") + c.name));
    std::thread upload([&] {
      curl("/files-api/upload?path=" + f(c.name) + (c.replace ? "&overwrite=1" : ""), {"-T", body.path()}, id);
    });
    // Some of the body is on the server's disk when the agent goes.
    bool moving = body.send(4 << 20, 'z') && eventually([&] { return bytesIn(f("")) >= before + (2 << 20); }, 60s);
    rig.stopAgent();
    body.end();
    upload.join();
    ASSERT_TRUE(moving);
    ASSERT_TRUE(eventually([&] { return recording(backend.lastID()).find("failed after") != std::string::npos; }))
        << recording(backend.lastID());
    // (Sizes, not contents, in the messages: a part may be megabytes.)
    if (c.replace)
      EXPECT_TRUE(readAll(f(c.name)) == original) << readAll(f(c.name)).size() << " bytes";
    else
      EXPECT_FALSE(fs::exists(f(c.name))) << fs::file_size(f(c.name)) << " bytes";
    EXPECT_EQ(unfinishedIn(f("")).size(), 1u);

    ASSERT_TRUE(rig.startAgent(*srv));
    std::string next = session();
    // The janitor removes it through the session open on its server; the
    // listing of its folder does, if it comes first.
    if (!c.replace) {
      EXPECT_TRUE(eventually([&] { return unfinishedIn(f("")).empty(); }));
    }
    auto list = curl("/files-api/list?path=" + f(""), {}, next);
    ASSERT_EQ(list.status, 200) << list.body;
    auto names = listed(list);
    EXPECT_EQ(std::count(names.begin(), names.end(), c.name), c.replace ? 1 : 0) << list.body;
    for (const auto& n : names) EXPECT_EQ(n.rfind(".tavrion-", 0), std::string::npos) << n;
    EXPECT_TRUE(unfinishedIn(f("")).empty());
    if (c.replace) {
      EXPECT_TRUE(readAll(f(c.name)) == original);
    }
    for (const auto& s : {id, next}) curl("/files-api/close", {"-X", "POST"}, s);
  }
}

// A listing beside an upload under way in another session neither shows
// nor removes the upload's temporary, and the upload ends whole.
TEST_F(Web, AListingLeavesAnUploadUnderWayAlone) {
  filesTimes.idle = 600s;  // the upload's request stays the session's last
  start();
  std::string uploading = session(), listing = session();
  PipedBody body(tmp.file("body"));
  Http up;
  std::thread upload([&] { up = curl("/files-api/upload?path=" + f("whole"), {"-T", body.path()}, uploading); });
  // Part of what was sent is on the server's disk (the last piece waits
  // in the buffers on the way for more).
  bool under = body.send(1 << 20, 'y') && eventually([&] { return bytesIn(f("")) >= (512 << 10); }, 60s);
  Http list;
  if (under) list = curl("/files-api/list?path=" + f(""), {}, listing);
  bool kept = unfinishedIn(f("")).size() == 1;
  if (under) body.send(7 << 20, 'y');  // eight MiB in all
  body.end();
  upload.join();
  ASSERT_TRUE(under);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(listed(list).empty()) << list.body;
  EXPECT_TRUE(kept);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(fs::file_size(f("whole")), 8u << 20);
  EXPECT_TRUE(unfinishedIn(f("")).empty());
}

// A client that asks leave before it sends its body gets it once the file
// is open for the body, and not when the upload is refused first. Without
// the leave curl would wait its whole expect timeout before sending.
TEST_F(Web, UploadLeaveToSendOnlyForABodyThatIsTaken) {
  start();
  std::string id = session();
  std::ofstream(f("there")) << "kept";
  std::ofstream(tmp.file("small")) << "body bytes";
  struct Case {
    std::string target;
    int status;
    bool leave;
  } cases[] = {
      {f("new"), 200, true},
      {f("there"), 400, false},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto h = curl("/files-api/upload?path=" + c.target,
                  {"-v", "-T", tmp.file("small"), "-H", "Expect: 100-continue", "--expect100-timeout", "20"}, id);
    EXPECT_EQ(h.status, c.status) << c.target << ": " << h.body;
    EXPECT_EQ(h.err.find("< HTTP/1.1 100 Continue") != std::string::npos, c.leave) << c.target << "\n" << h.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.target;
  }
  EXPECT_EQ(readAll(f("new")), "body bytes");
  EXPECT_EQ(readAll(f("there")), "kept");
}

TEST_F(Web, DownloadHeldToTheSizeAtOpening) {
  start();
  std::string id = session();
  std::string content(4 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  std::ofstream(f("grows"), std::ios::binary) << content;
  Http h;
  std::thread reader([&] {
    h = curl("/files-api/download?path=" + f("grows"), {"--limit-rate", "4M"}, id);
  });
  ASSERT_TRUE(eventually([&] { return recording(backend.lastID()).find("read " + f("grows")) != std::string::npos; }));
  {
    std::ofstream more(f("grows"), std::ios::binary | std::ios::app);
    more << std::string(1 << 20, '!');
  }
  reader.join();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body.size(), content.size());
  EXPECT_TRUE(h.body == content);
}

TEST_F(Web, FailedOpeningsEndTheirSession) {
  filesTimes.versionWait = 500ms;
  start();
  auto h = openFiles(newToken(backend.filesTokens, "alice", "db1"));
  EXPECT_EQ(h.status, 502);
  EXPECT_EQ(h.error(), "tunnel");
  auto e = ended();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].reason, "tunnel_failed");
  EXPECT_EQ(e[0].bytes, 0);
  EXPECT_NE(recording(e[0].id).find("cannot reach the server\\r\\n"), std::string::npos);

  // A device whose file service never answers the version exchange.
  rig.sftpCmd = {"/bin/sleep", "20"};
  h = openFiles(newToken(backend.filesTokens, "alice", "web1"));
  EXPECT_EQ(h.status, 502);
  EXPECT_EQ(h.error(), "sftp");
  e = ended();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].reason, "agent_error");
  EXPECT_NE(recording(e[1].id).find("the server did not start its file service\\r\\n"), std::string::npos);
  // Nothing is left reserved: three more openings fit.
  rig.sftpCmd = {"/usr/lib/openssh/sftp-server"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(openFiles(newToken(backend.filesTokens, "alice", "web1")).status, 200);
}

TEST_F(Web, TheJanitorClosesAnIdleSession) {
  filesTimes.idle = 600ms;
  start();
  std::string idle = session();
  ASSERT_TRUE(eventually([&] { return !ended().empty(); }));
  EXPECT_EQ(ended()[0].reason, "idle_timeout");
  EXPECT_EQ(curl("/files-api/list?path=/", {}, idle).error(), "no_session");
}

// Withdrawn access is found by the first request once the re-check is due.
TEST_F(Web, TheRecheckClosesAWithdrawnSession) {
  start();
  std::string withdrawn = session();
  {
    std::lock_guard l(backend.mu);
    backend.authorizeAnswer = "server_not_allowed";
  }
  Http h;
  ASSERT_TRUE(eventually([&] {
    h = curl("/files-api/list?path=/", {}, withdrawn);
    return h.status != 200;
  }));
  EXPECT_EQ(h.status, 403);
  EXPECT_EQ(h.error(), "server_not_allowed");
  ASSERT_EQ(ended().size(), 1u);
  EXPECT_EQ(ended()[0].reason, "access_withdrawn:server_not_allowed");
  EXPECT_EQ(curl("/files-api/list?path=/", {}, withdrawn).error(), "no_session");
}

TEST_F(Web, StalledOperationClosesItsSession) {
  filesTimes.stall = 300ms;
  start();
  std::string id = session();
  // The sftp-server stopped: the listing waits on it until the watchdog.
  signalFileService(SIGSTOP);
  auto h = curl("/files-api/list?path=/", {}, id);
  EXPECT_EQ(h.status, 502);
  EXPECT_EQ(h.error(), "sftp");
  ASSERT_TRUE(eventually([&] { return !ended().empty(); }));
  EXPECT_EQ(ended()[0].reason, "stalled");
  signalFileService(SIGCONT);
}

TEST_F(Web, WebSocketRefusals) {
  if (!havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  webTimes.hello = 3s;  // long enough for the twenty held connections below
  start();
  auto upgrade = [](std::vector<std::string> more) {
    std::vector<std::string> a = {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                  "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  EXPECT_EQ(curl("/term", upgrade({}), "", false).status, 403);
  EXPECT_EQ(curl("/term", upgrade({"-H", "Origin: http://other.test"}), "", false).status, 403);
  EXPECT_EQ(curl("/term", upgrade({"-H", "Origin: not a url"}), "", false).status, 403);

  // Twenty connections of one address are the most; another /64 is counted
  // apart, an address of the same /64 is not.
  auto r = py({"hold", sock, "20", "2001:db8:1:2::7", "2001:db8:1:2::8,2001:db8:1:3::1,198.51.100.1"});
  EXPECT_NE(r.out.find("2001:db8:1:2::7 429"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("2001:db8:1:2::8 429"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2001:db8:1:3::1 101"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("198.51.100.1 101"), std::string::npos) << r.out;
  ASSERT_TRUE(eventually([&] { return srv->webLimit.Count("2001:db8:1:2::7") == 0; }, 20s));

  struct Case {
    std::string hello, first;
  } cases[] = {
      {"not json", "{\"error\":\"invalid_request\"}"},
      {"{\"token\":\"" + std::string(31, 'a') + "\"}", "{\"error\":\"invalid_request\"}"},
      {"{\"token\":\"" + std::string(32, 'a') + "\",\"cols\":1.5}", "{\"error\":\"invalid_request\"}"},
      {"{\"token\":\"" + std::string(32, 'a') + "\"}", "{\"error\":\"denied\"}"},
      {"{\"token\":\"" + std::string(32, 'b') + "\",\"observe\":true}", "{\"error\":\"denied\"}"},
  };
  for (const auto& c : cases) {
    auto out = py({"first", sock, c.hello}).out;
    EXPECT_EQ(out, c.first + "\nclose 1000\n") << c.hello;
  }
  // No hello at all within its time.
  EXPECT_EQ(py({"silent", sock}).out, "{\"error\":\"invalid_request\"}\nclose 1000\n");
  std::lock_guard l(mu);
  int refused = 0;
  for (auto& line : logged) refused += line == "web terminal refused from ";
  EXPECT_EQ(refused, 1);
}

TEST_F(Web, TerminalSession) {
  if (!havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  start();
  terminalSession();
  std::lock_guard l(backend.mu);
  EXPECT_EQ(backend.starts.back(), "alice web1  web");
}

// Every write's deadline passes in the very turn its write completes: the
// timer's handler, already queued, must not cut the healthy socket.
TEST_F(Web, AWriteDoneAsItsDeadlinePassesKeepsTheSocket) {
  if (!havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  webTimes.write = 0ms;
  start();
  terminalSession();
}

// A small recording limit: the shell's output past it never reaches the
// browser, the session ends with its own reason and exit status, and the
// recording holds what came before, within the limit.
TEST_F(Web, TerminalEndsWhenItsRecordingIsFull) {
  if (!havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  srv->RecordLimit = 4096;
  start();
  std::string token = newToken(backend.webTokens, "alice", "web1");
  auto r = py({"full", sock, token});
  EXPECT_EQ(r.out, "before True\nfull True\nafter False\ntexts {\"exit\":1}\nclose 1000\n") << r.out << r.err;
  ASSERT_TRUE(backend.waitEnded(1));
  auto e = ended()[0];
  EXPECT_EQ(e.reason, "recording_limit");
  std::string cast = recording(e.id);
  EXPECT_LE(cast.size(), 4096u);
  EXPECT_NE(cast.find("BEFORE"), std::string::npos) << cast;
  EXPECT_EQ(cast.find("AFTER"), std::string::npos);
  EXPECT_EQ(cast.find("line 2999"), std::string::npos);
  // The bastion's own words go to the browser only.
  EXPECT_EQ(cast.find("recording is full"), std::string::npos);
  // Its log tells a full recording from one it could not write.
  std::lock_guard l(mu);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "session " + e.id + " of alice@web1: the recording reached its size limit"),
            logged.end());
}

// The file manager's recording: the line that no longer fits ends the
// session at its next request.
TEST_F(Web, FileSessionEndsWhenItsRecordingIsFull) {
  srv->RecordLimit = 1024;
  start();
  std::string id = session();
  Http h;
  int requests = 0;
  do {
    h = curl("/files-api/list?path=" + f(""), {}, id);
  } while (h.status == 200 && ++requests < 100);
  EXPECT_EQ(h.status, 403) << h.body;
  EXPECT_EQ(h.error(), "recording_limit");
  EXPECT_GT(requests, 2);
  auto e = ended();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].reason, "recording_limit");
  std::string cast = recording(e[0].id);
  EXPECT_LE(cast.size(), 1024u);
  EXPECT_NE(cast.find("file session alice@web1"), std::string::npos) << cast;
  EXPECT_NE(cast.find("list " + f("").substr(0, f("").size() - 1)), std::string::npos) << cast;
  EXPECT_EQ(curl("/files-api/list?path=" + f(""), {}, id).error(), "no_session");
}

TEST_F(Web, SilentBrowserEndsItsSession) {
  webTimes.ping = 100ms;
  webTimes.silence = 700ms;
  start();
  EXPECT_EQ(sessionEnd("deaf", "ping\n"), "client_gone");
}

// A tab that stops reading while its shell floods it: the write that
// waits for it past its deadline ends the session as a write that failed.
TEST_F(Web, ABrowserThatStopsReadingEndsAsAFailedWrite) {
  webTimes.write = 500ms;
  start();
  EXPECT_EQ(sessionEnd("stalled", "closed\n"), "client_closed");
}

int threadsOfThisProcess() {
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A flood of connections that send half a header and wait. The daemon
// keeps a bounded number of them, each on a thread of its own, and closes
// the others at once; a terminal session opened before goes on meanwhile,
// and once the flood is gone the threads come back down and new
// connections are served again.
TEST_F(Web, AFloodOfHalfHeaders) {
  if (!havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  EXPECT_EQ(bastion::WebTimes{}.request, 10s);
  // Longer than the test: a connection closed at once is told apart from
  // one whose header ran out of time.
  webTimes.request = 120s;
  const int cap = int(bastion::WebHandler::waitingLimit);
  int flood = 2000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t want = rlim_t(flood) + 1024;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(rl.rlim_max, want);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  flood = std::min<int>(flood, int(rl.rlim_cur) - 1024);
  if (flood < 4 * cap) GTEST_SKIP() << "too few descriptors for a flood: " << rl.rlim_cur;
  start();

  const std::string up = tmp.file("up"), go = tmp.file("go");
  std::string token = newToken(backend.webTokens, "alice", "web1");
  proc::Result term;
  std::thread steady([&] { term = py({"steady", sock, token, up, go}); });
  struct Release {
    std::string go;
    std::thread& t;
    ~Release() {
      std::ofstream{go};
      if (t.joinable()) t.join();
    }
  } release{go, steady};
  ASSERT_TRUE(eventually([&] { return fs::exists(up); }, 60s)) << "the terminal did not start";
  const int threadsBefore = threadsOfThisProcess();

  std::vector<pollfd> conns;
  struct CloseAll {
    std::vector<pollfd>& v;
    ~CloseAll() {
      for (auto& p : v) ::close(p.fd);
      v.clear();
    }
  } closeAll{conns};
  const std::string half = "GET /term HTTP/1.1\r\nHost: web.test\r\nOrigin: http://web.test\r\n";
  for (int i = 0; i < flood; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    conns.push_back({fd, POLLIN | POLLRDHUP, 0});
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    // A connection already closed by the daemon may refuse the write.
    (void)!::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  }
  auto closedByDaemon = [&] {
    for (auto& p : conns) p.revents = 0;
    ::poll(conns.data(), conns.size(), 0);
    return int(std::count_if(conns.begin(), conns.end(),
                             [](const pollfd& p) { return (p.revents & (POLLRDHUP | POLLHUP)) != 0; }));
  };
  EXPECT_TRUE(eventually([&] { return closedByDaemon() >= flood - cap; }, 30s)) << closedByDaemon();
  EXPECT_EQ(closedByDaemon(), flood - cap);
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + cap + 8);

  // The terminal opened before the flood works through it.
  { std::ofstream{go}; }
  steady.join();
  EXPECT_EQ(term.out, "texts {\"exit\":7}\nclose 1000\n") << term.err;
  ASSERT_TRUE(backend.waitEnded(1));
  EXPECT_EQ(ended()[0].reason, "exited");
  {
    std::lock_guard l(mu);
    EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                           [](const std::string& line) { return line.rfind("web: connections closed at once", 0) == 0; }),
              logged.end());
  }

  // The flood leaves: its connections and threads go, and the daemon
  // serves again.
  for (auto& p : conns) ::close(p.fd);
  conns.clear();
  EXPECT_TRUE(eventually([&] { return web->running() == 0; }, 30s)) << web->running();
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + 8);
  EXPECT_EQ(openFiles(std::string(31, 'a')).status, 400);
}

// A burst of output (the terminal makes it 21 MB) watched by two observers,
// each in a process of its own. One reads as fast as it can and gets every
// byte in order; the other is stopped, falls behind, and is closed as one
// that fell behind, not told the session ended; the session and its
// operator go on meanwhile.
TEST_F(Web, ObserversOfABurstOfOutput) {
  if (!havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  // The stopped observer neither takes writes nor answers pings while the
  // burst runs: it is dropped by its queue's bound, not by a deadline.
  webTimes.write = 600s;
  webTimes.silence = 600s;
  start();
  const std::string id = nextSessionID();
  const std::string token = newToken(backend.webTokens, "alice", "web1");
  const std::string fastToken = newToken(backend.observeTokens, "root", id);
  const std::string stoppedToken = newToken(backend.observeTokens, "root", id);
  const std::string up = tmp.file("up"), go = tmp.file("go"), end = tmp.file("end");
  auto op = pyChild({"burst", sock, token, up, go, "seq 1 2500000; echo BURST-$((40+2))", "BURST-42", end},
                    tmp.file("operator.out"));
  ASSERT_TRUE(eventually([&] { return fs::exists(up); }, 60s)) << readAll(tmp.file("operator.out"));
  auto fast = pyChild({"watch", sock, fastToken, tmp.file("fast.started")}, tmp.file("fast.out"));
  auto stopped = pyChild({"watch", sock, stoppedToken, tmp.file("stopped.started")}, tmp.file("stopped.out"));
  struct Release {
    std::string end;
    proc::Child& stopped;
    ~Release() {
      stopped.signal(SIGCONT);
      std::ofstream{end};
    }
  } release{end, *stopped};
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp.file("fast.started")) && fs::exists(tmp.file("stopped.started")); },
                         60s));
  stopped->signal(SIGSTOP);
  { std::ofstream{go}; }
  ASSERT_TRUE(eventually([&] { return readAll(tmp.file("operator.out")).find("operator saw BURST-42") != std::string::npos; },
                         300s))
      << readAll(tmp.file("operator.out"));
  // The whole burst was handed to the observers before the operator saw its
  // end: the stopped one's queue has gone past its bound.
  stopped->signal(SIGCONT);
  EXPECT_EQ(stopped->wait(), 0);
  std::string so = readAll(tmp.file("stopped.out"));
  std::istringstream lines(so);
  std::string start, numbers, endLine;
  std::getline(lines, start);
  std::getline(lines, numbers);
  std::getline(lines, endLine);
  EXPECT_EQ(start, "start alice web1") << so;
  long long first = 0, last = 0;
  char ordered[8] = {};
  EXPECT_EQ(std::sscanf(numbers.c_str(), "numbers %lld %lld %7s", &first, &last, ordered), 3) << so;
  EXPECT_EQ(first, 1) << so;
  EXPECT_LT(last, 2500000) << so;
  EXPECT_STREQ(ordered, "True") << so;
  EXPECT_EQ(endLine, "end close 4000 fell behind the session's output") << so;

  { std::ofstream{end}; }
  EXPECT_EQ(op->wait(), 0);
  EXPECT_EQ(readAll(tmp.file("operator.out")), "operator saw BURST-42\ntexts {\"exit\":0}\nclose 1000\n");
  EXPECT_EQ(fast->wait(), 0);
  EXPECT_EQ(readAll(tmp.file("fast.out")), "start alice web1\nnumbers 1 2500000 True\nend exit 0 close 1000\n");
  ASSERT_TRUE(backend.waitEnded(1));
  EXPECT_EQ(ended()[0].reason, "exited");
  std::lock_guard l(mu);
  int watches = 0;
  for (auto& line : logged) watches += line == "root watches session " + id + " (alice@web1)";
  EXPECT_EQ(watches, 2);
}

}  // namespace

namespace {

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(Web, BrowserThroughTheFrontServer) {
  const char* chromium = "/usr/bin/chromium";
  const char* nginx = "/usr/sbin/nginx";
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (::access(nginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  if (!havePythonWebsockets()) GTEST_SKIP() << "python3-websockets is not installed";
  start();
  // nginx runs as nobody with a prefix of its own: it reaches the socket
  // and its page, and nothing of the host's nginx is used.
  const std::string prefix = tmp.file("nginx");
  fs::create_directories(prefix + "/www");
  fs::create_directories(prefix + "/tmp");
  fs::copy_file(std::string(std::getenv("TAVRION_TEST_SRC")) + "/tests/bastion/web/term.html",
                prefix + "/www/term.html");
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(sock.c_str(), 0666);
  const int port = testing_support::FreeLoopbackPort();
  const std::string conf = prefix + "/nginx.conf";
  std::ofstream(conf) << "daemon off;\nworker_processes 1;\npid " << prefix << "/nginx.pid;\nerror_log " << prefix
                      << "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " << prefix
                      << "/tmp/body;\n  proxy_temp_path " << prefix << "/tmp/proxy;\n  fastcgi_temp_path " << prefix
                      << "/tmp/fcgi;\n  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n  scgi_temp_path " << prefix
                      << "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" << port << ";\n    root " << prefix
                      << "/www;\n    location = /term.html { default_type text/html; }\n    location / {\n"
                      << "      proxy_pass http://unix:" << sock << ":;\n      proxy_http_version 1.1;\n"
                      << "      proxy_set_header Upgrade $http_upgrade;\n      proxy_set_header Connection \"upgrade\";\n"
                      << "      proxy_set_header Host $http_host;\n      proxy_set_header X-Real-IP $remote_addr;\n"
                      << "    }\n  }\n}\n";
  proc::Spec chown;
  chown.argv = {"/bin/chown", "-R", "nobody:nogroup", prefix};
  chown.timeout = 10s;
  ASSERT_TRUE(proc::Run(chown).ok());
  // nginx and its worker: a group of their own, ended with the test.
  auto front = testing_support::ChildProcess::Fork([&] {
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", nginx, "-p",
            prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
  });
  ASSERT_TRUE(eventually([&] { return accepting(port); }, 20s)) << readAll(prefix + "/error.log");

  std::string token = newToken(backend.webTokens, "alice", "web1");
  const std::string shot = tmp.file("web_terminal.png");
  proc::Spec b;
  b.argv = {python,
            std::string(std::getenv("TAVRION_TEST_SRC")) + "/tests/bastion/web/browser.py",
            chromium,
            tmp.file("profile"),
            "http://127.0.0.1:" + std::to_string(port) + "/term.html?token=" + token +
                "&command=echo%20web-%24((6*7))%3B%20exit%205",
            "closed 1000",
            shot};
  // TMPDIR: the browser's own temporary folders (its singleton's socket)
  // go with the test's folder, not into the host's /tmp.
  b.env = proc::Env({"HOME=" + tmp.path(), "TMPDIR=" + tmp.path(), "PATH=/usr/bin:/bin"});
  b.timeout = 90s;
  auto r = proc::Run(b);
  EXPECT_NE(r.out.find("web-42"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("{\"exit\":5} closed 1000"), std::string::npos) << r.out;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);
  {
    std::lock_guard l(backend.mu);
    ASSERT_FALSE(backend.starts.empty());
    EXPECT_EQ(backend.starts.back(), "alice web1 127.0.0.1 web");
  }

  // An administrator's page watching a terminal through the front while it
  // bursts: the page sees the whole burst in order (or that it fell
  // behind), never that the session ended while it runs.
  const std::string id = nextSessionID();
  const std::string opToken = newToken(backend.webTokens, "alice", "web1");
  const std::string watchToken = newToken(backend.observeTokens, "root", id);
  const std::string up = tmp.file("page.up"), go = tmp.file("page.go"), end = tmp.file("page.end");
  auto op = pyChild({"burst", sock, opToken, up, go, "seq 1 300000; echo BURST-$((40+2))", "BURST-42", end},
                    tmp.file("page-operator.out"));
  struct Release {
    std::string go, end;
    ~Release() {
      std::ofstream{go};
      std::ofstream{end};
    }
  } release{go, end};
  ASSERT_TRUE(eventually([&] { return fs::exists(up); }, 60s)) << readAll(tmp.file("page-operator.out"));
  b.argv[3] = tmp.file("profile-observer");
  b.argv[4] = "http://127.0.0.1:" + std::to_string(port) + "/term.html?observe=1&last=300000&token=" + watchToken;
  b.argv[5] = "burst whole 300000|fell behind|session ended|out of order";
  b.argv[6] = tmp.file("observer.png");
  proc::Result page;
  std::thread watching([&] { page = proc::Run(b); });
  const std::string watches = "root watches session " + id + " (alice@web1)";
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return std::find(logged.begin(), logged.end(), watches) != logged.end();
  }, 60s));
  { std::ofstream{go}; }
  watching.join();
  EXPECT_TRUE(page.out.find("burst whole 300000") != std::string::npos ||
              page.out.find("fell behind the session's output") != std::string::npos)
      << page.out << page.err;
  EXPECT_EQ(page.out.find("session ended"), std::string::npos) << page.out;
  EXPECT_EQ(page.out.find("out of order"), std::string::npos) << page.out;
  { std::ofstream{end}; }
  EXPECT_EQ(op->wait(), 0);
  EXPECT_EQ(readAll(tmp.file("page-operator.out")), "operator saw BURST-42\ntexts {\"exit\":0}\nclose 1000\n");
}

}  // namespace
