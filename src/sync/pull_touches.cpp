// A touch of the centre (a call, SMS, app message, e-mail, visit or note made
// for a lead on any desk) becomes one entry of the lead's timeline, unless the
// timeline holds it already: either as an entry made from that touch before,
// or as the entry this desk wrote itself for the same contact, which is then
// linked to the touch instead of being written twice.
#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "db/args.hpp"
#include "db/clock.hpp"
#include "db/events.hpp"
#include "db/rows.hpp"
#include "db/text.hpp"
#include "sync/internal.hpp"
#include "sync/pull.hpp"
#include "sync/sync_helpers.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kLinkActivity = "UPDATE activities SET external_id = ?1 WHERE id = ?2";
constexpr std::string_view kUnlinkedCandidates = R"sql(
  SELECT id, body, created_at, meta_json FROM activities
  WHERE lead_id = ?1 AND kind = ?2 AND external_id IS NULL ORDER BY id DESC LIMIT 20)sql";
// A desk that made a touch may end its summary with one line of machine data
// for the other desks; it always begins with the member `cv`.
constexpr std::string_view kTrailerStart = "\n{\"cv\":";
constexpr std::string_view kAppPrefix = "Corvantis app:";
constexpr std::int64_t kPairingSeconds = 900;
constexpr std::size_t kComparedChars = 40;

struct ChannelKind {
  std::string_view channel;
  std::string_view kind;
  std::string_view title_in;
  std::string_view title_out;
};
// "phone" is titled from the outcome; any channel not listed is an app
// message or a note, by its text.
constexpr std::array<ChannelKind, 5> kChannels = {{
    {"sms", "sms", "SMS received", "SMS sent"},
    {"phone", "call", "", ""},
    {"email", "email", "E-mail received", "E-mail sent"},
    {"whatsapp", "app", "Reply in the Corvantis app", "Message to the Corvantis app"},
    {"in_person", "visit", "Visit", "Visit"},
}};

bool starts_with_app_prefix(std::string_view text) { return text.starts_with(kAppPrefix); }

struct TouchText {
  std::string text;
  Json trailer = Json::object();
};

// Splits the summary into the text people read and the trailer line. A line
// that looks like a trailer but does not parse stays in the text, so nothing
// the centre sent is lost from view.
TouchText split_trailer(std::string_view summary) {
  const std::size_t at = summary.rfind(kTrailerStart);
  if (at != std::string_view::npos) {
    if (auto trailer = db::parse_json(db::trim(summary.substr(at))))
      return {db::trim(summary.substr(0, at)), std::move(*trailer)};
  }
  return {db::trim(summary), Json::object()};
}

std::string without_underscores(std::string text) {
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

struct KindAndTitle {
  std::string kind;
  std::string title;
};

KindAndTitle kind_and_title(const Json& channel, std::string_view text, bool inbound,
                            const std::optional<std::string>& outcome) {
  const std::string name = db::json_text(channel);
  for (const ChannelKind& row : kChannels) {
    if (row.channel != name) continue;
    if (row.kind == "call") return {"call", outcome ? "Call: " + without_underscores(*outcome) : "Call"};
    return {std::string(row.kind), std::string(inbound ? row.title_in : row.title_out)};
  }
  if (starts_with_app_prefix(text))
    return {"app", inbound ? "Reply in the Corvantis app" : "Message to the Corvantis app"};
  return {"note", "Note"};
}

db::Result<Json> touch_meta(db::Connection& conn, const Json& trailer, const std::optional<std::string>& outcome) {
  Json meta = {{"outcome", outcome ? Json(*outcome) : Json()}};
  const Json& call = db::member_or_null(trailer, "call");
  if (!call.is_string()) return meta;
  const auto call_id = CRM_TRY(local_id_by_external(conn, "calls", call.get_ref<const std::string&>()));
  meta["call_id"] = call_id ? Json(*call_id) : Json();
  meta["duration_sec"] = db::member_or_null(trailer, "d");
  return meta;
}

std::string touch_body(const std::string& text) {
  if (!starts_with_app_prefix(text)) return text;
  return db::trim(std::string_view(text).substr(kAppPrefix.size()));
}

// Whether a local entry lies within the pairing window of the pulled one.
bool within_pairing_window(const Json& created_at, std::string_view time) {
  if (!created_at.is_string()) return false;
  const auto local = db::parse_instant(created_at.get_ref<const std::string&>());
  const auto pulled = db::parse_instant(time);
  return local && pulled && std::llabs(*local - *pulled) <= kPairingSeconds;
}

bool same_entry(const Json& row, std::string_view kind, std::string_view compared,
                const std::optional<std::string>& stage_key) {
  if (stage_key) return db::json_text(db::member_or_null(db::member_or_null(row, "meta"), "to")) == *stage_key;
  if (kind == "created" || kind == "call") return true;
  return db::truncate_chars(db::json_text(db::member_or_null(row, "body")), kComparedChars) == compared;
}

}  // namespace

db::Result<void> link_activity(db::Connection& conn, std::int64_t activity_id, std::string_view external_id) {
  CRM_TRY(db::execute_sql(conn, kLinkActivity, {external_id, activity_id}));
  return {};
}

db::Result<std::optional<std::int64_t>> find_unlinked_activity(db::Connection& conn, std::int64_t lead_id,
                                                               std::string_view kind, std::string_view time,
                                                               std::string_view text,
                                                               const std::optional<std::string>& stage_key) {
  const Json rows = CRM_TRY(db::query_json(conn, kUnlinkedCandidates, {lead_id, kind}));
  const std::string compared = db::truncate_chars(text, kComparedChars);
  for (const Json& row : rows) {
    if (!within_pairing_window(db::member_or_null(row, "created_at"), time)) continue;
    if (!same_entry(row, kind, compared, stage_key)) continue;
    return db::whole_number(db::member_or_null(row, "id"));
  }
  return std::optional<std::int64_t>();
}

db::Result<std::optional<PulledEntryTime>> apply_touch(db::Connection& conn, std::int64_t lead_id, const Json& touch) {
  const auto id = db::whole_number(db::member_or_null(touch, "id"));
  if (!id) return std::optional<PulledEntryTime>();
  const std::string external_id = "touch:" + id_text(*id);
  const bool inbound = db::member_or_null(touch, "direction") == Json("inbound");
  const PulledEntryTime reported{utc_time_text(db::member_or_null(touch, "occurred_at")).value_or(db::now_iso()),
                                 !inbound};
  if (CRM_TRY(local_id_by_external(conn, "activities", external_id))) return std::optional(reported);

  const TouchText split = split_trailer(text_member(touch, "summary"));
  const auto outcome = trimmed_nonblank_text(db::member_or_null(touch, "outcome"));
  const KindAndTitle shape = kind_and_title(db::member_or_null(touch, "channel"), split.text, inbound, outcome);
  const Json meta = CRM_TRY(touch_meta(conn, split.trailer, outcome));
  const std::string body = touch_body(split.text);

  if (const auto paired = CRM_TRY(find_unlinked_activity(conn, lead_id, shape.kind, reported.time, body, {}))) {
    CRM_TRY(link_activity(conn, *paired, external_id));
    return std::optional(reported);
  }
  const auto user = CRM_TRY(ensure_principal_user(conn, db::member_or_null(touch, "actor")));
  const std::int64_t activity_id = CRM_TRY(db::log_activity(conn, lead_id, user, shape.kind, inbound ? "in" : "out",
                                                            shape.title, body, meta, reported.time));
  CRM_TRY(link_activity(conn, activity_id, external_id));
  return std::optional(reported);
}

}  // namespace crm_sync
