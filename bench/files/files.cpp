// File manager throughput: a download and an upload of one large file
// through the web socket (curl on the Unix socket), the file sessions, the
// hub and a real agent's tunnel to the real sftp-server, against `sftp` of
// the same file straight from the same sftp-server (its -D mode, no SSH).
// Rounds alternate ours and direct (`bench_files [MiB] [rounds] [down|up]`);
// prints MiB/s of each round, the medians and the growth of this process's
// peak memory, which holds the whole bastion and the agent.
#include <arpa/inet.h>
#include <grp.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/tunnel_client.hpp"
#include "bastion/daemon.hpp"
#include "bastion/files_session.hpp"
#include "bastion/hub.hpp"
#include "bastion/server.hpp"
#include "bastion/startup.hpp"
#include "bastion/tunnel_listener.hpp"
#include "bastion/web/web_handler.hpp"
#include "core/proc/proc.hpp"
#include "core/text/json.hpp"
#include "fake_backend.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* sftpServer = "/usr/lib/openssh/sftp-server";

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// CPU seconds (user and system) from a /proc stat line: fields 14 and 15.
double statCPU(const std::string& path, std::string* comm = nullptr, long* ppid = nullptr) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  if (comm) *comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string f[13];
  for (auto& x : f) rest >> x;  // state .. stime: fields 3 to 15
  if (ppid) *ppid = std::stol(f[1]);
  return double(std::stol(f[11]) + std::stol(f[12])) / double(::sysconf(_SC_CLK_TCK));
}

// Where the CPU of a transfer went: this process (the bastion and the agent,
// and each of their threads), the programs waited for (curl, or sftp with
// its server) and the agent's sftp-server, which lives on.
struct CPU {
  double self = 0, children = 0, agentServer = 0;
  std::map<std::string, double> threads;
  static CPU now() {
    CPU c;
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    c.self = secs(r.ru_utime) + secs(r.ru_stime);
    ::getrusage(RUSAGE_CHILDREN, &r);
    c.children = secs(r.ru_utime) + secs(r.ru_stime);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      c.threads[e.path().filename()] = statCPU(e.path() / "stat");
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string comm;
      long ppid = 0;
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      double t = statCPU(e.path() / "stat", &comm, &ppid);
      if (ppid == ::getpid() && comm == "sftp-server") c.agentServer += t;
    }
    return c;
  }
  // The busiest threads between `a` and `b`, most first.
  static std::string busiest(const CPU& a, const CPU& b) {
    std::vector<double> d;
    for (const auto& [tid, t] : b.threads) {
      auto it = a.threads.find(tid);
      d.push_back(t - (it == a.threads.end() ? 0 : it->second));
    }
    std::sort(d.rbegin(), d.rend());
    std::string out;
    for (std::size_t i = 0; i < d.size() && i < 3; ++i) out += (i ? " " : "") + fmt(d[i]);
    return out;
  }
  static std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
  }
};

