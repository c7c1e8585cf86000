// The fake centre's CRM lists for the desk's pull.
#include "support/fake_centre_pull.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

namespace fake_centre {
namespace {

using State = std::shared_ptr<PullState>;

// Equal bodies give equal tags within one run. std::hash promises nothing between runs, so a tag
// must not be stored or written into a test as a fixed value.
std::string etag_of(const std::string& body) { return "\"" + std::to_string(std::hash<std::string>{}(body)) + "\""; }

Reply list_reply(Json data, Json pagination) {
  Json body = {{"data", std::move(data)}};
  if (!pagination.is_null()) body["pagination"] = std::move(pagination);
  // The tag is taken from the very text sent, pagination included, so a changed count alters the
  // tagged text even when the page's records stay the same.
  const std::string text = body.dump();
  return Reply{200, text, {{"ETag", etag_of(text)}}};
}

// The member pointer picks stages or sources. The list goes out whole: page_size 100 is only
// reported and cuts nothing off.
Reply whole_list(const State& state, Json PullState::*list) {
  std::lock_guard hold(state->mutex);
  const Json& items = (*state).*list;
  return list_reply(items, {{"page", 1}, {"page_size", 100}, {"count", items.size()}, {"has_next", false}});
}

// Newest change first; the higher id first among equal times. Keys are read
// once, so that paging a list of tens of thousands stays cheap.
std::vector<const Json*> newest_first(const std::vector<Json>& records) {
  struct Keyed {
    // A view into the record's own string, which spares a copy per record. It holds only while the
    // records stay put, so the caller keeps the state's mutex.
    std::string_view updated_at;
    std::int64_t id;
    const Json* record;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size());
  for (const Json& record : records) {
    const auto updated = record.find("updated_at");
    const auto id = record.find("id");
    // A record without a text updated_at gets an empty key and sorts last; one without an integer
    // id counts as id 0.
    keyed.push_back({updated != record.end() && updated->is_string()
                         ? std::string_view(updated->get_ref<const std::string&>())
                         : std::string_view(),
                     id != record.end() && id->is_number_integer() ? id->get<std::int64_t>() : 0, &record});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Times are compared as text, which matches time order only while all are written in the same
    // UTC form, such as "2026-11-02T01:01:01Z".
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id > b.id;
  });
  std::vector<const Json*> order;
  order.reserve(keyed.size());
  for (const Keyed& entry : keyed) order.push_back(entry.record);
  return order;
}

const std::vector<const Json*>& kept_order(const std::vector<Json>& records, PullState::Order& order) {
  // Only a moved buffer or a new size is noticed. A record edited in place, or one removed and
  // another added within the same buffer, leaves both alike, so such a change must reset the Order
  // as merge_lead does. The kept pointers lead into `records` itself.
  if (order.storage != records.data() || order.size != records.size()) {
    order.records = newest_first(records);
    order.storage = records.data();
    order.size = records.size();
  }
  return order.records;
}

Reply paged_list(const State& state, std::vector<Json> PullState::*list, PullState::Order PullState::*kept,
                 const Request& request) {
  std::lock_guard hold(state->mutex);
  if (state->before_page) {
    // The hook runs with the mutex held, so it must change the state directly and not call
    // merge_lead, which locks it again.
    state->before_page(*state, (*state).*list, request);
    (*state).*kept = {};  // the hook may have changed records in place
  }
  const std::int64_t page = request.query_number("page", 1);
  const std::int64_t size = std::clamp<std::int64_t>(request.query_number("page_size", 100), 1, 1000);
  const auto& order = kept_order((*state).*list, (*state).*kept);
  const auto total = static_cast<std::int64_t>(order.size());
  // Page 1 is answered even for an empty list; later pages must start inside it. With 250 records
  // and size 100, page 3 starts at 200 and gives 50 with has_next false, while page 4 would start
  // at 300 and gets 404.
  if (page < 1 || (page > 1 && (page - 1) * size >= total)) return Reply::refusal(404, "not_found", "Invalid page.");
  Json items = Json::array();
  for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i)
    items.push_back(*order[static_cast<std::size_t>(i)]);
  return list_reply(std::move(items),
                    {{"page", page}, {"page_size", size}, {"count", total}, {"has_next", page * size < total}});
}

std::string two_digits(std::int64_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(n % 100));
  return text;
}

// 2026-11-01T00:00:00Z plus `seconds` (less than 30 days).
std::string november_instant(std::int64_t seconds) {
  // For 90061 seconds: 90061 / 86400 is 1, so day 02, and the remainders give 01:01:01. From 30
  // days on, the day would pass 30, which November does not have.
  return "2026-11-" + two_digits(1 + seconds / 86400) + "T" + two_digits(seconds / 3600 % 24) + ":" +
         two_digits(seconds / 60 % 60) + ":" + two_digits(seconds % 60) + "Z";
}

}  // namespace

