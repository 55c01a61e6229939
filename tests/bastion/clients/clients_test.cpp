// The bastion with the SSH clients people use, each doing what its users do
// with it, on the whole road (ssh_road.hpp): `bastion serve` as built, the
// real broker answering every question from the database, the real agent,
// and real second-factor codes with their replay guard. One road serves the
// whole program; each client family logs in as an operator of its own, so
// that no code has to wait for its step. After every client the daemon is
// the one that started, the OpenSSH session opened before the first still
// answers, every session the client opened has ended, and a client that
// logged in as its users do left no failed authentication behind.
//
// Interactive clients (PuTTY's, Dropbear's, OpenSSH's terminal) are typed
// into in a terminal of their own by terminal.py; the Python libraries run
// the scripts beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "ssh_road.hpp"
#include "store/store.hpp"

using namespace road;

namespace {

std::string beside(const std::string& name) { return testing_support::SourceDir() + "/tests/bastion/clients/" + name; }

// A file of random bytes, `size` long.
std::string randomBytes(std::size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class Clients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testing_support::TempDir;
    road = new SshRoad(*tmp);
    database = new testing_support::TestDatabase("bclients");
    auto migrated = testing_support::RunTavrion({"db", "migrate", "--output=json"});
    EXPECT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
    ready = migrated.exitCode == 0 && road->startBroker() && road->startBastion() && road->startFront() &&
            road->enrol("web1") && road->startAgent("web1") && openSentry();
    hostKey = readFile("/quillbar/tavrion/bastion/host_key.fingerprint");
    hostKey = hostKey.substr(0, hostKey.find('\n'));
  }
  static void TearDownTestSuite() {
    if (sentry.running()) {
      sentry.end();
      ::close(sentryIn);
    }
    delete road;
    delete database;
    delete tmp;
  }

  void SetUp() override {
    if (!ready) GTEST_FAIL() << "the road is not up";
    // A client after the daemon's end would only wait for it.
    if (!road->bastion->running()) GTEST_FAIL() << "the daemon has ended:\n" << road->bastion->output();
    bastionPid = road->bastion->pid();
    authLog = readFile(authLogPath);
  }

  void TearDown() override {
    if (bastionPid == 0) return;  // not begun
    if (!road->bastion->running()) {
      ADD_FAILURE() << "the daemon has ended:\n" << road->bastion->output();
      return;
    }
    EXPECT_EQ(road->bastion->pid(), bastionPid);
    EXPECT_TRUE(sentryAnswers()) << "the OpenSSH session opened first no longer answers:\n" << readFile(sentryOut);
    for (const auto& op : ops) {
      EXPECT_TRUE(waitFor([&] { return openRows(op) == 0; })) << op << " has sessions open";
    }
    if (cleanLogins) {
      EXPECT_EQ(readFile(authLogPath), authLog) << "a failed authentication was logged";
    }
    if (HasFailure()) std::fprintf(stderr, "bastion:\n%s\n", road->bastion->output().c_str());
  }

  // What of a client's programs and Python modules is not installed (all
  // of them come with scripts/deps); empty when all are.
  static std::string missing(const std::vector<std::string>& programs, const std::vector<std::string>& modules = {}) {
    std::string out;
    for (const auto& p : programs)
      if (::access(p.c_str(), X_OK) != 0) out += " " + p;
    for (const auto& m : modules)
      if (run({"/usr/bin/python3", "-c", "import " + m}).exitCode != 0) out += " python3-" + m;
    return out;
  }

  static int64_t openRows(const std::string& op) {
    return store::Open()
        .QueryRow("SELECT COUNT(*) FROM bastion_sessions WHERE username = ? AND ended_at IS NULL", {op})
        ->Int(0);
  }

  // An operator of the client's own, with its key also in PuTTY's and
  // Dropbear's formats.
  Codes& operatorOf(const std::string& name) {
    ops.push_back(name);
    Codes& c = codes.emplace(name, road->addOperator(name)).first->second;
    run({"/usr/bin/puttygen", tmp->file(name), "-O", "private", "-o", tmp->file(name + ".ppk")});
    run({"/usr/bin/dropbearconvert", "openssh", "dropbear", tmp->file(name), tmp->file(name + ".db")});
    return c;
  }
  std::string login(const std::string& op) const { return op + "-web1"; }

