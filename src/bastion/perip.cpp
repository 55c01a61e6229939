#include "bastion/perip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace bastion {

std::string network(const std::string& address) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return address;
  std::memset(a.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &a, buf, sizeof buf)) return address;
  return std::string(buf) + "/64";
}

bool PerIPLimit::Acquire(const std::string& address) {
  std::string k = network(address);
  std::lock_guard lock(mu_);
  int& n = counts_[k];
  if (n >= Max) {
    if (n == 0) counts_.erase(k);
    return false;
  }
  ++n;
  return true;
}

void PerIPLimit::Release(const std::string& address) {
  std::string k = network(address);
  std::lock_guard lock(mu_);
  auto it = counts_.find(k);
  if (it == counts_.end()) return;
  if (--it->second <= 0) counts_.erase(it);
}

int PerIPLimit::Count(const std::string& address) {
  std::string k = network(address);
  std::lock_guard lock(mu_);
  auto it = counts_.find(k);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace bastion
