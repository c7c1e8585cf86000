// The sample centre's world lives on its own: families enquire, answer the
// centre's messages and call when nobody can pick up. Every draw comes from the
// generator seeded by the operating system, so no two runs are alike.
#include <array>
#include <iostream>

#include "flow/campaigns.hpp"
#include "flow/flow.hpp"

namespace flow {
namespace {

using db::Json;

// An entry must give its feminine by a plain added "a" (Karimov, Karimova), since feminine() does
// nothing else to it.
constexpr std::array SIM_SURNAMES = {"Karimov",  "Rahimov",  "Yusupov", "Abdullayev", "Tursunov", "Nazarov",
                                     "Ismoilov", "Xolmatov", "Saidov",  "Mirzayev",   "Qodirov",  "Usmonov",
                                     "Normatov", "Hamidov",  "Sobirov", "Olimov"};
constexpr std::array SIM_WOMEN_NAMES = {"Dilfuza", "Nargiza", "Gulnora", "Shahnoza", "Mohira", "Zulfiya", "Feruza",
                                        "Redura",  "Malika",  "Barno",   "Lola",     "Umida",  "Saida",   "Dildora"};
constexpr std::array SIM_MEN_NAMES = {"Rustam", "Sherzod", "Anvar", "Bahodir", "Farrux",  "Jamshid",
                                      "Otabek", "Sardor",  "Dezu",  "Bobur",   "Dilshod", "Javlon"};
constexpr std::array SIM_GIRL_NAMES = {"Sevinch", "Madina", "Zarina", "Mubina", "Shahzoda",
                                       "Asal",    "Laylo",  "Iroda",  "Kamila", "Soliha"};
constexpr std::array SIM_BOY_NAMES = {"Amir",  "Timur",    "Samandar", "Asadbek", "Mirzo",
                                      "Islom", "Abdulloh", "Javohir",  "Shohruh", "Behruz"};
constexpr std::array SIM_DISTRICTS = {"Chilonzor",    "Yunusobod", "Mirzo Ulug'bek", "Sergeli", "Yakkasaroy",
                                      "Shayxontohur", "Olmazor",   "Mirobod",        "Uchtepa", "Yashnobod"};
// Two digits each: sim_phone() puts seven more behind the code, which makes nine after "+998".
constexpr std::array SIM_OPERATOR_CODES = {"90", "91", "93", "94", "95", "97", "98", "99", "88"};

// At this many leads in the first open stage run_sample_activity() adds no more: 23 waiting still
// brings one, 24 does not. Leads asked for through demo_pulse() don't look at it.
constexpr std::int64_t kFullFirstStage = 24;

// Gives one random active source that matches by key or by kind, or no row; the lead is then added
// without a source.
constexpr std::string_view kEnquirySource = R"sql(
  SELECT id, name FROM sources WHERE active = 1
    AND (key IN ('instagram', 'telegram', 'website') OR kind IN ('social', 'messenger', 'web'))
  ORDER BY RANDOM() LIMIT 1)sql";

// Leads owned by ?1 come first, in random order, and the others serve when there are none. With ?1
// NULL the comparison is NULL for every row, so chance alone decides. SQLite sorts NULL last in a
// descending order, so when ?1 owns no fitting lead, another owner's lead still comes before one
// without an owner.
constexpr std::string_view kCaller = R"sql(
  SELECT l.id, l.full_name, l.owner_id FROM leads l JOIN stages st ON st.id = l.stage_id
  WHERE st.kind = 'open' AND l.phone <> '' ORDER BY (l.owner_id = ?1) DESC, RANDOM() LIMIT 1)sql";

// Orders by owner as kCaller does, but asks for leads that may be contacted instead of leads with
// a phone.
constexpr std::string_view kFirstWriter = R"sql(
  SELECT l.id, l.app_installed FROM leads l JOIN stages st ON st.id = l.stage_id
  WHERE st.kind = 'open' AND l.do_not_contact = 0 ORDER BY (l.owner_id = ?1) DESC, RANDOM() LIMIT 1)sql";