  static proc::Result run(std::vector<std::string> argv, const std::string& input = "",
                          std::vector<std::string> env = {}, std::chrono::seconds limit = 120s) {
    proc::Spec s;
    s.argv = std::move(argv);
    s.input = input;
    env.insert(env.end(), {"HOME=" + tmp->path(), "PATH=/usr/bin:/bin", "TERM=xterm", "PYTHONDONTWRITEBYTECODE=1"});
    s.env = env;
    s.timeout = limit * testing_support::Slowdown;
    return proc::Run(s);
  }

  // A client in a terminal of its own, typed into by the steps (terminal.py).
  static proc::Result typed(std::vector<std::string> argv, const json& steps, std::chrono::seconds limit = 60s) {
    argv.insert(argv.begin(), {"/usr/bin/python3", beside("terminal.py"), "--timeout",
                               std::to_string(limit.count() * testing_support::Slowdown), "--"});
    return run(argv, steps.dump(), road->clientEnv(), 2 * limit);
  }

  // A client's last line from terminal.py: "exit <status>".
  static bool exited(const proc::Result& r, int status) {
    return r.exitCode == 0 && r.out.find("\nexit " + std::to_string(status) + "\n") != std::string::npos;
  }

  // The steps of a terminal session that logs in with `code`: the size the
  // terminal had, a new one, and the exit status 7.
  static json shellSteps(const std::string& code) {
    return json::array({json::array({"expect", "Verification code"}), json::array({"send", code + "\r"}),
                        json::array({"expect", "Session recorded."}),
                        json::array({"send", "echo S$(stty size)E\r"}), json::array({"expect", "S24 80E"}),
                        json::array({"resize", 30, 100}),
                        // The new size travels beside the keys: asked until it shows.
                        json::array({"ask", "echo S$(stty size)E\r", "S30 100E"}), json::array({"send", "exit 7\r"})});
  }

  // One of the Python scripts beside this file, as `op` with its next code
  // (or the codes given, one for each connection).
  proc::Result python(const std::string& script, const std::string& op, std::vector<std::string> args,
                      std::string code = "") {
    if (code.empty()) code = codes.at(op).next();
    args.insert(args.begin(), {"/usr/bin/python3", beside(script)});
    args.insert(args.end(), {"--port", std::to_string(road->sshPort), "--login", login(op), "--key", tmp->file(op),
                             "--code", code, "--dir", tmp->path()});
    return run(args);
  }

  // A file on the managed server, in the home of its `tavrion` user, where
  // relative paths of file sessions land.
  static std::string remote(const std::string& name) { return road->home + "/" + name; }
  static void putRemote(const std::string& name, const std::string& content) {
    writeFile(remote(name), content);
    ::chown(remote(name).c_str(), serverUid, serverUid);
  }

  // The files of a client's file work, named after `p`: p-up.bin to put,
  // get and move, and for the resumed transfers the first megabyte of
  // p-remote-part.bin on the server and of p-part.bin here, the whole of
  // p-whole.bin on the server. Returns the bytes they all share.
  static std::string filesFor(const std::string& p, uint64_t seed) {
    std::string data = randomBytes(3 << 20, seed);
    tmp->write(p + "-up.bin", data);
    tmp->write(p + "-part.bin", data.substr(0, 1 << 20));
    putRemote(p + "-remote-part.bin", data.substr(0, 1 << 20));
    putRemote(p + "-whole.bin", data);
    return data;
  }
  // After put p-up.bin, get it as p-down.bin, move it to p-moved.bin and
  // remove that, resume p-up.bin up to p-remote-part.bin, p-whole.bin
  // down to p-part.bin.
  static void expectFilesDone(const std::string& p, const std::string& data) {
    EXPECT_EQ(readFile(tmp->file(p + "-down.bin")), data) << "get";
    EXPECT_FALSE(std::filesystem::exists(remote(p + "-up.bin"))) << "rename";
    EXPECT_FALSE(std::filesystem::exists(remote(p + "-moved.bin"))) << "remove";
    EXPECT_EQ(readFile(remote(p + "-remote-part.bin")), data) << "resumed upload";
    EXPECT_EQ(readFile(tmp->file(p + "-part.bin")), data) << "resumed download";
  }

  // Waits for the file on the server to pass `bytes`: a transfer under way.
  static bool growing(const std::string& name, std::uintmax_t bytes) {
    return waitFor([&] {
      std::error_code ec;
      auto size = std::filesystem::file_size(remote(name), ec);
      return !ec && size > bytes;
    }, 60s);
  }

