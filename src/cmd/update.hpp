// The `update` commands over an explicit engine and paths, for the tests.
#pragma once

#include <string>

#include "core/proc/host.hpp"
#include "selfupdate/selfupdate.hpp"

namespace cmd {

struct UpdatePlaces {
  std::string journal;      // update.log
  std::string agentFolder;  // the agent downloads
  proc::Runner run = proc::RunHost;
};

void updateCheck(const selfupdate::Updater& u, const std::string& current);
void updateApply(const selfupdate::Updater& u, const std::string& current, const UpdatePlaces& at);

}  // namespace cmd
