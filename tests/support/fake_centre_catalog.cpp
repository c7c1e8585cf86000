/*
 * Keeps stages and sources in two maps and answers their requests through helpers that work on
 * either map. The route handlers take the state's mutex before calling a helper, and the helpers
 * must not take it again. Both kinds draw ids from one counter, so creating a stage and then a
 * source in a new state gives 1 and 2.
 */
#include "support/fake_centre_catalog.hpp"

#include <string>

namespace fake_centre {
namespace {

using State = std::shared_ptr<CatalogState>;

// "/crm/stages/17/" or "/crm/sources/17/retire/": the id after the collection.
std::int64_t id_in(const std::string& path, std::size_t prefix) {
  // For "/crm/sources/17/retire/" the prefix is 13 and the next slash is at 15, which leaves "17".
  // Text that is no number gives 0, an id the counter never hands out, so the lookup ends in 404.
  const std::size_t end = path.find('/', prefix);
  try {
    return std::stoll(path.substr(prefix, end - prefix));
  } catch (const std::exception&) {
    return 0;
  }
}

Reply with_id(std::int64_t id, const Json& fields) {
  Json data = fields;
  // The id is the map's key, so it is added to the answer here and replaces any "id" the fields
  // carry.
  data["id"] = id;
  return Reply::data(data);
}

Reply create(CatalogState& state, std::map<std::int64_t, Json>& items, const Request& request) {
  const Json body = request.json();
  if (!body.is_object()) return Reply::refusal(400, "bad_request", "Send a JSON object.");
  const std::int64_t id = state.next_id++;
  Json fields = body;
  // Set after the body is copied, so a new item is active even if the request said otherwise.
  fields["is_active"] = true;
  items[id] = fields;
  return with_id(id, fields);
}

Reply change(std::map<std::int64_t, Json>& items, std::int64_t id, const Json& body) {
  const auto found = items.find(id);
  if (found == items.end()) return Reply::refusal(404, "not_found", "No such item.");
  if (!body.is_object()) return Reply::refusal(400, "bad_request", "Send a JSON object.");
  // Members the body names are replaced whole and the rest stay: sending only a name leaves the
  // slug as it was. A null is stored as null and removes nothing.
  for (const auto& [name, value] : body.items()) found->second[name] = value;
  return with_id(id, found->second);
}

Reply listed(const std::map<std::int64_t, Json>& items) {
  Json data = Json::array();
  // The map gives items in id order, whatever their "position" says.
  for (const auto& [id, fields] : items) {
    Json record = fields;
    record["id"] = id;
    data.push_back(std::move(record));
  }
  return Reply::data(std::move(data));
}

}  // namespace

std::shared_ptr<CatalogState> add_catalog_endpoints(FakeCentre& centre) {
  auto state = std::make_shared<CatalogState>();
  centre.on("POST", "/crm/stages/", [state](const Request& request) {
    std::lock_guard hold(state->mutex);
    return create(*state, state->stages, request);
  });
  centre.on("PATCH", "/crm/stages/*/", [state](const Request& request) {
    std::lock_guard hold(state->mutex);
    return change(state->stages, id_in(request.path, 12), request.json());
  });
  centre.on("POST", "/crm/sources/", [state](const Request& request) {
    std::lock_guard hold(state->mutex);
    return create(*state, state->sources, request);
  });
  centre.on("PATCH", "/crm/sources/*/", [state](const Request& request) {
    std::lock_guard hold(state->mutex);
    return change(state->sources, id_in(request.path, 13), request.json());
  });
  centre.on("POST", "/crm/sources/*/retire/", [state](const Request& request) {
    std::lock_guard hold(state->mutex);
    // Retiring is a change of one member; the item stays in the map and in the listing.
    return change(state->sources, id_in(request.path, 13), Json{{"is_active", false}});
  });
  return state;
}

void list_catalog(FakeCentre& centre, std::shared_ptr<CatalogState> state) {
  centre.on("GET", "/crm/stages/", [state](const Request&) {
    std::lock_guard hold(state->mutex);
    return listed(state->stages);
  });
  centre.on("GET", "/crm/sources/", [state](const Request&) {
    std::lock_guard hold(state->mutex);
    return listed(state->sources);
  });
}

}  // namespace fake_centre
