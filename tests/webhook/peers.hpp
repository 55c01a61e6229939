// Real peers of the senders, run as child processes: the HTTP receiver and
// the SMTP server under tests/webhook/peers, and a private network in which
// they listen on addresses the guard lets through.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/proc/proc.hpp"
#include "child_process.hpp"
#include "core/text/json.hpp"
#include "support.hpp"

namespace peers {

// The address given to the private network's loopback device: a private
// one, which the plain guard lets through.
inline const std::string privateIP = "10.203.0.1";

// Moves this process into a network namespace of its own with the address
// above; false when the system does not allow it. Connections
// opened before keep working (the database's).
inline bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  for (auto args : {std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lo", "up"},
                    std::vector<std::string>{"/usr/sbin/ip", "addr", "add", privateIP + "/32", "dev", "lo"}}) {
    proc::Spec s;
    s.argv = args;
    s.timeout = std::chrono::seconds(10);
    if (!proc::Run(s).ok()) return false;
  }
  return true;
}

// One peer process; "ready" on its standard output says it listens.
class Peer {
 public:
  Peer(const std::string& script, std::vector<std::string> args) {
    std::string path = testing_support::SourceDir() + "/tests/webhook/peers/" + script;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{"/usr/bin/python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    child_ = testing_support::ChildProcess::Fork([&] {
      ::dup2(out[1], 1);
      ::execv(cargv[0], cargv.data());
    });
    ::close(out[1]);
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    char buf[64];
    while (got.find("ready\n") == std::string::npos) {
      if (::poll(&p, 1, 15000) <= 0) break;
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (got.find("ready") == std::string::npos) {
      child_.end();
      throw std::runtime_error(script + " did not start");
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  testing_support::ChildProcess child_;
};

// The JSON lines a peer logged.
inline std::vector<text::json> logged(const std::string& path) {
  std::vector<text::json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(text::ParseJSONOrThrow(line));
  return out;
}

// A test authority and a server certificate for the given address, made
// with the openssl program in `dir`: ca.pem, server.pem, server.key; and
// other-ca.pem, an authority that signed nothing.
inline void makeCertificates(const std::string& dir, const std::string& ip) {
  auto run = [](std::vector<std::string> args) {
    proc::Spec s;
    s.argv = std::move(args);
    s.timeout = std::chrono::seconds(30);
    auto r = proc::Run(s);
    if (!r.ok()) throw std::runtime_error("openssl: " + r.err);
  };
  const std::string o = "/usr/bin/openssl";
  run({o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
       "-subj", "/CN=test authority", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
  run({o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
       "-subj", "/CN=other authority", "-keyout", dir + "/other-ca.key", "-out", dir + "/other-ca.pem"});
  run({o, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + ip,
       "-keyout", dir + "/server.key", "-out", dir + "/server.csr"});
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:" << ip << "\n";
  run({o, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext.cnf", "-out", dir + "/server.pem"});
}

}  // namespace peers
