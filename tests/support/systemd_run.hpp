// Stands in for systemd-run on a managed server, for the agent's shells and
// file service in the tests and benchmarks: the command after "--" as the
// user of --uid, with the variables of -E, in that user's home.
#pragma once

namespace testing_support {

inline const char* systemdRunStandIn = R"sh(#!/bin/sh
user=
while [ $# -gt 0 ]; do
  case "$1" in
    --uid=*) user=${1#--uid=} ;;
    -E) shift; export "$1" ;;
    -p) shift ;;
    --) shift; break ;;
  esac
  shift
done
entry=$(getent passwd "$user") || exit 217
home=$(echo "$entry" | cut -d: -f6)
cd "$home" || exit 200
export HOME="$home" USER="$user" LOGNAME="$user"
exec setpriv --reuid="$(echo "$entry" | cut -d: -f3)" --regid="$(echo "$entry" | cut -d: -f4)" --clear-groups "$@"
)sh";

}  // namespace testing_support
