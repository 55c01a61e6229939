#include "agent/loop.hpp"

#include <ostream>

#include "agent/client.hpp"
#include "agent/probes.hpp"

namespace agent {

namespace {

constexpr auto requestLimit = std::chrono::seconds(30);

const text::json* firstItem(const text::json& answer) {
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_object()) return nullptr;
  auto list = results->find("agent");
  if (list == results->end() || !list->is_array() || list->empty()) return nullptr;
  return &(*list)[0];
}

}  // namespace

std::string Enrol(const Paths& p, const EnrolFlags& f) {
  if (f.url.empty() || f.code.empty()) throw Error("--url and --code are required");
  if (f.url.rfind("https://", 0) != 0)
    throw Error("--url must be an https address: the enrolment code and the token must never travel in clear");
  Config c{f.url, f.fingerprint, f.pin, ""};
  text::json record = {{"code", f.code},         {"hostname", Hostname()}, {"os", OSName(p)},
                       {"kernel", Kernel(p)},    {"product", Product(p)},  {"agent_version", Version}};
  text::json answer = Call(Clock::now() + requestLimit, c, "", "enrol", record);
  const text::json* item = firstItem(answer);
  if (!item || !item->is_object()) throw Error("no token in the answer");
  auto token = item->find("token");
  if (token == item->end() || !token->is_string() || !TokenShaped(token->get<std::string>()))
    throw Error("no token in the answer");
  c.token = token->get<std::string>();
  saveConfig(p, c);
  auto name = item->find("name");
  return name != item->end() && name->is_string() ? name->get<std::string>() : "";
}

bool Loop::cycle(std::ostream& log) {
  // Collection and the request share one limit.
  const Deadline deadline = Clock::now() + requestLimit;
  text::json answer;
  try {
    Metrics m = Collect(collect, executor, std::chrono::system_clock::now());
    m.capabilities = executor.Capabilities();
    answer = Call(deadline, config, config.token, "report", toJSON(m));
  } catch (const std::exception& e) {
    log << "report failed: " << e.what() << "\n" << std::flush;
    return false;
  }
  runActions(answer, executor,
             [this](const text::json& record) {
               Call(Clock::now() + requestLimit, config, config.token, "result", record);
             },
             log);
  if (startTunnel) startTunnel(answer);
  return true;
}

void Loop::run(std::ostream& log, std::chrono::milliseconds pause, unsigned long cycles) {
  for (unsigned long i = 0; cycles == 0 || i < cycles; ++i) {
    if (i > 0) executor.Sleep(pause);
    cycle(log);
  }
}

}  // namespace agent
