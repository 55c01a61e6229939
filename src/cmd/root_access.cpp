#include <memory>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/frame.hpp"
#include "core/secret/secret.hpp"
#include "rootaccess/rootaccess.hpp"

namespace cmd {

namespace {

using rootaccess::Error;

AppError systemError(const char* key, const std::exception& e) { return AppError("system_error", key, e.what()); }

rootaccess::Status status() {
  try {
    return rootaccess::GetStatus();
  } catch (const std::exception& e) {
    throw systemError("root_status_failed", e);
  }
}

Action defineStatus(FlagSet&) {
  return [] { PrintRecords("root_access", {rootaccess::ToJSON(status())}, ""); };
}

Action defineKeyList(FlagSet&) {
  return [] {
    std::vector<rootaccess::Key> keys;
    try {
      keys = rootaccess::ListKeys();
    } catch (const std::exception& e) {
      throw systemError("root_keys_failed", e);
    }
    std::vector<ordered_json> items;
    for (const auto& k : keys) items.push_back(rootaccess::ToJSON(k));
    PrintRecords("root_key", items, "");
  };
}

Action defineRootAccessKeyAdd(FlagSet& flags) {
  auto key = std::make_shared<std::string>();
  flags.option("--key", *key, "SSH public key (one line)");
  return [key] {
    if (key->empty())
      throw ValidationError("key_required", "--key is required, e.g. \"ssh-ed25519 AAAA... comment\"");
    rootaccess::Key added;
    try {
      added = rootaccess::AddKey(*key);
    } catch (const std::exception& e) {
      throw ValidationError("invalid_key", e.what());
    }
    PrintRecords("root_key", {rootaccess::ToJSON(added)}, "key " + added.Fingerprint + " authorized for root");
  };
}

Action defineRootAccessKeyDelete(FlagSet& flags) {
  auto fingerprint = std::make_shared<std::string>();
  flags.option("--fingerprint", *fingerprint, "fingerprint of the key to remove (SHA256:...)");
  return [fingerprint] {
    if (fingerprint->empty()) throw ValidationError("fingerprint_required", "--fingerprint is required");
    try {
      rootaccess::DeleteKey(*fingerprint);
    } catch (const Error& e) {
      if (e.kind == Error::NotFound) throw NotFound("root_key_not_found", "no root key with this fingerprint");
      if (e.kind == Error::LastKey)
        throw ValidationError("last_key_password_disabled",
                              "this is the last root key and root has no password login: removing it would lock you "
                              "out — allow the password login first");
      throw systemError("root_key_delete_failed", e);
    } catch (const std::exception& e) {
      throw systemError("root_key_delete_failed", e);
    }
    PrintSuccess("root_key", {json{{"fingerprint", *fingerprint}}}, "key removed");
  };
}

Action defineSetPassword(FlagSet&) {
  return [] {
    std::string password;
    try {
      password = secret::GeneratePassword();
    } catch (const std::exception& e) {
      throw AppError("internal_error", "secret_generation_failed", e.what());
    }
    try {
      rootaccess::SetPassword(password);
    } catch (const std::exception& e) {
      throw systemError("chpasswd_failed", e);
    }
    PrintSuccess("root_access", {json{{"password", password}}},
                 "root password changed — new password: " + password + " (shown once, store it now)");
  };
}

Action defineSetPasswordLogin(FlagSet& flags) {
  auto enabled = std::make_shared<std::string>();
  auto acknowledge = std::make_shared<bool>(false);
  flags.option("--enabled", *enabled, "true or false");
  flags.flag("--acknowledge-untested", *acknowledge,
               "forbid the password even though no key has opened a root session yet (you may be locked out)");
  return [enabled, acknowledge] {
    bool allow;
    const std::string& v = *enabled;
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True")
      allow = true;
    else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
      allow = false;
    else
      throw ValidationError("invalid_enabled", "--enabled must be true or false");
    try {
      rootaccess::SetPasswordLogin(allow, *acknowledge);
    } catch (const Error& e) {
      switch (e.kind) {
        case Error::KeyNeverUsed:
          throw ValidationError("key_never_used",
                                "no root key has opened a session yet: connect once with your key (ssh root@server) "
                                "to prove it works, or acknowledge the risk");
        case Error::NoKey:
          throw ValidationError("no_root_key", "add at least one root SSH key before forbidding the password login");
        case Error::NotEffective:
          throw AppError("system_error", "setting_not_effective",
                         "sshd does not apply the change (another setting overrides it, or password authentication "
                         "is off): nothing was changed");
        case Error::SSHNotPresent:
          throw AppError("system_error", "sshd_not_installed", "no SSH server on this machine");
        default:
          throw systemError("password_login_failed", e);
      }
    } catch (const std::exception& e) {
      throw systemError("password_login_failed", e);
    }
    PrintRecords("root_access", {rootaccess::ToJSON(status())}, "");
  };
}

Action defineIdentity(FlagSet&) {
  return [] {
    rootaccess::Identity id;
    try {
      id = rootaccess::GetIdentity();
    } catch (const std::exception& e) {
      throw systemError("root_identity_failed", e);
    }
    PrintRecords("root_identity", {rootaccess::ToJSON(id)}, "");
  };
}

Action defineGenerate(FlagSet&) {
  return [] {
    rootaccess::Identity id;
    try {
      id = rootaccess::GenerateIdentity();
    } catch (const std::exception& e) {
      throw systemError("root_key_generation_failed", e);
    }
    PrintRecords("root_identity", {rootaccess::ToJSON(id)}, "root key generated (" + id.Fingerprint + ")");
  };
}

const Node statusCmd{"status",
                     "Whether root can log in over SSH with a password, and how many root keys are authorized (and "
                     "have been used)",
                     defineStatus};
const Node keyList{"keyList", "List the SSH public keys authorized for root, with the last login each one made",
                   defineKeyList};
const Node keyAdd{"keyAdd", "Authorize an SSH public key for root", defineRootAccessKeyAdd};
const Node keyDelete{"keyDelete",
                     "Remove an SSH public key from root's authorized keys (the last one cannot go while root has no "
                     "password login)",
                     defineRootAccessKeyDelete};
const Node setPassword{"setPassword", "Generate a new root password — shown once (never chosen by the operator)",
                       defineSetPassword};
const Node setPasswordLogin{"setPasswordLogin",
                            "Allow (--enabled=true) or forbid (--enabled=false) root's SSH password login; forbidding "
                            "needs an authorized root key that has already opened a session",
                            defineSetPasswordLogin};
const Node identity{"identity",
                    "Show root's own key (/root/.ssh/id_ed25519.pub), the one root uses to connect elsewhere — never "
                    "the private half",
                    defineIdentity};
const Node generate{"generate", "Create (or replace) root's own key pair /root/.ssh/id_ed25519 and .pub",
                    defineGenerate};
const Node* const rootAccessChildren[] = {&statusCmd,   &keyList,          &keyAdd,   &keyDelete,
                                &setPassword, &setPasswordLogin, &identity, &generate};

}  // namespace

const Node rootAccessGroup{"rootAccess",
                           "How root reaches this machine over SSH: root's authorized_keys, root's password, password "
                           "login — admin panel only, never exposed over the API",
                           nullptr,
                           rootAccessChildren,
                           false,
                           adminApp};

}  // namespace cmd
