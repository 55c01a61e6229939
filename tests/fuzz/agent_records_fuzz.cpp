// libFuzzer target: the `api exec` request reader and the agents' record
// readers on any byte sequence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apitoken/request.hpp"
#include "fleet/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = apitoken::readAPIRequest(in);
  if (!req) return 0;
  try {
    apitoken::checkAPIArgs(req->args);
  } catch (...) {
  }
  const fleet::json* d = req->data ? &*req->data : nullptr;
  if (auto r = fleet::readReport(d)) {
    fleet::inRange(*r);
    fleet::joinUnits(fleet::keptUnits(r->failed_units), 500);
    fleet::keptCapabilities(r->capabilities);
    for (const auto& c : r->certs) {
      fleet::parseRFC3339(c.not_after);
      fleet::text(c.subject, 200);
    }
  }
  if (auto e = fleet::readEnrol(d)) fleet::text(e->hostname, 255);
  if (auto r = fleet::readResult(d)) fleet::text(r->message, 255);
  return 0;
}