  // A client in the background, in a process group of its own, its input
  // `in` (-1: nothing), its output and errors the file `out`.
  static testing_support::ChildProcess spawn(std::vector<std::string> argv, std::vector<std::string> env, int in,
                                             const std::string& out) {
    std::vector<char*> a, e;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    for (auto& x : env) e.push_back(x.data());
    e.push_back(nullptr);
    return testing_support::ChildProcess::Fork([&] {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in >= 0 ? in : ::open("/dev/null", O_RDONLY), 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      ::execve(a[0], a.data(), e.data());
    });
  }

  // A transfer cut: the client that uploads `name` killed once the file
  // on the server has grown past a megabyte, before it is whole.
  static bool cutUpload(const std::vector<std::string>& argv, const std::string& name, std::uintmax_t whole) {
    auto client = spawn(argv, road->clientEnv(), -1, tmp->file(name + ".out"));
    bool under = growing(name, 1 << 20);
    client.end();
    std::error_code ec;
    EXPECT_TRUE(under) << readFile(tmp->file(name + ".out"));
    EXPECT_LT(std::filesystem::file_size(remote(name), ec), whole) << "the transfer was over before its cut";
    return under;
  }

  // The OpenSSH session opened before every client: a shell that echoes
  // what is typed into a pipe, its output in a file.
  static bool openSentry() {
    Codes& c = codes.emplace("sentry", road->addOperator("sentry")).first->second;
    road->nextCode(c);
    sentryOut = tmp->file("sentry.out");
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    sentry = spawn(road->ssh("sentry", "web1"), road->clientEnv(), in[0], sentryOut);
    ::close(in[0]);
    sentryIn = in[1];
    return sentryAnswers();
  }
  static bool sentryAnswers() {
    const std::string mark = "sentry" + std::to_string(++sentryAsked);
    const std::string line = "echo " + mark + "-$((40+2))\n";
    (void)!::write(sentryIn, line.data(), line.size());
    return waitFor([&] { return readFile(sentryOut).find(mark + "-42") != std::string::npos; }, 30s);
  }

  static inline testing_support::TempDir* tmp = nullptr;
  static inline SshRoad* road = nullptr;
  static inline testing_support::TestDatabase* database = nullptr;
  static inline bool ready = false;
  static inline std::string hostKey;  // the bastion's host key fingerprint, for PuTTY
  static inline std::map<std::string, Codes> codes;
  static inline testing_support::ChildProcess sentry;
  static inline int sentryIn = -1, sentryAsked = 0;
  static inline std::string sentryOut;
  static inline const std::string authLogPath = "/quillbar/tavrion/logs/bastion-auth.log";

  pid_t bastionPid = 0;
  std::string authLog;
  bool cleanLogins = true;      // a client whose refusal is the point says false
  std::vector<std::string> ops;  // the operators of this client
};

}  // namespace

// OpenSSH over one multiplexed connection, as people keep one open
// (ControlMaster): a terminal session, commands refused one after another,
// files with resumed transfers, a transfer whose client is killed.
TEST_F(Clients, OpenSSH) {
  if (auto m = missing({"/usr/bin/ssh", "/usr/bin/sftp"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("openssh");
  const std::string ctl = tmp->file("openssh.ctl");
  road->nextCode(codes);
  auto master = run(road->ssh("openssh", "web1", {"-M", "-S", ctl, "-f", "-N"}), "", road->clientEnv());
  ASSERT_EQ(master.exitCode, 0) << master.err;
  const std::vector<std::string> mux = {"-S", ctl, "-o", "ControlMaster=no"};
  auto muxed = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), mux.begin(), mux.end());
    return road->ssh("openssh", "web1", extra);
  };

  auto steps = shellSteps("");
  steps.erase(0);  // no code over the open connection
  steps.erase(0);
  auto shell = typed(muxed({"-tt"}), steps);
  EXPECT_TRUE(exited(shell, 7)) << shell.out << shell.err;

  // Commands on the server are refused (the master says so in its own
  // log; the client ends with 255), and the connection serves on.
  for (int i = 0; i < 5; ++i) {
    auto r = run(muxed({"md5sum", "/dev/null"}), "", road->clientEnv());
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  }

  const std::string data = filesFor("os", 1);
  tmp->write("os.batch", "ls\nput " + tmp->file("os-up.bin") + " os-up.bin\nget os-up.bin " + tmp->file("os-down.bin") +
                             "\nrename os-up.bin os-moved.bin\nrm os-moved.bin\nreput " + tmp->file("os-up.bin") +
                             " os-remote-part.bin\nreget os-whole.bin " + tmp->file("os-part.bin") + "\nls\n");
  std::vector<std::string> sftp = road->sftp("openssh", "web1", tmp->file("os.batch"), {"-o", "ControlPath=" + ctl,
                                                                                        "-o", "ControlMaster=no"});
  auto files = run(sftp, "", road->clientEnv());
  EXPECT_EQ(files.exitCode, 0) << files.out << files.err;
  expectFilesDone("os", data);

  // A transfer cut: its client killed half-way (the transfer slowed to a
  // megabyte a second for it), the connection goes on.
  tmp->write("os-big.bin", randomBytes(32 << 20, 2));
  tmp->write("os-big.batch", "put " + tmp->file("os-big.bin") + " os-big.bin\n");
  cutUpload(road->sftp("openssh", "web1", tmp->file("os-big.batch"),
                       {"-l", "8000", "-o", "ControlPath=" + ctl, "-o", "ControlMaster=no"}),
            "os-big.bin", 32 << 20);
  shell = typed(muxed({"-tt"}), steps);
  EXPECT_TRUE(exited(shell, 7)) << shell.out << shell.err;
  run(road->ssh("openssh", "web1", {"-S", ctl, "-O", "exit"}), "", road->clientEnv());
}