double timed(const std::vector<std::string>& argv, int& status) {
  proc::Spec s;
  s.argv = argv;
  s.timeout = 600s;
  s.stdoutCap = 4096;
  auto t0 = Clock::now();
  auto r = proc::Run(s);
  status = r.exitCode;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 256;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::string directions = argc > 3 ? argv[3] : "both";  // "down", "up" or "both"
  char tmpl[] = "/tmp/bench-files-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/rec");

  bastion_test::FakeBackend backend;
  backend.agents["bench-token"] = "web1";
  const std::string token = "BenchFilesToken0123456789abcdefghij";
  backend.filesTokens[token] = {"alice", "web1"};

  auto* srv = new bastion::Server();
  srv->backend = &backend;
  srv->RecordDir = dir + "/rec";
  auto cert = bastion::LoadOrCreateTunnelCert(dir);
  auto* tunnels = new bastion::TunnelListener(*srv, cert);
  int tunFd = bastion::listenTCP("127.0.0.1", 0);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  std::thread([&] { tunnels->Serve(tunFd, stop); }).detach();
  auto* files = new bastion::FilesRegistry(*srv);
  auto* web = new bastion::WebHandler(*srv, *files);
  const std::string sock = dir + "/web.sock";
  group* g = ::getgrgid(::getgid());
  int webFd = bastion::listenWebSocket(sock, g ? g->gr_name : "root");
  std::thread([&] { web->Serve(webFd, stop); }).detach();

  agent::Tunnel t;
  t.Addr = "127.0.0.1:" + std::to_string(portOf(tunFd));
  t.Fingerprint = cert.fingerprint;
  t.Token = "bench-token";
  t.SFTPCmd = [] { return std::vector<std::string>{sftpServer}; };
  t.Consent = [] { return true; };
  std::ostringstream agentLog;
  t.log = &agentLog;
  agent::Cancel cancel;
  std::thread agentRun([&] { t.Run(cancel); });
  while (!srv->hub->connected("web1")) std::this_thread::sleep_for(10ms);

  const std::string big = dir + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 2654435761u) >> 13);
    for (std::size_t i = 0; i < megabytes; ++i) out << chunk;
  }
  const double mib = double(megabytes);

  auto curl = [&](std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> a = {"/usr/bin/curl", "-s", "-S", "--unix-socket", sock, "-H", "Origin: http://bench"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("http://bench" + path);
    return a;
  };
  proc::Spec open;
  open.argv = curl({"-X", "POST", "--data-binary", "{\"token\":\"" + token + "\"}"}, "/files-api/open");
  open.timeout = 60s;
  auto opened = text::ParseJSON(proc::Run(open).out);
  if (!opened.is_object() || !opened.contains("session")) {
    std::fprintf(stderr, "the file session did not open\n");
    return 1;
  }
  const std::string session = "X-Files-Session: " + opened["session"].get<std::string>();
  long before = peakKiB();

  // Each round runs ours and direct sftp one after the other, so that both
  // meet the same load on a shared machine; the figure is the median round.
  std::ofstream(dir + "/getonly") << "get " << big << " /dev/null\n";
  std::ofstream(dir + "/putonly") << "put " << big << " " << dir << "/direct.bin\n";
  const auto directGet = std::vector<std::string>{"/usr/bin/sftp", "-q", "-b", dir + "/getonly", "-D", sftpServer};
  const auto directPut = std::vector<std::string>{"/usr/bin/sftp", "-q", "-b", dir + "/putonly", "-D", sftpServer};
  const auto ourGet = curl({"-H", session, "-o", "/dev/null"}, "/files-api/download?path=" + big);
  const auto ourPut = curl({"-H", session, "-T", big}, "/files-api/upload?path=" + dir + "/up.bin&overwrite=1");
  struct Series {
    const char* name;
    std::vector<double> ours, direct;
  };
  std::vector<Series> series;
  if (directions != "up") series.push_back({"download", {}, {}});
  if (directions != "down") series.push_back({"upload", {}, {}});
  int failed = 0;
  for (int round = 0; round < rounds; ++round)
    for (auto& se : series) {
      bool down = std::string(se.name) == "download";
      int a, b;
      CPU c0 = CPU::now();
      double ourTime = timed(down ? ourGet : ourPut, a);
      CPU c1 = CPU::now();
      double directTime = timed(down ? directGet : directPut, b);
      CPU c2 = CPU::now();
      if (a != 0 || b != 0) ++failed;
      se.ours.push_back(mib / ourTime);
      se.direct.push_back(mib / directTime);
      std::printf("round %d %s: ours %.1f MiB/s, direct %.1f MiB/s, %.0f %% (status %d %d)\n", round + 1, se.name,
                  mib / ourTime, mib / directTime, 100 * directTime / ourTime, a, b);
      std::printf(
          "  CPU s: ours %.2f in %.2f s (bastion and agent %.2f, busiest threads %s; curl %.2f; sftp-server %.2f), "
          "direct %.2f in %.2f s\n",
          (c1.self - c0.self) + (c1.children - c0.children) + (c1.agentServer - c0.agentServer), ourTime,
          c1.self - c0.self, CPU::busiest(c0, c1).c_str(), c1.children - c0.children,
          c1.agentServer - c0.agentServer, c2.children - c1.children, directTime);
    }
  long after = peakKiB();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (auto& se : series) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < se.ours.size(); ++i) ratio.push_back(se.ours[i] / se.direct[i]);
    std::printf("%s of %zu MiB, median of %d rounds: ours %.1f MiB/s, direct sftp %.1f MiB/s, %.0f %% of direct\n",
                se.name, megabytes, rounds, median(se.ours), median(se.direct), 100 * median(ratio));
  }
  std::printf("peak memory of bastion and agent: %ld KiB before the transfers, %ld KiB after\n", before, after);
  if (failed) std::printf("%d transfers failed\n", failed);

  cancel.cancel();
  agentRun.join();
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
