// broker_client SOCKET REQUEST: sends one request and prints the answer.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "client.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::fprintf(stderr, "usage: broker_client SOCKET REQUEST\n");
    return 2;
  }
  auto a = broker_client::Exchange(argv[1], argv[2]);
  if (a.connectErr) {
    std::fprintf(stderr, "connect %s: %s\n", argv[1], std::strerror(a.connectErr));
    return 1;
  }
  std::fwrite(a.data.data(), 1, a.data.size(), stdout);
  return 0;
}