// Counts the leads in the open stage with the lowest position; open stages sharing that position
// are counted together.
constexpr std::string_view kFirstStageCount = R"sql(
  SELECT COUNT(*) FROM leads l JOIN stages st ON st.id = l.stage_id
  WHERE st.kind = 'open' AND st.position = (SELECT MIN(position) FROM stages WHERE kind = 'open'))sql";

// The list must not be empty: the highest index asked for is size - 1, so 15 for sixteen surnames,
// but -1 for none.
template <class List>
std::string one_of(const List& list) {
  return list[static_cast<std::size_t>(draw_between(0, static_cast<std::int64_t>(list.size()) - 1))];
}

// Surnames are listed in the masculine form; women and girls carry it with "a".
std::string feminine(const std::string& surname) { return surname + "a"; }

std::string sim_phone() {
  const std::string code = one_of(SIM_OPERATOR_CODES);
  // The upper bound keeps this to seven digits at most. An eighth would make the unsigned 7 -
  // digits.size() below wrap round to a huge padding length; as it is, 42 becomes "0000042".
  std::string digits = std::to_string(draw_between(0, 9'999'999));
  return "+998" + code + std::string(7 - digits.size(), '0') + digits;
}

struct Person {
  std::string first_name;
  std::string surname;
  std::string full_name() const { return first_name + " " + surname; }
};

// Takes the masculine surname and adds the feminine ending itself, so a surname already in the
// feminine would get a second "a".
Person sim_child(const std::string& surname) {
  if (draw_chance(0.5)) return {one_of(SIM_GIRL_NAMES), feminine(surname)};
  return {one_of(SIM_BOY_NAMES), surname};
}

// Who writes and about whom: a parent for a child (four in five), else the student.
void fill_enquirer(Json& lead, const std::string& surname, const std::string& course_name) {
  if (draw_chance(0.8)) {
    const Person parent =
        draw_chance(0.7) ? Person{one_of(SIM_WOMEN_NAMES), feminine(surname)} : Person{one_of(SIM_MEN_NAMES), surname};
    // Built from the family's masculine surname, not from parent.surname: a mother Karimova would
    // otherwise give a daughter Karimovaa.
    const Person child = sim_child(surname);
    const std::int64_t age = draw_between(7, 17);
    lead["full_name"] = parent.full_name();
    lead["contact_kind"] = "parent";
    lead["student_name"] = child.full_name();
    lead["student_age"] = age;
    lead["note"] = "Asked about " + course_name + " for " + child.first_name + ", " + std::to_string(age) + ".";
    return;
  }
  // The student is the contact here, so the name goes into full_name and student_name stays null.
  const Person student = sim_child(surname);
  lead["full_name"] = student.full_name();
  lead["contact_kind"] = "student";
  lead["student_name"] = nullptr;
  lead["student_age"] = draw_between(16, 25);
  lead["note"] = "Asked about " + course_name + ": evening groups.";
}

// The reply pool: the preferred owner's candidates when there are any, else all;
// the newest twelve of them.
Json reply_pool(const Json& candidates, std::optional<std::int64_t> preferred_owner) {
  constexpr std::size_t kPool = 12;
  Json own = Json::array();
  // Without this check an empty preference would equal the empty owner of unowned candidates, and
  // the pool would shrink to those.
  if (preferred_owner)
    for (const auto& candidate : candidates)
      if (db::whole_number(candidate["owner_id"]) == preferred_owner) own.push_back(candidate);
  const Json& from = own.empty() ? candidates : own;
  Json pool = Json::array();
  // Takes the first twelve as they stand, so "newest" rests on the order in which REPLY_CANDIDATES
  // returns its rows.
  for (std::size_t i = 0; i < from.size() && i < kPool; ++i) pool.push_back(from[i]);
  return pool;
}

SamplePulse pulse_of(std::optional<std::string> title, std::string_view fallback, std::int64_t lead_id) {
  return {title ? *title : std::string(fallback), lead_id};
}

