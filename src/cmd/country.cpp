#include "cmd/country.hpp"

namespace cmd {

namespace {
template <class Row>
void add(Row& row, std::string_view ip, const geoip::Data& data) {
  auto code = data.Lookup(ip);
  if (!code) return;
  row["country_code"] = *code;
  if (auto name = data.NameOf(*code)) {
    Row n = Row::object();
    n["fr"] = name->fr;
    n["en"] = name->en;
    row["country_name"] = std::move(n);
  }
}
}  // namespace

void addCountry(json& row, std::string_view ip, const geoip::Data& data) { add(row, ip, data); }
void addCountry(ordered_json& row, std::string_view ip, const geoip::Data& data) { add(row, ip, data); }

}  // namespace cmd
