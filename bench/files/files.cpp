// File manager throughput: a download and an upload of one large file
// through the web socket (curl on the Unix socket), the file sessions, the
// hub and a real agent's tunnel to the real sftp-server, against `sftp` of
// the same file straight from the same sftp-server (its -D mode, no SSH).
// Prints MiB/s of each and the growth of this process's peak memory, which
// holds the whole bastion and the agent.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
  auto opened = text::json::parse(proc::Run(open).out, nullptr, false);
  if (!opened.is_object() || !opened.contains("session")) {
    std::fprintf(stderr, "the file session did not open\n");
    return 1;
  }
  const std::string session = "X-Files-Session: " + opened["session"].get<std::string>();
  long before = peakKiB();

  int st1, st2, st3, st4;
  double down = timed(curl({"-H", session, "-o", "/dev/null"}, "/files-api/download?path=" + big), st1);
  double up = timed(curl({"-H", session, "-T", big}, "/files-api/upload?path=" + dir + "/up.bin"), st2);
  long after = peakKiB();
  std::filesystem::remove(dir + "/up.bin");
  std::ofstream(dir + "/batch") << "get " << big << " /dev/null\nput " << big << " " << dir << "/direct.bin\n";
  std::ofstream(dir + "/getonly") << "get " << big << " /dev/null\n";
  std::ofstream(dir + "/putonly") << "put " << big << " " << dir << "/direct.bin\n";
  double directDown = timed({"/usr/bin/sftp", "-q", "-b", dir + "/getonly", "-D", sftpServer}, st3);
  double directUp = timed({"/usr/bin/sftp", "-q", "-b", dir + "/putonly", "-D", sftpServer}, st4);

  std::printf("download of %zu MiB through the files API, tunnel and agent: %.2f s, %.1f MiB/s (status %d)\n",
              megabytes, down, mib / down, st1);
  std::printf("upload of %zu MiB through the files API, tunnel and agent: %.2f s, %.1f MiB/s (status %d)\n",
              megabytes, up, mib / up, st2);
  std::printf("sftp straight from sftp-server: get %.1f MiB/s, put %.1f MiB/s (status %d %d)\n", mib / directDown,
              mib / directUp, st3, st4);
  std::printf("through the bastion against direct: download %.0f %%, upload %.0f %%\n", 100 * directDown / down,
              100 * directUp / up);
  std::printf("peak memory of bastion and agent: %ld KiB before the transfers, %ld KiB after\n", before, after);

  cancel.cancel();
  agentRun.join();
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
