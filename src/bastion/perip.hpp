// Open connections counted per client network: an IPv4 address by itself,
// an IPv6 address by its /64, so that one host cannot take every slot.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace bastion {

class PerIPLimit {
 public:
  explicit PerIPLimit(int max) : Max(max) {}
  // Counts one more connection for the address's network; false (nothing
  // counted) when it already holds Max.
  bool Acquire(const std::string& address);
  void Release(const std::string& address);
  int Count(const std::string& address);

  const int Max;

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// The key an address counts under: IPv6 by its /64 in prefix notation, any
// other text (IPv4, IPv4-mapped IPv6, text that is no address) unchanged.
std::string network(const std::string& address);

}  // namespace bastion
