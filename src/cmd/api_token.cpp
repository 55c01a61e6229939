#include "cmd/commands.hpp"

namespace cmd {

extern const Node apiTokenCreateCommand;
extern const Node apiTokenDeleteCommand;
extern const Node apiTokenListCommand;
extern const Node apiTokenScopesCommand;

namespace {
const Node* const apiTokenChildren[] = {&apiTokenCreateCommand, &apiTokenDeleteCommand, &apiTokenListCommand,
                                &apiTokenScopesCommand};
}  // namespace

const Node apiTokenGroup{"apiToken", "Manage the tokens of the HTTP API (administrator only)", nullptr, apiTokenChildren, false,
                         adminApp};

}  // namespace cmd
