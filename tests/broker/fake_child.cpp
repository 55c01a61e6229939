// Stands in for the program the broker runs. Its standard input says what
// to do, as blank-separated steps: "sleep:MS", "out:TEXT", "err:TEXT",
// "flood:BYTES", "echo" (prints its arguments, environment and input as
// JSON), "touch:PATH" (makes the file: the run has begun) and "await:PATH"
// (waits until the file exists, ten minutes at most: a test lets it go).
// "onterm:PATH" writes "SIGTERM" to the file when that signal comes, then
// prints "interrupted" and exits 1, as a command that undid its step does;
// "holdterm:PATH" writes it and goes on, as one that does not stop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

char termFile[4096];
bool termExits = false;

void onTerm(int) {
  int fd = ::open(termFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, "SIGTERM", 7);
    ::close(fd);
  }
  if (!termExits) return;
  (void)!::write(1, "interrupted", 11);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::istringstream steps(input);
  std::string step;
  while (steps >> step) {
    auto colon = step.find(':');
    std::string verb = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    } else if (verb == "out") {
      std::cout << arg << std::flush;
    } else if (verb == "err") {
      std::cerr << arg << std::flush;
    } else if (verb == "flood") {
      std::string block(1 << 16, 'x');
      for (long left = std::stol(arg); left > 0; left -= static_cast<long>(block.size()))
        if (::write(1, block.data(), left < static_cast<long>(block.size()) ? left : block.size()) < 0) return 1;
    } else if (verb == "touch") {
      int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      ::close(fd);
    } else if (verb == "await") {
      for (int i = 0; i < 60000 && ::access(arg.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "onterm" || verb == "holdterm") {
      arg.copy(termFile, sizeof termFile - 1);
      termExits = verb == "onterm";
      struct sigaction sa {};
      sa.sa_handler = onTerm;
      ::sigaction(SIGTERM, &sa, nullptr);
    } else if (verb == "echo") {
      nlohmann::json j;
      j["args"] = std::vector<std::string>(argv + 1, argv + argc);
      std::vector<std::string> env;
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      j["env"] = env;
      j["stdin"] = input;
      std::cout << j.dump() << std::flush;
    }
  }
  return 0;
}
