// A client of the broker's socket protocol, as the web applications speak
// it: connect, write one request, half-close, read to the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace broker_client {

struct Answer {
  int connectErr = 0;  // errno of a failed connect; 0 when connected
  std::string data;    // everything before the broker closed
};

// `halfClose` false leaves the writing side open (a slow client).
Answer Exchange(const std::string& socketPath, const std::string& request, bool halfClose = true,
                std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Connects and sends without reading; returns the descriptor (or -1).
int Open(const std::string& socketPath, const std::string& request, bool halfClose = true);
// Reads a descriptor from Open to the end and closes it.
std::string ReadAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Exchange from a process of its own running as `uid` (0: stays root);
// nullopt when it could not connect.
std::optional<std::string> ExchangeAs(uid_t uid, const std::string& socketPath, const std::string& request);

}  // namespace broker_client