// asyncssh and paramiko as scripts use them (asyncssh_client.py,
// paramiko_client.py): a terminal, files, and a transfer cut by dropping
// the connection.
TEST_F(Clients, PythonLibraries) {
  for (const std::string lib : {"asyncssh", "paramiko"}) {
    SCOPED_TRACE(lib);
    // scripts/deps installs both: one missing is a failure, never a pass.
    if (auto m = missing({}, {lib}); !m.empty()) {
      ADD_FAILURE() << "not installed:" << m;
      continue;
    }
    operatorOf(lib);
    auto r = python(lib + "_client.py", lib, {"use"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char* step : {"ok shell", "ok sftp", "ok cut"}) EXPECT_NE(r.out.find(step), std::string::npos) << r.out;
  }
}

// What rclone's pool and asyncssh's conn.run() do at every connection, on
// the daemon as built: an SFTP session and beside it three channels at a
// time, each refusing a command and closed again, five after another; two
// connections of each of two operators (two codes each, good at once) for
// each library, both libraries at once.
TEST_F(Clients, RefusedProbesOverManyConnections) {
  if (auto m = missing({}, {"asyncssh", "paramiko"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  std::vector<std::pair<std::string, std::string>> runs;  // library, operator
  std::map<std::string, std::string> twoCodes;
  for (const std::string lib : {"asyncssh", "paramiko"})
    for (int k = 0; k < 2; ++k) {
      const std::string op = lib.substr(0, 5) + "probe" + std::to_string(k);
      Codes& codes = operatorOf(op);
      twoCodes[op] = codes.next();
      twoCodes[op] += "," + codes.next();
      runs.emplace_back(lib, op);
    }
  auto probe = [&](const std::string& lib) {
    for (const auto& [l, op] : runs) {
      if (l != lib) continue;
      auto r = python(lib + "_client.py", op, {"probes", "--connections", "2", "--channels", "3", "--runs", "5"},
                      twoCodes.at(op));
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("ok probes 30 refused"), std::string::npos) << op << ": " << r.out;
    }
  };
  std::thread other(probe, "paramiko");
  probe("asyncssh");
  other.join();
}

// Go's x/crypto/ssh with pkg/sftp (go_client.go, built against Debian's
// packaged sources), over one connection with the host key pinned: a
// terminal, commands refused, files; then fifty sessions each closed the
// moment the SFTP subsystem is granted, without waiting for the server's
// close, none refused; then fifty files put, each in an SFTP session of its
// own.
TEST_F(Clients, Go) {
  const char* bin = std::getenv("TAVRION_GO_CLIENT");
  if (!bin || ::access(bin, X_OK) != 0)
    GTEST_SKIP() << "Go's client was not built (golang-go, golang-golang-x-crypto-dev, golang-github-pkg-sftp-dev)";
  Codes& codes = operatorOf("golang");
  std::vector<std::string> copied;
  for (int i = 0; i < 50; ++i) {
    copied.push_back(randomBytes(64 << 10, 200 + static_cast<uint64_t>(i)));
    tmp->write("go-copy-" + std::to_string(i) + ".bin", copied.back());
  }
  auto r = run({bin, "--port", std::to_string(road->sshPort), "--login", login("golang"), "--key", tmp->file("golang"),
                "--code", codes.next(), "--dir", tmp->path(), "--hostkey", hostKey, "--runs", "50", "use", "quick",
                "copies"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* step : {"ok shell", "ok refused", "ok sftp", "ok quick 50", "ok copies 50"})
    EXPECT_NE(r.out.find(step), std::string::npos) << r.out << r.err;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "go-copy-" + std::to_string(i) + ".bin";
    EXPECT_EQ(readFile(remote(name)), copied[static_cast<std::size_t>(i)]) << name;
  }
}

// node's ssh2 (node_client.js; the package installed into the build tree
// from its lockfile), over one connection with the host key pinned: a
// terminal, commands refused, files; then fifty sessions each closed the
// moment the SFTP subsystem is granted, and fifty SFTP sessions each ended
// with sftp.end() the moment it is ready, none refused.
TEST_F(Clients, Node) {
  const char* node = std::getenv("TAVRION_NODE");
  const char* modules = std::getenv("TAVRION_NODE_MODULES");
  if (!node || !modules || ::access((std::string(modules) + "/ssh2/package.json").c_str(), R_OK) != 0)
    GTEST_SKIP() << "node's ssh2 is not in the build tree (npm ci from tests/bastion/clients/node: see the build's warning)";
  Codes& codes = operatorOf("nodessh");
  auto r = run({node, beside("node_client.js"), "use", "quick", "ended", "--port", std::to_string(road->sshPort), "--login",
                login("nodessh"), "--key", tmp->file("nodessh"), "--code", codes.next(), "--dir", tmp->path(),
                "--hostkey", hostKey, "--runs", "50"},
               "", {std::string("NODE_PATH=") + modules});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* step : {"ok shell", "ok refused", "ok sftp", "ok quick 50", "ok ended 50"})
    EXPECT_NE(r.out.find(step), std::string::npos) << r.out << r.err;
}

// sshfs (FUSE over OpenSSH's ssh, the code typed through its askpass): the
// server's folder mounted here, in the test's own mount namespace, and used
// as a folder is: files written and read back whole, one renamed, one
// removed, a large one written and read in pieces, the folder listed; round
// after round for TAVRION_SSHFS_SECONDS (one round unless set). Unmounted,
// sshfs ends, and its one session with it.
TEST_F(Clients, Sshfs) {
  if (auto m = missing({"/usr/bin/sshfs", "/usr/bin/fusermount3", "/usr/bin/ssh"}); !m.empty())
    GTEST_SKIP() << "not installed:" << m;
  if (int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) GTEST_SKIP() << "no /dev/fuse here";
  else ::close(fd);
  Codes& codes = operatorOf("sshfs");
  const std::string mnt = tmp->file("sshfs-mnt");
  std::filesystem::create_directories(mnt);
  putRemote("sshfs-marker", "here\n");
  road->nextCode(codes);
  const std::string sshCommand = "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                 "-o IdentitiesOnly=yes -i " + tmp->file("sshfs");
  auto fs = spawn({"/usr/bin/sshfs", "-f", "-p", std::to_string(road->sshPort), "-o", "ssh_command=" + sshCommand,
                   login("sshfs") + "@127.0.0.1:", mnt},
                  road->clientEnv(), -1, tmp->file("sshfs.out"));
  // A case that fails half-way leaves no mount behind its daemon's end.
  struct Unmount {
    std::string at;
    ~Unmount() { run({"/usr/bin/fusermount3", "-u", "-z", at}); }
  } unmount{mnt};
  ASSERT_TRUE(waitFor([&] { return !fs.alive() || std::filesystem::exists(mnt + "/sshfs-marker"); }, 60s) && fs.alive())
      << readFile(tmp->file("sshfs.out"));
  const char* secs = std::getenv("TAVRION_SSHFS_SECONDS");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? std::atoi(secs) : 0);
  int round = 0;
  do {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string p = "fs" + std::to_string(round) + "-";
    std::vector<std::string> data;
    for (int i = 0; i < 20; ++i) {
      data.push_back(randomBytes(256 << 10, 300 + static_cast<uint64_t>(round * 20 + i)));
      writeFile(mnt + "/" + p + std::to_string(i), data.back());
    }
    for (int i = 0; i < 20; ++i) {
      const std::string name = p + std::to_string(i);
      ASSERT_EQ(readFile(mnt + "/" + name), data[static_cast<std::size_t>(i)]) << name;
      ASSERT_EQ(readFile(remote(name)), data[static_cast<std::size_t>(i)]) << name;
    }
    std::filesystem::rename(mnt + "/" + p + "0", mnt + "/" + p + "moved");
    std::filesystem::remove(mnt + "/" + p + "1");
    const std::string big = randomBytes(16 << 20, 400 + static_cast<uint64_t>(round));
    writeFile(mnt + "/" + p + "big", big);
    std::ifstream in(mnt + "/" + p + "big", std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t at = 0; at < big.size(); at += piece.size()) {
      in.seekg(static_cast<std::streamoff>(big.size() - at - piece.size()));
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      ASSERT_EQ(piece, big.substr(big.size() - at - piece.size(), piece.size())) << "at " << at;
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mnt)) names.insert(e.path().filename().string());
    EXPECT_TRUE(names.count(p + "moved") && !names.count(p + "0") && !names.count(p + "1") && names.count(p + "19"));
    for (const auto& n : names)
      if (n.rfind(p, 0) == 0) std::filesystem::remove(mnt + "/" + n);
    ++round;
  } while (std::chrono::steady_clock::now() < until);
  std::fprintf(stderr, "sshfs: %d rounds\n", round);
  auto un = run({"/usr/bin/fusermount3", "-u", mnt});
  EXPECT_EQ(un.exitCode, 0) << un.err;
  auto st = fs.waitFor(30s * testing_support::Slowdown);
  ASSERT_TRUE(st.has_value()) << "sshfs did not end once unmounted";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << readFile(tmp->file("sshfs.out"));
}

