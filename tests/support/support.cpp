#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app_users.hpp"
#include "store/store.hpp"

extern char** environ;

namespace testing_support {

LoopbackListener ListenOnLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket for a loopback listener");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  return {fd, a};
}

int FreeLoopbackPort() {
  LoopbackListener l = ListenOnLoopback(1);
  ::close(l.fd);
  return l.port();
}

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run the tests through scripts/test");
  return v;
}
}  // namespace

bool SleepsInPoll(pid_t tid) {
  // "running", or the number of the call the thread sleeps in and its
  // arguments.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

std::string ProcessTag() {
  // The launcher's mark, unique among the programs of a run however deep
  // their roots nest.
  const char* root = std::getenv("TAVRION_PRIVATE_ROOT");
  return (root ? std::string(root) + "_" : std::string()) + std::to_string(::getpid());
}

bool CanLayOverlayOn(const std::string& lower) {
  TempDir d;
  proc::Spec s;
  s.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mkdir \"$2/u\" \"$2/w\" \"$2/m\" && mount -t overlay overlay -o \"lowerdir=$1,upperdir=$2/u,workdir=$2/w\" \"$2/m\"",
            "sh", lower, d.path()};
  s.timeout = std::chrono::seconds(30);
  return proc::Run(s).ok();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TavrionBin() { return env("TAVRION_TEST_BIN"); }
std::string SourceDir() { return env("TAVRION_TEST_SRC"); }

proc::Result RunTavrion(const std::vector<std::string>& args, const std::string& input,
                        const std::vector<std::string>& extraEnv) {
  proc::Spec s;
  s.argv.push_back(TavrionBin());
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.input = input;
  s.timeout = std::chrono::seconds(60);
  // A variable of `extraEnv` takes the place of the inherited one: the
  // program would read the first of two.
  auto named = [](const std::string& v, const std::string& w) {
    auto eq = w.find('=');
    return eq != std::string::npos && v.compare(0, eq + 1, w, 0, eq + 1) == 0;
  };
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string v(*p);
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || named(v, x);
    if (!replaced) e.push_back(std::move(v));
  }
  e.insert(e.end(), extraEnv.begin(), extraEnv.end());
  s.env = e;
  return proc::Run(s);
}

proc::Result RunIsolated(const std::vector<std::string>& argv, const Isolation& iso, const std::string& input) {
  // The shell only mounts, then hands over to the program: every path and
  // argument reaches it as its own word.
  static const char* script =
      "set -e\n"
      "if [ -n \"$1\" ]; then mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/upper,workdir=$1/work\" /etc; fi\n"
      "shift\n"
      "while [ \"$1\" != -- ]; do\n"
      "  case \"$1\" in\n"
      "    -ro) mount -t tmpfs -o ro tmpfs \"$2\" ;;\n"
      "    -tmpfs) mount -t tmpfs tmpfs \"$2\" ;;\n"
      "    -mkdir) mkdir -p \"$2\" ;;\n"
      "    *) mount --bind \"$1\" \"$2\" ;;\n"
      "  esac\n"
      "  shift 2\n"
      "done\n"
      "shift\n"
      "exec \"$@\"\n";
  proc::Spec s;
  s.argv = {"/usr/bin/unshare", "--mount", "--uts", "--propagation", "private"};
  if (iso.net) s.argv.push_back("--net");
  s.argv.insert(s.argv.end(), {"--", "/bin/sh", "-c", script, "sh", iso.etcOverlay});
  for (const auto& dst : iso.tmpfs) s.argv.insert(s.argv.end(), {"-tmpfs", dst});
  for (const auto& [src, dst] : iso.binds) s.argv.insert(s.argv.end(), {src, dst});
  for (const auto& dst : iso.readOnly) s.argv.insert(s.argv.end(), {"-ro", dst});
  for (const auto& dst : iso.mkdirs) s.argv.insert(s.argv.end(), {"-mkdir", dst});
  s.argv.push_back("--");
  s.argv.insert(s.argv.end(), argv.begin(), argv.end());
  s.input = input;
  s.timeout = std::chrono::seconds(60);
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  s.env = e;
  return proc::Run(s);
}

proc::Result RunTavrionIsolated(const std::vector<std::string>& args, const Isolation& iso,
                                const std::string& input) {
  std::vector<std::string> argv{TavrionBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunIsolated(argv, iso, input);
}

std::string PrepareEtcOverlay(const std::string& dir) {
  std::filesystem::create_directories(dir + "/upper");
  std::filesystem::create_directories(dir + "/work");
  return dir + "/upper";
}

std::string PasswdWithApplicationUsers(const std::vector<std::string>& entries) {
  std::ifstream in("/etc/passwd");
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("tavrion-", 0) != 0) out += line + "\n";
  for (const auto& e : entries) out += e + "\n";
  return out;
}

text::json Envelope(const proc::Result& r) { return text::ParseJSONOrThrow(r.out); }

TestDatabase::TestDatabase(const std::string& tag) {
  name_ = "t_" + tag + "_" + ProcessTag();
  Reset();
  ::setenv("TAVRION_DB_NAME", name_.c_str(), 1);
}

void TestDatabase::Reset() {
  config::Config c = config::Load();
  c.DBName = "";
  auto db = store::Db::Connect(c);
  db.Simple("DROP DATABASE IF EXISTS `" + name_ + "`");
  db.Simple("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
}

TestDatabase::~TestDatabase() {
  try {
    config::Config c = config::Load();
    c.DBName = "";
    auto db = store::Db::Connect(c);
    db.Simple("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (...) {
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrion-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace testing_support
