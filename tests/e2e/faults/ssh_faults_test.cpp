// The SSH road (ssh_road.hpp) under the faults of everyday use, with the
// real broker, a database server of this program's own and the real
// agent: the broker restarted and the database stopped while a session
// runs, a client that stops reading, the daemon stopped with twenty
// sessions open, the agent killed.
//
// The bastion re-checks every second here (its timing seam) where it does
// every 30 s in use: "within one tick" is the property, and outages are
// scaled with it (five ticks stand for the 2.5 minutes of five real ones).
// Where a database or broker restart takes seconds on a loaded machine,
// the tick is made longer for that test, so that the outage stays well
// inside the ten uncertain answers that keep a session; and what the
// programs take to act is measured, not assumed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "agent/tunnel_client.hpp"
#include "core/secret/secret.hpp"
#include "child_process.hpp"
#include "own_database.hpp"
#include "ssh_road.hpp"
#include "store/store.hpp"

using namespace road;
using testing_support::OwnDatabaseServer;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds tick = 1s;

milliseconds since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
}

// What the bastion and the broker's programs take to act on a tick's
// answer and write the session's end, at most: the re-check's two
// questions and the end's one, each a run of the program, as long as a run
// takes on this machine at the moment, with room; never less than the
// sanitized builds' room.
milliseconds work() {
  const auto t0 = std::chrono::steady_clock::now();
  testing_support::RunTavrion({"db", "migrate", "--output=json"});
  return std::max<milliseconds>(2s * testing_support::Slowdown, 6 * since(t0));
}

// A client in the background that the test types into and reads from: its
// input a pipe, its output a pipe (or nowhere), its errors a file.
class LiveClient {
 public:
  LiveClient(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& errFile,
             bool readOutput = true)
      : errFile_(errFile) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Built before the fork: the child of a process with threads makes no
    // allocation.
    std::vector<char*> a, e;
    for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    for (const auto& x : env) e.push_back(const_cast<char*>(x.c_str()));
    e.push_back(nullptr);
    // A process group of its own: a client a test stops (SIGSTOP) is never
    // woken by the kernel's SIGHUP and SIGCONT to an orphaned group.
    child_ = testing_support::ChildProcess::Fork([&] {
      int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(in[0], 0);
      ::dup2(readOutput ? out[1] : null, 1);
      ::dup2(err, 2);
      ::execve(a[0], a.data(), e.data());
    });
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LiveClient() {
    child_.end();
    ::close(in_);
    ::close(out_);
  }
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  void type(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  // Reads until `text` has come, at most `limit` (more in a sanitizer's
  // build): long, for a loaded machine; an answer that comes ends it.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit * testing_support::Slowdown;
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return seen.find(text) != std::string::npos;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The session goes on: what is typed comes back from the server.
  bool answers(const std::string& mark) {
    type("echo " + mark + "-$((40+2))\n");
    return waitFor(mark + "-42");
  }
  void signal(int sig) { child_.signal(sig); }
  // The exit status once it ended within `limit` (more in a sanitizer's
  // build); -1 otherwise.
  int exitStatus(std::chrono::milliseconds limit = 30s) {
    if (auto st = child_.waitFor(limit * testing_support::Slowdown)) status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    return child_.running() ? -1 : status_;
  }
  std::string err() const { return readFile(errFile_); }

  std::string seen;

 private:
  std::string errFile_;
  testing_support::ChildProcess child_;
  int in_ = -1, out_ = -1, status_ = -1;
};

struct Row {
  std::string id, reason;
  int64_t bytes = -1;
  bool ended = false;
};

std::vector<Row> rows(const std::string& where = "1 = 1", const store::Params& p = {}) {
  std::vector<Row> out;
  for (const auto& r : store::Open().Query("SELECT id, IFNULL(end_reason, ''), IFNULL(bytes, -1), ended_at IS NOT NULL "
                                           "FROM bastion_sessions WHERE " + where + " ORDER BY started_at, id",
                                           p))
    out.push_back({r.Str(0), r.Str(1), r.Int(2), r.Int(3) != 0});
  return out;
}

// The newest session of an operator.
Row newest(const std::string& op) {
  auto r = rows("username = ?", {op});
  return r.empty() ? Row{} : r.back();
}

// Waits for the session to end; its row.
Row endOf(const std::string& id, std::chrono::milliseconds limit) {
  Row got;
  waitFor(
      [&] {
        auto r = rows("id = ?", {id});
        if (r.empty() || !r[0].ended) return false;
        got = r[0];
        return true;
      },
      limit);
  return got;
}

std::string recording(const std::string& id) { return readFile("/quillbar/tavrion/recordings/" + id + ".cast"); }

// The output bytes a recording holds (what a shell session's row counts).
int64_t recordedBytes(const std::string& cast) {
  int64_t n = 0;
  std::istringstream lines(cast);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    json e = text::ParseJSON(line);
    if (e.is_array() && e.size() == 3 && e[1] == "o") n += static_cast<int64_t>(e[2].get<std::string>().size());
  }
  return n;
}

