// The country of an IP address, offline, from the release's country files.
// Never fails: an address that cannot be placed has no country.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace geoip {

inline constexpr std::size_t v4RecordSize = 10;
inline constexpr std::size_t v6RecordSize = 34;

// The names of one country.
struct Name {
  std::string fr;
  std::string en;
};

// The three files of one directory, each read whole on its first use.
class Data {
 public:
  explicit Data(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> Lookup(std::string_view ipStr) const;
  std::optional<Name> NameOf(std::string_view code) const;

 private:
  std::string dir_;
  mutable std::once_flag tablesOnce_, namesOnce_;
  mutable std::string v4_, v6_;
  mutable std::unordered_map<std::string, Name> names_;
};

// The install root's "data/geoip".
const std::string& DataDir();
// The files of DataDir, shared by the whole process.
const Data& Default();

inline std::optional<std::string> Lookup(std::string_view ipStr) { return Default().Lookup(ipStr); }
inline std::optional<Name> NameOf(std::string_view code) { return Default().NameOf(code); }

}  // namespace geoip