db::Result<SamplePulse> pulse_of_kind(db::Connection& conn, const std::string& kind, std::int64_t user_id,
                                      bool is_admin) {
  // An admin has no leads to prefer, so replies and calls may then come from any owner's lead.
  const std::optional<std::int64_t> preferred = is_admin ? std::nullopt : std::optional<std::int64_t>(user_id);
  // For agent 7 the setting becomes 6. It has to be saved before the lead is added, and a failed
  // save returns without adding one; an admin's request leaves the turn as it was.
  if (kind == "lead") {
    // The next round-robin turn goes to the agent who asked.
    if (!is_admin) CRM_TRY(db::save_setting(conn, "rr_last_agent", user_id - 1));
    return simulate_new_lead(conn);
  }
  if (kind == "reply") return simulate_reply(conn, preferred, OnDemand::yes);
  // user_id goes in even for an admin, because the call needs a user when the lead has no owner.
  if (kind == "missed_call") return simulate_missed_call(conn, user_id, preferred);
  return db::invalid("Choose what should happen: a lead, a reply or a missed call.");
}

void log_sample_error(const db::AppError& error) {
  std::cerr << "[crm] sample activity: " << error.text() << std::endl;
}

}  // namespace

// A missing course or source doesn't stop the enquiry: the lead gets null ids and the note speaks
// of "the courses". A failed query does stop it, before anything is added.
db::Result<SamplePulse> simulate_new_lead(db::Connection& conn) {
  const std::string surname = one_of(SIM_SURNAMES);
  const auto source = CRM_TRY(db::query_opt(conn, kEnquirySource));
  const auto course =
      CRM_TRY(db::query_opt(conn, "SELECT id, name FROM courses WHERE active = 1 ORDER BY RANDOM() LIMIT 1"));
  const std::string course_name = course ? db::json_text((*course)["name"]) : "the courses";
  const std::string phone = sim_phone();
  Json lead = Json::object();
  fill_enquirer(lead, surname, course_name);
  lead["phone"] = phone;
  lead["course_id"] = course ? (*course)["id"] : Json(nullptr);
  lead["source_id"] = source ? (*source)["id"] : Json(nullptr);
  lead["language"] = draw_chance(0.8) ? "uz" : "ru";
  lead["app_installed"] = draw_chance(0.55);
  lead["district"] = one_of(SIM_DISTRICTS);
  const std::int64_t id = CRM_TRY(core::add_lead(conn, lead, std::nullopt));
  // Relies on fill_enquirer() having set full_name as a string, which both of its branches do.
  std::string title = lead["full_name"].get<std::string>() + " enquired";
  if (source) title += " via " + db::json_text((*source)["name"]);
  return SamplePulse{title, id > 0 ? std::optional<std::int64_t>(id) : std::nullopt};
}

// The call row comes first because the activity, the event and the announcement all carry its id.
// Each step returns on failure, so the announcement goes out only once the three writes have
// succeeded.
db::Result<SamplePulse> simulate_missed_call(db::Connection& conn, std::int64_t caller,
                                             std::optional<std::int64_t> preferred_owner) {
  const auto lead = CRM_TRY(db::query_opt(conn, kCaller, {preferred_owner}));
  if (!lead) return db::invalid("There is no open lead who could call.");
  const std::int64_t lead_id = json_i64(*lead, "id");
  const std::string full_name = db::json_text((*lead)["full_name"]);
  const std::string now = db::now_iso();
  // The call belongs to the lead's owner, else to the caller passed in. It starts and ends at the
  // same instant, to agree with its zero duration.
  const std::int64_t call_id =
      CRM_TRY(db::insert_row(conn, "calls",
                             Json{{"lead_id", lead_id},
                                  {"user_id", db::whole_number((*lead)["owner_id"]).value_or(caller)},
                                  {"direction", "in"},
                                  {"started_at", now},
                                  {"ended_at", now},
                                  {"duration_sec", 0},
                                  {"outcome", "no_answer"},
                                  {"steps_done", Json::array()},
                                  {"steps_total", 0},
                                  {"notes", ""},
                                  {"transcript", Json::array()}}));
  CRM_TRY(db::log_activity_now(conn, lead_id, std::nullopt, "call", "in", "Missed call",
                               db::first_word(full_name) + " called and nobody picked up.",
                               Json{{"call_id", call_id}, {"outcome", "no_answer"}, {"duration_sec", 0}}));
  const std::string title = "Missed call from " + full_name;
  CRM_TRY(db::emit_event(conn, "call.finished", title, "Nobody picked up. Call back as soon as you can.", lead_id,
                         std::nullopt, db::Notify::yes, Json{{"call_id", call_id}, {"outcome", "no_answer"}}));
  core::announce_lead_event(conn, core::LeadCallEnded{"no_answer", call_id, lead_id});
  return SamplePulse{title, lead_id};
}

