// The one rule that decides whether a person may open a shell (a terminal,
// an SFTP session or the web file manager) on a managed server. A pure
// function: it reads nothing and writes nothing.
#pragma once

#include <string>

#include "bastion/operators.hpp"

namespace bastion {

// Empty when allowed, else the first reason that applies, in this order:
// "operator_disabled", "role_cannot_connect", "totp_required",
// "out_of_scope", "server_not_enrolled", "server_offline",
// "shell_not_allowed". Tags compare as exact texts; an administrator's
// scope is never looked at.
std::string Authorize(const Operator& op, const Target& target);

}  // namespace bastion
