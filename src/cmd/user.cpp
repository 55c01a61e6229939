#include "cmd/commands.hpp"

namespace cmd {

extern const Node userCreate, userDelete, userList, userResetPassword, userSetRole, userWhoami, userVerify,
    userTotpGenerate, userTotpEnable, userTotpDisable, userTotpVerify;

namespace {
const Node* const userChildren[] = {&userCreate,       &userDelete,     &userList,        &userResetPassword,
                                &userSetRole,      &userWhoami,     &userVerify,      &userTotpGenerate,
                                &userTotpEnable,   &userTotpDisable, &userTotpVerify};
}  // namespace

const Node userGroup{"user", "Manage the panel's operator accounts", nullptr, userChildren, false, adminApp};

}  // namespace cmd
