/*
 * Turns POSTed JSON orders into changes of the running fake: one route scripts a refusal on the
 * centre, and the others add or rename leads through LeadsState. A body that is not an object is
 * answered 400 and changes nothing.
 */
#include "support/fake_centre_control.hpp"

#include <cstdint>
#include <string>

#include "support/fake_centre_pull.hpp"

namespace fake_centre {
namespace {

Reply scripted_refusal(const Json& order) {
  Json body{{"code", order.value("code", "invalid")}, {"message", order.value("message", "")}};
  // "errors" is passed on just as it came, and left out when the order has none.
  if (order.contains("errors")) body["errors"] = order["errors"];
  return Reply{order.value("status", 422), body.dump()};
}

}  // namespace

void add_control_endpoints(FakeCentre& centre, std::shared_ptr<LeadsState> leads) {
  // The handler keeps a reference to the centre, so the centre must outlive it.
  centre.on("POST", "/fake/script/", [&centre](const Request& request) {
    const Json order = request.json();
    // The null default makes a missing path fail the same test as one that is not text. A missing
    // method counts as GET.
    if (!order.is_object() || !order.value("path", Json()).is_string())
      return Reply::refusal(400, "invalid", "A script needs a method and a path.");
    centre.script(order.value("method", "GET"), order["path"].get<std::string>(), scripted_refusal(order));
    return Reply::data(Json::object());
  });
  centre.on("POST", "/fake/leads/", [leads](const Request& request) {
    const Json order = request.json();
    if (!order.is_object()) return Reply::refusal(400, "invalid", "A lead needs an id and a name.");
    const Json lead =
        centre_lead(order.value("id", std::int64_t{1}), order.value("name", "New lead"),
                    order.value("stage_id", std::int64_t{1}), order.value("owner_id", std::int64_t{1}), utc_now());
    leads->add_listed(lead);
    return Reply::data(lead);
  });
  centre.on("POST", "/fake/lead-copy/", [leads](const Request& request) {
    const Json order = request.json();
    const std::int64_t id = order.is_object() ? order.value("id", std::int64_t{0}) : 0;
    const bool named = order.is_object() && order.value("name", Json()).is_string();
    // The name is tested first, so change_page never runs without one; an id it turns down gets
    // the same 400.
    if (!named || !leads->change_page(id, {{"student", {{"full_name", order["name"]}}}, {"updated_at", utc_now()}}))
      return Reply::refusal(400, "invalid", "Name a lead listed with /fake/leads/ and its new name.");
    return Reply::data(leads->page(id));
  });
}

}  // namespace fake_centre