// Answers one of the centre's messages when there are candidates; otherwise an open lead writes
// first, with no message id to refer to.
db::Result<SamplePulse> simulate_reply(db::Connection& conn, std::optional<std::int64_t> preferred_owner,
                                       OnDemand on_demand) {
  const Json candidates = CRM_TRY(db::query_json(conn, REPLY_CANDIDATES));
  const Json pool = reply_pool(candidates, preferred_owner);
  if (!pool.empty()) {
    const Json& picked = pool[static_cast<std::size_t>(draw_between(0, static_cast<std::int64_t>(pool.size()) - 1))];
    const std::int64_t lead_id = json_i64(picked, "lead_id");
    const auto title =
        CRM_TRY(receive_reply(conn, lead_id, db::json_text(picked["channel"]), json_i64(picked, "id"), on_demand));
    return pulse_of(title, "A family replied", lead_id);
  }
  const auto lead = CRM_TRY(db::query_opt(conn, kFirstWriter, {preferred_owner}));
  if (!lead) return db::invalid("There is no open lead who could write.");
  const std::int64_t lead_id = json_i64(*lead, "id");
  // Only a JSON true counts; a number 1 would compare unequal and send the message by sms.
  const bool has_app = (*lead)["app_installed"] == true;
  const auto title = CRM_TRY(receive_reply(conn, lead_id, has_app ? "app" : "sms", std::nullopt, on_demand));
  return pulse_of(title, "A family wrote", lead_id);
}

db::Result<Json> demo_pulse(db::OpContext& ctx, std::int64_t user_id, const Json& args) {
  const bool is_admin = ctx.user && db::member_or_null(*ctx.user, "role") == "admin";
  const std::string kind = CRM_TRY(db::arg_str(args, "kind"));
  const SamplePulse pulse = CRM_TRY(pulse_of_kind(ctx.conn, kind, user_id, is_admin));
  return Json{{"title", pulse.title}, {"lead_id", pulse.lead_id ? Json(*pulse.lead_id) : Json(nullptr)}};
}

// Puts the next moment 90 to 150 seconds ahead, so the gap varies from one activity to the next.
db::Result<void> schedule_sample_activity(db::Connection& conn) {
  return db::save_setting(conn, "sim_next_at", db::seconds_from_now(draw_between(90, 150)));
}

void run_sample_activity(db::Connection& conn, const std::string& pass_time) {
  const auto stored = db::stored_setting(conn, "sim_next_at");
  const bool has_moment = stored && stored->is_string();
  // The times are compared as text, which follows time order only while both are written in the
  // same format.
  if (has_moment && stored->get<std::string>() > pass_time) return;
  // A moment more than 300 seconds past is stale: one set for 12:00 still runs at 12:03, but at
  // 12:10 it is only replaced by a new one. A missing moment is handled the same way, so the first
  // pass just schedules.
  const bool due = has_moment && stored->get<std::string>() >= seconds_ago(300);
  // The next moment is saved before any work, so an activity that fails waits for its next turn
  // instead of being tried again on every pass. If the save fails nothing runs, as the old moment
  // would still be due on the next pass.
  if (auto scheduled = schedule_sample_activity(conn); !scheduled.ok() || !due) {
    if (!scheduled.ok()) log_sample_error(scheduled.error());
    return;
  }
  const auto waiting = db::query_i64(conn, kFirstStageCount);
  if (!waiting.ok()) return log_sample_error(waiting.error());
  if (waiting.value() < kFullFirstStage) {
    if (auto enquiry = simulate_new_lead(conn); !enquiry.ok()) return log_sample_error(enquiry.error());
  }
  // About three in ten of these activities also bring a reply, whether or not a lead was added; a
  // failed enquiry has already ended the pass above.
  if (!draw_chance(0.3)) return;
  if (auto reply = simulate_reply(conn, std::nullopt, OnDemand::no); !reply.ok()) log_sample_error(reply.error());
}

}  // namespace flow
