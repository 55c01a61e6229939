#include "geoip/geoip.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include "core/text/json.hpp"

#include "config/config.hpp"

namespace geoip {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.bad() ? std::string() : s;
}

// Records of `size` bytes: first address, last address (each `width`
// bytes, big-endian), then the two letters of the code.
std::optional<std::string> search(const std::string& table, std::size_t size, const unsigned char* addr,
                                  std::size_t width) {
  std::size_t n = table.size() / size;
  auto at = [&](std::size_t i, std::size_t off) {
    return reinterpret_cast<const unsigned char*>(table.data()) + i * size + off;
  };
  std::size_t low = 0, high = n;
  while (low < high) {
    std::size_t mid = (low + high) / 2;
    if (std::memcmp(addr, at(mid, 0), width) < 0) high = mid;
    else low = mid + 1;
  }
  if (low == 0) return std::nullopt;
  if (std::memcmp(addr, at(low - 1, width), width) > 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(at(low - 1, 2 * width)), 2);
}

}  // namespace

std::optional<std::string> Data::Lookup(std::string_view ipStr) const {
  std::call_once(tablesOnce_, [&] {
    v4_ = readFile(dir_ + "/country_ipv4.bin");
    v6_ = readFile(dir_ + "/country_ipv6.bin");
  });
  std::string z(ipStr);
  unsigned char a[16];
  if (::inet_pton(AF_INET, z.c_str(), a) == 1) return search(v4_, v4RecordSize, a, 4);
  if (::inet_pton(AF_INET6, z.c_str(), a) != 1) return std::nullopt;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, mapped, 12) == 0) return search(v4_, v4RecordSize, a + 12, 4);
  return search(v6_, v6RecordSize, a, 16);
}

std::optional<Name> Data::NameOf(std::string_view code) const {
  std::call_once(namesOnce_, [&] {
    auto j = text::ParseJSON(readFile(dir_ + "/country_names.json"));
    if (j.is_discarded() || !j.is_object()) return;
    std::unordered_map<std::string, Name> names;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const auto& v = it.value();
      Name n;
      if (v.is_null()) {
        names[it.key()] = n;
        continue;
      }
      if (!v.is_object()) return;
      for (auto [key, into] : {std::pair{"fr", &n.fr}, std::pair{"en", &n.en}}) {
        auto f = v.find(key);
        if (f == v.end() || f->is_null()) continue;
        if (!f->is_string()) return;
        *into = f->get<std::string>();
      }
      names[it.key()] = std::move(n);
    }
    names_ = std::move(names);
  });
  auto it = names_.find(std::string(code));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

const std::string& DataDir() {
  static const std::string d = config::Root() + "/data/geoip";
  return d;
}

const Data& Default() {
  static const Data d(DataDir());
  return d;
}

}  // namespace geoip