// PuTTY's plink: a terminal session, then a command, which is refused.
TEST_F(Clients, Plink) {
  if (auto m = missing({"/usr/bin/plink", "/usr/bin/puttygen"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("plink");
  auto plink = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"/usr/bin/plink", "-ssh", "-P", std::to_string(road->sshPort), "-i",
                                  tmp->file("plink.ppk"), "-hostkey", hostKey, "-no-antispoof"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto shell = typed(plink({"-t", login("plink") + "@127.0.0.1"}), shellSteps(codes.next()));
  EXPECT_TRUE(exited(shell, 7)) << shell.out;
  auto refused = typed(plink({login("plink") + "@127.0.0.1", "md5sum", "/dev/null"}),
                       json::array({json::array({"expect", "Verification code"}),
                                    json::array({"send", codes.next() + "\r"}),
                                    json::array({"expect", "Server refused to start a shell/command"})}));
  EXPECT_TRUE(exited(refused, 1)) << refused.out;
}

// PuTTY's psftp, typed into: list, put, get, rename, remove, and both
// resumed transfers; then a transfer whose client is killed half-way.
TEST_F(Clients, Psftp) {
  if (auto m = missing({"/usr/bin/psftp", "/usr/bin/puttygen"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("psftp");
  const std::vector<std::string> psftp = {"/usr/bin/psftp", "-P", std::to_string(road->sshPort), "-i",
                                          tmp->file("psftp.ppk"), "-hostkey", hostKey, login("psftp") + "@127.0.0.1"};
  const std::string data = filesFor("ps", 3);
  json steps = json::array({json::array({"expect", "Verification code"}), json::array({"send", codes.next() + "\r"})});
  for (const std::string& cmd : std::vector<std::string>{"ls", "put " + tmp->file("ps-up.bin") + " ps-up.bin",
                                 "get ps-up.bin " + tmp->file("ps-down.bin"), "mv ps-up.bin ps-moved.bin",
                                 "rm ps-moved.bin", "reput " + tmp->file("ps-up.bin") + " ps-remote-part.bin",
                                 "reget ps-whole.bin " + tmp->file("ps-part.bin")}) {
    steps.push_back(json::array({"expect", "psftp> "}));
    steps.push_back(json::array({"send", cmd + "\r"}));
  }
  steps.push_back(json::array({"expect", "psftp> "}));
  steps.push_back(json::array({"send", "quit\r"}));
  auto r = typed(psftp, steps);
  EXPECT_TRUE(exited(r, 0)) << r.out;
  expectFilesDone("ps", data);

  // Killed half-way through an upload.
  tmp->write("ps-big.bin", randomBytes(64 << 20, 4));
  json big = json::array({json::array({"expect", "Verification code"}), json::array({"send", codes.next() + "\r"}),
                          json::array({"expect", "psftp> "}),
                          json::array({"send", "put " + tmp->file("ps-big.bin") + " ps-big.bin\r"}),
                          json::array({"grown", remote("ps-big.bin"), 1 << 20}), json::array({"kill"})});
  r = typed(psftp, big);
  EXPECT_NE(r.out.find("\nsignal 9\n"), std::string::npos) << r.out;
  EXPECT_LT(std::filesystem::file_size(remote("ps-big.bin")), std::uintmax_t(64) << 20) << "over before its cut";
}

// PuTTY's pscp, over SFTP: a file up, and back.
TEST_F(Clients, Pscp) {
  if (auto m = missing({"/usr/bin/pscp", "/usr/bin/puttygen"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("pscp");
  auto pscp = [&](const std::string& from, const std::string& to) {
    return typed({"/usr/bin/pscp", "-sftp", "-P", std::to_string(road->sshPort), "-i", tmp->file("pscp.ppk"),
                  "-hostkey", hostKey, from, to},
                 json::array({json::array({"expect", "Verification code"}), json::array({"send", codes.next() + "\r"})}));
  };
  const std::string data = randomBytes(3 << 20, 5);
  tmp->write("pc-up.bin", data);
  auto up = pscp(tmp->file("pc-up.bin"), login("pscp") + "@127.0.0.1:pc-up.bin");
  EXPECT_TRUE(exited(up, 0)) << up.out;
  auto down = pscp(login("pscp") + "@127.0.0.1:pc-up.bin", tmp->file("pc-down.bin"));
  EXPECT_TRUE(exited(down, 0)) << down.out;
  EXPECT_EQ(readFile(remote("pc-up.bin")), data);
  EXPECT_EQ(readFile(tmp->file("pc-down.bin")), data);
}

// Dropbear's dbclient: a terminal session; then a command, which asks for
// no answer (Dropbear never does): its refusal is silent, the channel stays
// open as after any refused request, and dbclient waits until it is ended.
TEST_F(Clients, Dropbear) {
  if (auto m = missing({"/usr/bin/dbclient", "/usr/bin/dropbearconvert"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("dropbear");
  auto dbclient = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"/usr/bin/dbclient", "-y", "-i", tmp->file("dropbear.db"), "-p",
                                  std::to_string(road->sshPort)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto shell = typed(dbclient({"-t", login("dropbear") + "@127.0.0.1"}), shellSteps(codes.next()));
  EXPECT_TRUE(exited(shell, 7)) << shell.out;
  auto step = [] {
    return store::Open().QueryRow("SELECT totp_last_step FROM users WHERE username = 'dropbear'")->Int(0);
  };
  const int64_t before = step();
  const std::string loggedIn = tmp->file("dropbear.in");
  proc::Result refused;
  std::thread client([&] {
    refused = typed(dbclient({login("dropbear") + "@127.0.0.1", "md5sum", "/dev/null"}),
                    json::array({json::array({"expect", "Verification code"}), json::array({"send", codes.next() + "\r"}),
                                 json::array({"grown", loggedIn, 0}), json::array({"kill"})}));
  });
  // Killed once its code was taken: it had not ended on its own.
  EXPECT_TRUE(waitFor([&] { return step() > before; }, 60s));
  tmp->write("dropbear.in", "in\n");
  client.join();
  EXPECT_NE(refused.out.find("\nsignal 9\n"), std::string::npos) << refused.out;
}

// lftp over SFTP, which reaches the server through OpenSSH's ssh (the code
// typed through its askpass): list, put, get, rename, remove, both resumed
// transfers; then a transfer whose client is killed half-way.
TEST_F(Clients, Lftp) {
  if (auto m = missing({"/usr/bin/lftp", "/usr/bin/ssh"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("lftp");
  auto lftp = [&](const std::string& commands) {
    return std::vector<std::string>{
        "/usr/bin/lftp", "-c",
        "set sftp:connect-program 'ssh -a -x -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o IdentitiesOnly=yes -i " + tmp->file("lftp") + "'; set net:max-retries 1; set net:limit-rate 1000000; "
        "open -u " + login("lftp") + ", -p " + std::to_string(road->sshPort) + " sftp://127.0.0.1; " + commands};
  };
  const std::string data = filesFor("lf", 6);
  road->nextCode(codes);
  auto r = run(lftp("set net:limit-rate 0; ls; put " + tmp->file("lf-up.bin") + " -o lf-up.bin; get lf-up.bin -o " +
                    tmp->file("lf-down.bin") + "; mv lf-up.bin lf-moved.bin; rm lf-moved.bin; put -c " +
                    tmp->file("lf-up.bin") + " -o lf-remote-part.bin; get -c lf-whole.bin -o " + tmp->file("lf-part.bin")),
               "", road->clientEnv());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  expectFilesDone("lf", data);

  tmp->write("lf-big.bin", randomBytes(32 << 20, 7));
  road->nextCode(codes);
  cutUpload(lftp("put " + tmp->file("lf-big.bin") + " -o lf-big.bin"), "lf-big.bin", 32 << 20);
}

// rclone's SFTP backend, which checks at every connection whether the server
// runs md5sum and sha1sum (each a command, refused, on a channel of its
// own): a folder copied up and synced back. rclone keeps a pool of
// connections, and every connection logs in with the one code it was given:
// a code's step is taken once, so a second connection in the same half
// minute is refused as a replayed code, which counts towards the brake as
// any wrong code does. Only a pool of one works (one transfer, one
// checker); the second connection's refusal is shown on its own.
TEST_F(Clients, Rclone) {
  if (auto m = missing({"/usr/bin/rclone"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("rclone");
  std::filesystem::create_directories(tmp->file("rc-src"));
  for (int i = 0; i < 20; ++i) tmp->write("rc-src/f" + std::to_string(i), randomBytes(100000, 100 + i));
  std::string code;
  auto rclone = [&](std::vector<std::string> args) {
    auto pass = run({"/usr/bin/rclone", "obscure", code}).out;
    args.insert(args.begin(), "/usr/bin/rclone");
    args.insert(args.end(), {"--sftp-host=127.0.0.1", "--sftp-port=" + std::to_string(road->sshPort),
                             "--sftp-user=" + login("rclone"), "--sftp-key-file=" + tmp->file("rclone"),
                             "--sftp-pass=" + pass.substr(0, pass.find('\n')), "--transfers=1", "--checkers=1",
                             "--low-level-retries=1", "--retries=1"});
    return run(args);
  };
  code = codes.next();
  auto up = rclone({"copy", tmp->file("rc-src"), ":sftp:rc-dst"});
  EXPECT_EQ(up.exitCode, 0) << up.err;
  code = codes.next();
  auto back = rclone({"sync", ":sftp:rc-dst", tmp->file("rc-back")});
  EXPECT_EQ(back.exitCode, 0) << back.err;
  for (int i = 0; i < 20; ++i) {
    const std::string f = "/f" + std::to_string(i), want = readFile(tmp->file("rc-src" + f));
    EXPECT_EQ(readFile(remote("rc-dst" + f)), want) << f;
    EXPECT_EQ(readFile(tmp->file("rc-back" + f)), want) << f;
  }
  EXPECT_EQ(readFile(authLogPath), authLog) << "a connection of rclone's was refused";

  // A second connection with the code the last one spent: refused, and
  // counted, as the replay guard has it.
  cleanLogins = false;
  auto again = rclone({"lsf", ":sftp:rc-dst"});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.err.find("unable to authenticate"), std::string::npos) << again.err;
  EXPECT_NE(readFile(authLogPath), authLog);
  auto db = store::Open();
  EXPECT_GE(db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'bastion.login.failure' AND target = ?",
                        {std::string("rclone")})->Int(0), 1);
  EXPECT_GE(db.QueryRow("SELECT totp_failures FROM users WHERE username = 'rclone'")->Int(0), 1);
}

// curl over libssh2: libssh2 takes the partial success that answers its
// key for a failure, and the server's first answer offered the key alone
// (the code's method is offered only after an accepted key), so it gives up
// there. The refusal is that: its key was found and taken (the key's use is
// noted), no code was ever asked for, and nothing counts as a failed login.
TEST_F(Clients, Libssh2StopsAtThePartialSuccess) {
  if (auto m = missing({"/usr/bin/curl"}); !m.empty()) GTEST_SKIP() << "not installed:" << m;
  Codes& codes = operatorOf("curl");
  auto r = run({"/usr/bin/curl", "-sS", "-v", "-k", "-u", login("curl") + ":" + codes.next(), "--key", tmp->file("curl"),
                "--pubkey", tmp->file("curl.pub"), "sftp://127.0.0.1:" + std::to_string(road->sshPort) + "/~/"});
  EXPECT_EQ(r.exitCode, 67) << r.err;  // "login denied"
  EXPECT_NE(r.err.find("SSH authentication methods available: publickey\n"), std::string::npos) << r.err;
  auto db = store::Open();
  EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM operator_keys k JOIN users u ON u.id = k.user_id "
                        "WHERE u.username = 'curl' AND k.last_used_at IS NOT NULL")->Int(0), 1);
  EXPECT_EQ(db.QueryRow("SELECT totp_last_step FROM users WHERE username = 'curl'")->Int(0), 0);
}
