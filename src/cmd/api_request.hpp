// The API request and token scopes for the commands (see apitoken/request.hpp).
#pragma once

#include "apitoken/request.hpp"

namespace cmd {
using apitoken::apiAllowed;
using apitoken::apiAllows;
using apitoken::apiRequest;
using apitoken::checkAPIArgs;
using apitoken::maxArgBytes;
using apitoken::maxArgs;
using apitoken::maxRequestBytes;
using apitoken::parseAPIScope;
using apitoken::readAPIRequest;
}  // namespace cmd