void setState(const std::string& op, const std::string& state) {
  store::Open().Exec("UPDATE users SET state = ? WHERE username = ?", {state, op});
}

class SshFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new testing_support::TempDir;
    road = new SshRoad(*tmp);
    server = new OwnDatabaseServer(tmp->file("mariadb"));
    if (!server->start()) return;
    database = new testing_support::TestDatabase("e2efaults");
    auto migrated = testing_support::RunTavrion({"db", "migrate", "--output=json"});
    EXPECT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
    ready = migrated.exitCode == 0 && road->startBroker() && road->startBastion(seams()) && road->startFront() &&
            road->enrol("web1") && road->startAgent("web1");
  }
  static void TearDownTestSuite() {
    delete road;
    delete database;
    delete server;
    delete tmp;
  }
  void SetUp() override {
    if (!ready) GTEST_FAIL() << "the road is not up";
  }

  // An operator of the test's own: the panel takes each code's step once,
  // so that one operator logs in only a few times a minute.
  Codes& operatorOf(const std::string& name) { return codes.emplace(name, road->addOperator(name)).first->second; }

  // The bastion's timing seams of these tests, and more.
  static std::vector<std::string> seams(std::vector<std::string> more = {}, milliseconds every = tick) {
    more.push_back("--reauth-ms=" + std::to_string(every.count()));
    return more;
  }
  // The bastion again with other flags; true once the agent is back.
  bool restartBastion(const std::vector<std::string>& flags) {
    road->bastion->stop();
    return road->startBastion(flags) && road->agentConnected("web1");
  }
  // The tick for an outage that takes `restart` on top of its ticks, as
  // the restart just measured took: as long as the restart, at least the
  // default; the bastion runs with it until `Ticking` ends.
  struct Ticking {
    SshFaults& f;
    milliseconds every;
    Ticking(SshFaults& fixture, milliseconds restart) : f(fixture), every(std::max(tick, restart)) {
      if (every > tick) {
        EXPECT_TRUE(f.restartBastion(seams({}, every)));
      }
    }
    ~Ticking() {
      if (every > tick) {
        EXPECT_TRUE(f.restartBastion(seams()));
      }
    }
  };

  // A shell of the operator's on web1 that has answered once.
  std::unique_ptr<LiveClient> shell(const std::string& op, bool readOutput = true) {
    road->nextCode(codes.at(op));
    auto c = std::make_unique<LiveClient>(road->ssh(op, "web1"), road->clientEnv(), tmp->file(op + ".err"), readOutput);
    if (readOutput) {
      EXPECT_TRUE(c->answers("first")) << c->seen << c->err() << road->bastion->output();
    }
    return c;
  }

  static inline testing_support::TempDir* tmp = nullptr;
  static inline SshRoad* road = nullptr;
  static inline OwnDatabaseServer* server = nullptr;
  static inline testing_support::TestDatabase* database = nullptr;
  static inline bool ready = false;
  std::map<std::string, Codes> codes;
};

}  // namespace

