// `portal deviceAdd`, `deviceDelete`, `enrolInfo`: the customer's own devices.
#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "cmd/portal.hpp"
#include "config/config.hpp"
#include "core/text/text.hpp"
#include "portal/devices.hpp"

namespace cmd {

namespace {

std::shared_ptr<std::string> deviceFlag(FlagSet& flags) {
  auto device = std::make_shared<std::string>();
  flags.option("--device", *device, "device name");
  return device;
}

Action defineDeviceAdd(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto device = deviceFlag(flags);
  return [=] {
    portal::deviceAdd(portalConnect(), caller(), *session, *device, withAccountLock, [](const portal::Declared& d) {
      PrintSuccess("device", {json{{"name", d.name}, {"device", d.device}, {"enrol_code", d.code}}},
                   "device " + text::Quote(d.device) + " declared — enrolment code: " + d.code +
                       " (valid 24 h, shown once)");
    });
  };
}

Action defineDeviceDelete(FlagSet& flags) {
  auto session = sessionFlag(flags);
  auto device = deviceFlag(flags);
  return [=] {
    portal::deviceDelete(portalConnect(), caller(), *session, *device);
    PrintSuccess("device", {json{{"device", *device}}}, "device deleted");
  };
}

Action defineEnrolInfo(FlagSet& flags) {
  auto session = sessionFlag(flags);
  return [=] {
    panelhost::Fingerprints f = portal::enrolInfo(portalConnect(), *session, config::tlsCertPath());
    PrintSuccess("tls", {json{{"fingerprint", f.fingerprint}, {"pin", f.pin}}}, "ok");
  };
}

}  // namespace

extern const Node portalDeviceAdd{
    "deviceAdd", "Declare a device of the session's account and print its one-time enrolment code (shown once)",
    defineDeviceAdd, {}, true};
extern const Node portalDeviceDelete{"deviceDelete", "Remove a device of the session's account", defineDeviceDelete,
                                     {}, true};
extern const Node portalEnrolInfo{"enrolInfo", "The fingerprints an enrolment command pins", defineEnrolInfo, {},
                                  true};

}  // namespace cmd
