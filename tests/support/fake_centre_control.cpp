#include "support/fake_centre_control.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace fake_centre {
namespace {

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Reply scripted_refusal(const Json& order) {
  Json body{{"code", order.value("code", "invalid")}, {"message", order.value("message", "")}};
  if (order.contains("errors")) body["errors"] = order["errors"];
  return Reply{order.value("status", 422), body.dump()};
}

}  // namespace

void add_control_endpoints(FakeCentre& centre, std::shared_ptr<PullState> lists) {
  centre.on("POST", "/fake/script/", [&centre](const Request& request) {
    const Json order = request.json();
    if (!order.is_object() || !order.value("path", Json()).is_string())
      return Reply::refusal(400, "invalid", "A script needs a method and a path.");
    centre.script(order.value("method", "GET"), order["path"].get<std::string>(), scripted_refusal(order));
    return Reply::data(Json::object());
  });
  centre.on("POST", "/fake/leads/", [lists](const Request& request) {
    const Json order = request.json();
    if (!order.is_object()) return Reply::refusal(400, "invalid", "A lead needs an id and a name.");
    const Json lead =
        centre_lead(order.value("id", std::int64_t{1}), order.value("name", "New lead"),
                    order.value("stage_id", std::int64_t{1}), order.value("owner_id", std::int64_t{1}), utc_now());
    std::lock_guard hold(lists->mutex);
    lists->leads.push_back(lead);
    return Reply::data(lead);
  });
}

}  // namespace fake_centre