// Takes the mutex itself, so the caller must not hold it. An unknown `from` changes no record.
void PullState::merge_lead(std::int64_t from, std::int64_t into, const std::string& at) {
  std::lock_guard hold(mutex);
  for (Json& lead : leads)
    if (lead.value("id", Json()) == Json(from)) {
      lead["state"] = "merged";
      lead["merged_into"] = into;
      lead["updated_at"] = at;
    }
  // The new updated_at moves the lead in the order while size and storage stay the same, which
  // kept_order would not notice.
  leads_order = {};
}

std::shared_ptr<PullState> add_pull_endpoints(FakeCentre& centre) {
  auto state = std::make_shared<PullState>();
  centre.on("GET", "/crm/stages/", [state](const Request&) { return whole_list(state, &PullState::stages); });
  centre.on("GET", "/crm/sources/", [state](const Request&) { return whole_list(state, &PullState::sources); });
  centre.on("GET", "/crm/leads/", [state](const Request& request) {
    {
      // This scope ends before paged_list, which locks the same mutex. A refused page returns
      // before before_page runs; a request without "page" counts as page 1.
      std::lock_guard hold(state->mutex);
      if (state->refused_lead_page != 0 && request.query_number("page", 1) == state->refused_lead_page)
        return state->refused_answer;
    }
    return paged_list(state, &PullState::leads, &PullState::leads_order, request);
  });
  centre.on("GET", "/crm/follow-ups/", [state](const Request& request) {
    return paged_list(state, &PullState::follow_ups, &PullState::follow_ups_order, request);
  });
  return state;
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  // gmtime_r fills our own struct, where gmtime would share one buffer between threads. Times are
  // whole seconds, so changes within one second are listed by id, higher first.
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Json listed_stage(std::int64_t stage_id) {
  return {{"id", stage_id},
          {"slug", "stage-" + std::to_string(stage_id)},
          {"name", "Stage " + std::to_string(stage_id)},
          {"category", "open"}};
}

Json centre_lead(std::int64_t id, const std::string& name, std::int64_t stage_id, std::int64_t owner_id,
                 const std::string& updated_at) {
  return {{"id", id},
          {"state", "open"},
          {"stage", listed_stage(stage_id)},
          {"initial_source", {{"id", 1}}},
          {"owner", {{"kind", "staff"}, {"id", owner_id}, {"display_name", "Owner " + std::to_string(owner_id)}}},
          {"student",
           {{"id", 500000 + id},
            {"full_name", name},
            {"phone", "90 " + std::to_string(1000000 + id % 9000000)},
            {"email", nullptr}}},
          {"branch", 1},
          {"version", 1},
          {"loss_reason", nullptr},
          {"next_follow_up_at", nullptr},
          {"created_at", updated_at},
          {"updated_at", updated_at}};
}

Json centre_follow_up(std::int64_t id, std::int64_t lead_id, const std::string& purpose, std::int64_t assignee_id,
                      const std::string& due_at, const std::string& updated_at) {
  return {
      {"id", id},
      {"lead", lead_id},
      {"status", "pending"},
      {"purpose", purpose},
      {"due_at", due_at},
      {"assignee", {{"kind", "staff"}, {"id", assignee_id}, {"display_name", "Owner " + std::to_string(assignee_id)}}},
      {"created_by", nullptr},
      {"resolved_at", nullptr},
      {"resolution_note", ""},
      {"created_at", updated_at},
      {"updated_at", updated_at}};
}

// Replaces whatever the lists held, under the mutex, so the caller must not hold it.
void fill_pull_sample(PullState& state, std::int64_t leads, std::int64_t follow_ups) {
  static const char* kPurposes[] = {"Call back about the schedule", "Sinov darsi", "Оплата курса", "Visit the centre"};
  std::lock_guard hold(state.mutex);
  state.stages = Json::array();
  for (std::int64_t s = 1; s <= 5; ++s)
    state.stages.push_back({{"id", s},
                            {"slug", "stage-" + std::to_string(s)},
                            {"name", "Stage " + std::to_string(s)},
                            {"category", s == 5 ? "won" : "open"},
                            {"is_active", true},
                            {"position", s}});
  // Source 1 is the one centre_lead names as each lead's initial_source.
  state.sources = Json::array({{{"id", 1}, {"slug", "instagram"}, {"name", "Instagram"}, {"is_active", true}}});
  state.leads.clear();
  // Lead 1 gets stage 2, owner 2 and 00:00:01; lead 5 gets stage 1 and owner 2. Later ids are
  // newer, so the highest id is listed first.
  for (std::int64_t i = 1; i <= leads; ++i)
    state.leads.push_back(centre_lead(i, "Student " + std::to_string(i), 1 + i % 5, 1 + i % 4, november_instant(i)));
  state.follow_ups.clear();
  // With 10 leads, follow-up 1 goes to lead 8 and follow-up 2 to lead 5; std::max avoids a
  // remainder by zero when there are no leads. Due times start 2000000 seconds in, on 24 November
  // at 03:33:20, so they stay within the month for `i` below 592000.
  for (std::int64_t i = 1; i <= follow_ups; ++i)
    state.follow_ups.push_back(centre_follow_up(i, 1 + (i * 7) % std::max<std::int64_t>(leads, 1), kPurposes[i % 4],
                                                1 + i % 4, november_instant(2000000 + i), november_instant(i)));
}

}  // namespace fake_centre
