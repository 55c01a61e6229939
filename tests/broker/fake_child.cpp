// Stands in for the program the broker runs. Its standard input says what
// to do, as blank-separated steps: "sleep:MS", "out:TEXT", "err:TEXT",
// "flood:BYTES", "echo" (prints its arguments, environment and input as
// JSON), "touch:PATH" (makes the file: the run has begun) and "await:PATH"
// (waits until the file exists, ten minutes at most: a test lets it go).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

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
