// The country of a client address beside it in a result row.
#pragma once

#include <string_view>

#include "cmd/frame.hpp"
#include "geoip/geoip.hpp"

namespace cmd {

// Sets `country_code`, and `country_name` {fr, en} when the names are
// known; leaves the row as it is when the address has no country.
void addCountry(json& row, std::string_view ip, const geoip::Data& data = geoip::Default());
// For a row written in its own key order: the two keys are appended, and
// the names keep the order fr, en.
void addCountry(ordered_json& row, std::string_view ip, const geoip::Data& data = geoip::Default());

}  // namespace cmd
