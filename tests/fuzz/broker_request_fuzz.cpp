// libFuzzer target: what the broker does with a local user's bytes before
// anything runs: the request's decoding, the application's policy and the
// administrators' role check, for every application and role.
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/policy.hpp"
#include "broker/request.hpp"
#include "broker/serve.hpp"
#include "rbac/rbac.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  broker::Request req;
  if (!broker::Decode(std::string(reinterpret_cast<const char*>(data), size), req)) return 0;
  for (const auto& app : broker::Apps) {
    try {
      broker::Authorized ok = broker::Authorize(app.Name, req.args, req.stdin, req.ip, req.actor, req.session);
      for (auto role : rbac::Roles) rbac::Allowed(role, ok.args, req.actor);
      rbac::Allowed("none", ok.args, "");
    } catch (const broker::Refusal& r) {
      broker::Refused(r);
    }
  }
  return 0;
}
