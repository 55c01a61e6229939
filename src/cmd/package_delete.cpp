#include <memory>

#include "accounts/packages.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

Action definePackageDelete(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  flags.option("--name", *name, "package name");
  return [=] {
    if (name->empty()) throw ValidationError("name_required", "--name is required");
    if (*name == accounts::defaultPackage)
      throw AppError("permission_denied", "default_package_protected", "the \"default\" package cannot be deleted");
    store::Db db = openDatabase();
    accounts::deletePackage(db, caller(), *name);
    PrintSuccess("package", {json{{"name", *name}}}, "package " + text::Quote(*name) + " deleted");
  };
}

}  // namespace

extern const Node packageDelete{"delete", "Delete a package that no account is in (never \"default\")", definePackageDelete};

}  // namespace cmd
