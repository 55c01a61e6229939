// tavrion-api-standin: a stand-in for the panel's HTTP API front (a web
// application outside this program), for the tests and the demo. It serves
// HTTPS POST /api and hands each request to the broker's api socket.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <iostream>

#include "api-standin/server.hpp"

namespace {
standin::Server* running = nullptr;
void onSignal(int) {
  if (running) running->stop();
}
}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-answer must fail the write, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Stand-in for the panel's HTTP API front: HTTPS POST /api handed to the broker as api exec"};
  standin::Options o;
  long long readTimeoutMs = o.readTimeout.count();
  app.add_option("--listen", o.listen, "address to listen on, host:port ([v6]:port); port 0 picks a free one")
      ->capture_default_str();
  app.add_option("--cert", o.cert, "certificate chain, PEM")->required();
  app.add_option("--key", o.key, "private key, PEM")->required();
  app.add_option("--broker-socket", o.brokerSocket, "the broker's api socket")->capture_default_str();
  app.add_option("--read-timeout-ms", readTimeoutMs, "time a client has for its handshake and request")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  o.readTimeout = std::chrono::milliseconds(readTimeoutMs);
  o.log = [](const std::string& line) { std::cerr << "tavrion-api-standin: " + line + "\n" << std::flush; };
  try {
    standin::Server server(o);
    running = &server;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // The line tells a caller that gave port 0 where to connect.
    std::cout << "listening on " << server.address() << std::endl;
    server.serve();
    running = nullptr;
  } catch (const std::exception& e) {
    std::cerr << "tavrion-api-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