// The broker stopped while a session runs: the re-checks are uncertain and
// the session goes on; an operator disabled meanwhile loses the session
// within one tick of the broker's return.
TEST_F(SshFaults, TheBrokerRestartedMidSession) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(road->broker->stop(), 0);
  ASSERT_TRUE(road->startBroker());
  Ticking t(*this, since(t0));
  operatorOf("broker");
  auto c = shell("broker");
  std::string id = newest("broker").id;
  EXPECT_EQ(road->broker->stop(), 0);
  std::this_thread::sleep_for(3 * t.every);
  EXPECT_TRUE(c->answers("down")) << c->seen;
  setState("broker", "disable");
  std::this_thread::sleep_for(2 * t.every);
  EXPECT_TRUE(c->answers("still")) << c->seen;
  EXPECT_FALSE(newest("broker").ended);
  const auto acting = work();
  ASSERT_TRUE(road->startBroker());
  auto back = std::chrono::steady_clock::now();
  Row end = endOf(id, 2 * t.every + acting + 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - back, 2 * t.every + acting);
  EXPECT_EQ(end.reason, "access_withdrawn:operator_disabled");
  EXPECT_NE(c->exitStatus(), -1) << "the client still runs";
  EXPECT_NE(c->err().find("Session ended: access withdrawn (operator_disabled)."), std::string::npos) << c->err();
}

// The database stopped for five ticks while a session runs: the session
// goes on; once it is back, the re-checks count again and a withdrawal
// ends the session within one tick. (A withdrawal cannot be written to a
// stopped database; with the broker away it can, above.) Under load the
// database's own stop and start take several ticks of a second: the
// session that then lost its access at the tenth uncertain answer (and
// whose end could not be written) was the rule at work, not a fault.
TEST_F(SshFaults, TheDatabaseStoppedMidSession) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->stop());
  ASSERT_TRUE(server->start());
  brokerChild(*tmp);  // the broker's children find the server on its new port
  Ticking t(*this, since(t0));
  operatorOf("dbdown");
  auto c = shell("dbdown");
  std::string id = newest("dbdown").id;
  ASSERT_TRUE(server->stop());
  std::this_thread::sleep_for(5 * t.every);
  EXPECT_TRUE(c->answers("nodb")) << c->seen;
  ASSERT_TRUE(server->start());
  brokerChild(*tmp);
  EXPECT_TRUE(c->answers("back")) << c->seen << c->err();
  EXPECT_FALSE(newest("dbdown").ended);
  const auto acting = work();
  setState("dbdown", "disable");
  auto withdrawn = std::chrono::steady_clock::now();
  Row end = endOf(id, 2 * t.every + acting + 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - withdrawn, 2 * t.every + acting);
  EXPECT_EQ(end.reason, "access_withdrawn:operator_disabled");
  EXPECT_NE(c->exitStatus(), -1) << "the client still runs";
}

// A client that stops reading (SIGSTOP) while its shell floods output: the
// row ends within a tick of the operator's withdrawal, and likewise past
// the idle limit, whatever the client does.
TEST_F(SshFaults, AStoppedReaderLosesItsSession) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool disable;
    std::string reason;
    milliseconds idle;
  };
  operatorOf("stopped");
  for (const Case& k : std::vector<Case>{{"withdrawn", seams(), true, "access_withdrawn:operator_disabled", 0ms},
                                         {"idle", seams({"--idle-timeout-ms=3000"}), false, "idle_timeout", 3s}}) {
    SCOPED_TRACE(k.name);
    setState("stopped", "enable");
    ASSERT_TRUE(restartBastion(k.flags));
    const std::size_t before = rows("username = 'stopped'").size();
    auto c = shell("stopped", false);
    c->type("yes 0123456789abcdefghijklmnopqrstuvwxyz\n");
    std::string id;
    ASSERT_TRUE(waitFor([&] {
      auto r = rows("username = 'stopped'");
      if (r.size() <= before) return false;
      id = r.back().id;
      return !r.back().ended && recording(id).size() > (1u << 20);
    })) << road->bastion->output() << c->err() << recording(id).size();
    c->signal(SIGSTOP);
    // The output backs up to the bastion and stays there: the recording
    // stops growing.
    std::size_t size = recording(id).size();
    auto still = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] {
      std::size_t now = recording(id).size();
      if (now != size) {
        size = now;
        still = std::chrono::steady_clock::now();
      }
      return since(still) >= 500ms;
    })) << "the output never backed up";
    const auto within = k.idle + 2 * tick + work();
    auto from = std::chrono::steady_clock::now();
    if (k.disable) setState("stopped", "disable");
    Row end = endOf(id, within + 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - from, within);
    EXPECT_EQ(end.reason, k.reason);
    EXPECT_GT(end.bytes, 1 << 20);
  }
  ASSERT_TRUE(restartBastion(seams()));
}

