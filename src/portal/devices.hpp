// A customer's devices: servers it declares itself, named "<account>.<device>",
// that enrol their agent with a one-time code as the panel's own servers do.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "auth/caller.hpp"
#include "panelhost/panelhost.hpp"
#include "portal/session.hpp"

namespace portal {

// The stored name of an account's device.
inline std::string deviceServerName(std::string_view account, std::string_view device) {
  return std::string(account) + "." + std::string(device);
}

struct Declared {
  std::string name, device, code;  // the code is shown once; only its hash is kept
};
// `portal deviceAdd`: the name first, then the session; under the account's
// lock the role, the package's device limit and the new row with the
// account's view of it, both or neither. `answer` runs under the lock.
void deviceAdd(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view device,
               const Locked& locked, const std::function<void(const Declared&)>& answer);

// `portal deviceDelete`: only a device of the account itself; what hangs
// on the server row goes with it, its sessions and recordings stay.
void deviceDelete(const Connect& connect, const auth::Caller& caller, std::string_view token, std::string_view device);

// `portal enrolInfo`: what an enrolment command pins of the panel's
// certificate at `certPath`.
panelhost::Fingerprints enrolInfo(const Connect& connect, std::string_view token, const std::string& certPath);

}  // namespace portal
