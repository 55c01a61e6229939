#include <memory>

#include "cmd/account.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "cmd/user_password.hpp"
#include "core/text/text.hpp"

namespace cmd {

namespace {

Action defineAccountCreate(FlagSet& flags) {
  auto username = std::make_shared<std::string>();
  auto email = std::make_shared<std::string>();
  auto package = std::make_shared<std::string>();
  flags.option("--username", *username, "account name");
  flags.option("--email", *email, "e-mail address");
  flags.option("--package", *package, "package of the account (default when empty)");
  return [=] {
    accounts::checkNewAccount(*username, *email);
    NewPassword pw = makePassword();
    store::Db db = openDatabase();
    auto c = accounts::createAccount(db, caller(), systemUsers(), *username, *email, *package, pw.plain, pw.hash);
    PrintSuccess("account",
                 {json{{"id", c.id}, {"username", c.username}, {"email", c.email}, {"password", c.password}}},
                 "account " + text::Quote(c.username) + " created — password: " + c.password + " (shown once)");
  };
}

}  // namespace

extern const Node accountCreate{"create", "Create a customer account — the password is generated and shown once",
                                defineAccountCreate};

}  // namespace cmd
