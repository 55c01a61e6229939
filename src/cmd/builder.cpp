#include "cmd/builder.hpp"

#include <CLI/CLI.hpp>

#include <charconv>

#include "cmd/flags.hpp"
#include "cmd/frame.hpp"

namespace cmd {

namespace {
const char* const valueFlags[] = {"--output", "--actor", "--client-ip", "--rbac-role", "--rbac-scope"};

bool takesSeparateValue(const std::string& a) {
  for (const char* f : valueFlags)
    if (a == f) return true;
  return false;
}

const Node* findChild(std::span<const Node* const> children, const std::string& word) {
  for (const Node* c : children)
    if (word == c->name) return c;
  return nullptr;
}

void completionWords(const CLI::App& app, const std::string& path, std::string& out) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_group().empty()) continue;
    list += sub->get_name() + " ";
  }
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional() || o->get_group().empty()) continue;
    for (const auto& l : o->get_lnames()) list += "--" + l + (o->get_expected_max() == 0 ? " " : "= ");
  }
  out += "    \"" + path + "\") words=\"" + list + "\" ;;\n";
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    completionWords(*sub, path + "/" + sub->get_name(), out);
}

// An integer flag read by parseInteger within the range of its variable,
// under the type name that checkValues (root.cpp) reads it by.
template <class T>
CLI::Option* addInteger(CLI::App& app, std::string name, T& into, std::string help) {
  CLI::callback_t read = [&into](const CLI::results_t& res) {
    auto v = parseInteger(res.empty() ? std::string_view() : std::string_view(res.back()),
                          std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (v) into = static_cast<T>(*v);
    return v.has_value();
  };
  CLI::Option* o = app.add_option(std::move(name), read, std::move(help));
  o->type_name("INT");
  return o;
}

}  // namespace

std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || (text[0] == '-' && min >= 0)) return std::nullopt;
  // from_chars in base 10 takes exactly this: an optional minus, then digits.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

Flag& Flag::hidden() {
  option_->group("");
  return *this;
}

bool Flag::given() const { return option_->count() > 0; }

Flag FlagSet::option(std::string name, std::string& into, std::string help) {
  return Flag(app_.add_option(std::move(name), into, std::move(help)));
}

Flag FlagSet::option(std::string name, int& into, std::string help) {
  return Flag(addInteger(app_, std::move(name), into, std::move(help)));
}

Flag FlagSet::option(std::string name, int64_t& into, std::string help) {
  return Flag(addInteger(app_, std::move(name), into, std::move(help)));
}

Flag FlagSet::option(std::string name, std::vector<std::string>& into, std::string help) {
  return Flag(app_.add_option(std::move(name), into, std::move(help)));
}

Flag FlagSet::flag(std::string name, bool& into, std::string help) {
  return Flag(app_.add_flag(std::move(name), into, std::move(help)));
}

std::unique_ptr<CLI::App> makeRoot() {
  auto root = std::make_unique<CLI::App>("tavrion is the single binary that drives the tavrion panel", "tavrion");
  root->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root->set_version_flag("-v,--version", "tavrion version " + std::string(Version));
  Settings& s = settings();
  root->add_option("--output", s.outputFormat, "output format: \"text\" or \"json\"");
  root->add_option("--actor", s.auditActor, "who triggers this action, for the audit log (set by the web apps)")
      ->group("");
  root->add_option("--client-ip", s.auditIP, "source address of the request, for the audit log (set by the web apps)")
      ->group("");
  root->add_option("--rbac-role", s.rbacRole, "set by the broker: the operator's role")->group("");
  root->add_option("--rbac-scope", s.rbacScope, "set by the broker: comma-separated tags limiting the operator's servers")
      ->group("");
  return root;
}

CLI::App* addNode(CLI::App& parent, const Node& n, bool full, std::vector<Built>* out) {
  CLI::App* app = parent.add_subcommand(n.name, n.help);
  // Persistent flags of the root are read wherever they stand.
  app->fallthrough();
  if (n.hidden) app->group("");
  Action action;
  if (full) {
    // Words after the last command are accepted and ignored.
    if (n.define) {
      FlagSet flags(*app);
      action = n.define(flags);
    }
    auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (positionals.empty()) {
      static std::vector<std::string> ignored;
      app->add_option("args", ignored)->group("");
    }
  }
  if (out) out->push_back({app, &n, std::move(action)});
  return app;
}

void addAll(CLI::App& parent, std::span<const Node* const> children, std::vector<Built>* out) {
  for (const Node* c : children) {
    CLI::App* app = addNode(parent, *c, true, out);
    addAll(*app, c->children, out);
  }
}

void buildPath(CLI::App& root, const std::vector<std::string>& args, std::vector<Built>& out) {
  out.push_back({&root, nullptr, {}});
  CLI::App* app = &root;
  std::span<const Node* const> children = rootCommands();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (!a.empty() && a[0] == '-') {
      if (takesSeparateValue(a)) ++i;
      continue;
    }
    const Node* child = findChild(children, a);
    if (!child) break;
    app = addNode(*app, *child, true, &out);
    children = child->children;
    if (children.empty()) break;
  }
  for (const Node* c : children) addNode(*app, *c, false, nullptr);
}

std::string helpText(const std::vector<std::string>& words) {
  auto root = makeRoot();
  std::vector<Built> path;
  buildPath(*root, words, path);
  return path.back().app->help();
}

std::string completionCases() {
  auto root = makeRoot();
  addAll(*root, rootCommands(), nullptr);
  std::string cases;
  completionWords(*root, "", cases);
  return cases;
}

}  // namespace cmd
