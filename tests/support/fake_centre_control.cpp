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

void add_control_endpoints(FakeCentre& centre, std::shared_ptr<PullState> lists,
                           std::shared_ptr<HistoryState> histories) {
  centre.on("POST", "/fake/script/", [&centre](const Request& request) {
    const Json order = request.json();
    if (!order.is_object() || !order.value("path", Json()).is_string())
      return Reply::refusal(400, "invalid", "A script needs a method and a path.");
    centre.script(order.value("method", "GET"), order["path"].get<std::string>(), scripted_refusal(order));
    return Reply::data(Json::object());
  });
  centre.on("POST", "/fake/leads/", [lists, histories](const Request& request) {
    const Json order = request.json();
    if (!order.is_object()) return Reply::refusal(400, "invalid", "A lead needs an id and a name.");
    const std::int64_t id = order.value("id", std::int64_t{1});
    const Json lead = centre_lead(id, order.value("name", "New lead"), order.value("stage_id", std::int64_t{1}),
                                  order.value("owner_id", std::int64_t{1}), utc_now());
    {
      std::lock_guard hold(lists->mutex);
      lists->leads.push_back(lead);
    }
    std::lock_guard hold(histories->mutex);
    histories->leads[id] = lead;
    return Reply::data(lead);
  });
  centre.on("POST", "/fake/lead-copy/", [histories](const Request& request) {
    const Json order = request.json();
    const std::int64_t id = order.is_object() ? order.value("id", std::int64_t{0}) : 0;
    std::lock_guard hold(histories->mutex);
    const auto lead = histories->leads.find(id);
    if (lead == histories->leads.end() || !order.value("name", Json()).is_string())
      return Reply::refusal(400, "invalid", "Name a lead listed with /fake/leads/ and its new name.");
    lead->second["student"]["full_name"] = order["name"];
    lead->second["updated_at"] = utc_now();
    return Reply::data(lead->second);
  });
}

}  // namespace fake_centre