// SIGTERM with twenty sessions open, shells and file transfers over four
// multiplexed connections of four operators to four servers: the daemon
// exits 0 within a few seconds, and every row is closed once, with the
// reason of the next start's sweep and the bytes the session carried.
TEST_F(SshFaults, AStopWithTwentySessionsOpen) {
  // Three more servers, their agents the agent's own tunnel client in this
  // program.
  const std::string fingerprint = readFile("/quillbar/tavrion/bastion/tunnel.fingerprint").substr(0, 64);
  std::vector<std::unique_ptr<agent::Tunnel>> agents;
  std::vector<std::thread> agentRuns;
  agent::Cancel cancel;
  std::ostringstream agentLog;
  std::vector<std::pair<std::string, std::string>> pairs = {{"stop1", "web1"}};
  for (int i = 2; i <= 4; ++i) {
    std::string name = "srv" + std::to_string(i), token = "tokenof" + name;
    token.resize(64, 'x');
    store::Open().Exec("INSERT INTO servers (id, name, capabilities, token_hash, enrolled_at, last_seen_at) "
                       "VALUES (UUID(), ?, 'shell', ?, NOW(), NOW())",
                       {name, secret::Hash(token)});
    auto t = std::make_unique<agent::Tunnel>();
    t->Addr = "127.0.0.1:" + std::to_string(road->tunnelPort);
    t->Fingerprint = fingerprint;
    t->Token = token;
    t->ShellCmd = [](const std::string&) { return std::vector<std::string>{"/bin/sh"}; };
    t->SFTPCmd = [] { return std::vector<std::string>{"/usr/lib/openssh/sftp-server"}; };
    t->Consent = [] { return true; };
    t->log = &agentLog;
    t->times.firstDelay = 50ms;
    agentRuns.emplace_back([&cancel, raw = t.get()] { raw->Run(cancel); });
    agents.push_back(std::move(t));
    pairs.push_back({"stop" + std::to_string(i), name});
  }
  struct Stopper {
    agent::Cancel& c;
    std::vector<std::thread>& runs;
    ~Stopper() {
      c.cancel();
      for (auto& r : runs) r.join();
    }
  } stopAgents{cancel, agentRuns};
  for (const auto& [op, srv] : pairs) {
    operatorOf(op);
    ASSERT_TRUE(road->agentConnected(srv)) << agentLog.str();
  }

  // One multiplexed connection per operator, five sessions on each: three
  // shells that wait, two file transfers waiting for their next command.
  std::vector<std::unique_ptr<LiveClient>> masters, clients;
  std::vector<int> batches;
  int n = 0;
  for (const auto& [op, srv] : pairs) {
    const std::string ctl = tmp->file("ctl-" + op);
    road->nextCode(codes.at(op));
    masters.push_back(std::make_unique<LiveClient>(road->ssh(op, srv, {"-M", "-S", ctl, "-N"}), road->clientEnv(),
                                                   tmp->file("master-" + op + ".err"), false));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ctl); }, 60s)) << masters.back()->err();
    const std::vector<std::string> mux = {"-o", "ControlPath=" + ctl, "-o", "ControlMaster=no"};
    for (int k = 0; k < 5; ++k, ++n) {
      if (k < 3) {
        std::vector<std::string> extra = mux;
        extra.push_back("-tt");
        clients.push_back(
            std::make_unique<LiveClient>(road->ssh(op, srv, extra), road->clientEnv(), tmp->file("c" + std::to_string(n))));
        EXPECT_TRUE(clients.back()->answers("mark" + std::to_string(n))) << clients.back()->err();
      } else {
        const std::string fifo = tmp->file("batch" + std::to_string(n));
        ::mkfifo(fifo.c_str(), 0600);
        batches.push_back(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
        std::string ls = "ls\n";
        (void)!::write(batches.back(), ls.data(), ls.size());
        clients.push_back(std::make_unique<LiveClient>(road->sftp(op, srv, fifo, mux), road->clientEnv(),
                                                       tmp->file("c" + std::to_string(n))));
      }
    }
  }
  auto open = [] { return rows("ended_at IS NULL").size(); };
  ASSERT_TRUE(waitFor([&] { return open() == 20; }, 60s)) << open() << " open\n" << road->bastion->output();
  // The file transfers have answered their "ls".
  ASSERT_TRUE(waitFor([&] {
    for (const auto& r : rows("ended_at IS NULL AND via = 'sftp'"))
      if (recording(r.id).find("list ") == std::string::npos) return false;
    return true;
  }));
  const auto openRows = rows("ended_at IS NULL");
  auto sweeps = [] { return store::Open().QueryRow("SELECT COUNT(*) FROM audit_log WHERE action = 'bastion.sweep'")->Int(0); };
  const int64_t sweptBefore = sweeps();

  // Each session's end is a run of the program through the broker: the
  // few seconds are given what the runs take on this machine now.
  const auto within = 5s * testing_support::Slowdown + work();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(road->bastion->stop(within), 0) << road->bastion->output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, within);
  std::string ended;
  for (const Row& before : openRows) {
    auto r = rows("id = ?", {before.id});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ended) << before.id;
    EXPECT_EQ(r[0].reason, "daemon_restarted") << before.id;
    std::string cast = recording(before.id);
    auto at = cast.find("closed (daemon_restarted): ");
    if (at != std::string::npos) {
      // A file transfer: what it sent and received, as its recording says.
      long long up = 0, down = 0;
      std::sscanf(cast.c_str() + at, "closed (daemon_restarted): %lld bytes sent, %lld bytes received", &up, &down);
      EXPECT_EQ(r[0].bytes, up + down) << before.id;
      EXPECT_GT(up + down, 0) << before.id;
    } else {
      EXPECT_EQ(r[0].bytes, recordedBytes(cast)) << before.id;
      EXPECT_GT(r[0].bytes, 0) << before.id;
    }
    ended += r[0].id + " " + r[0].reason + " " + std::to_string(r[0].bytes) + "\n";
  }
  // Every client learnt it (the file transfers at their next command).
  for (int fd : batches) ::close(fd);
  batches.clear();
  for (auto& c : clients) EXPECT_NE(c->exitStatus(), -1) << "a client still runs";
  // The next start's sweep finds nothing left open.
  ASSERT_TRUE(road->startBastion(seams()));
  ASSERT_TRUE(road->agentConnected("web1"));
  std::string again;
  for (const Row& before : openRows) {
    auto r = rows("id = ?", {before.id});
    again += r[0].id + " " + r[0].reason + " " + std::to_string(r[0].bytes) + "\n";
  }
  EXPECT_EQ(again, ended);
  EXPECT_EQ(sweeps(), sweptBefore);
  for (int fd : batches) ::close(fd);
}

// The agent killed (SIGKILL, no word from it): the session ends with
// "tunnel_closed" and the client's ssh with status 1.
TEST_F(SshFaults, TheAgentKilledMidSession) {
  operatorOf("killed");
  auto c = shell("killed");
  std::string id = newest("killed").id;
  ::kill(road->agent->pid(), SIGKILL);
  Row end = endOf(id, 10s);
  EXPECT_EQ(end.reason, "tunnel_closed");
  EXPECT_EQ(c->exitStatus(), 1) << c->err();
  road->agent->stop();
  ASSERT_TRUE(road->startAgent("web1"));
}
