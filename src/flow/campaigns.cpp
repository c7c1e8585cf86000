// The campaign operations: list, get, save, preview, send, cancel and delete.
// A campaign is editable while it is a draft or scheduled; once it goes out it
// can only be stopped (while sending) or deleted (when not sending).
#include "flow/campaigns.hpp"
#include "db/answer_budget.hpp"
#include "db/field_types.hpp"

namespace flow {
namespace {

using db::Json;

// LEFT JOIN keeps a campaign in the answer when its created_by matches no user; created_by_name is
// then null. The text ends without a WHERE so that callers can append their own.
constexpr std::string_view CAMPAIGN_SELECT =
    "SELECT c.*, u.full_name AS created_by_name FROM campaigns c LEFT JOIN users u ON u.id = c.created_by";

// The list of campaigns gives each body's first kListedBodyChars (the page
// shows none of it; the campaign's own read gives it whole), so that 200
// campaigns with bodies of 20,000 characters stay small to send. The
// members of CAMPAIGN_SELECT.
constexpr std::size_t kListedBodyChars = db::kShownListTextChars;
// The columns are named one by one because the body is cut here. A column added to the table
// reaches campaign_json through c.* but stays out of the list until it is added here too.
const std::string kListedCampaignSelect =
    "SELECT c.id, c.name, c.channel, c.subject, " + db::cut_text("c.body", kListedBodyChars) + ", " +
    db::cut_mark({{"body", db::cut_when("c.body", kListedBodyChars)}}) +
    ", c.template_id, c.segment_json, c.status, c.scheduled_at, c.sent_at, c.created_by, c.created_at, "
    "c.stats_json, c.external_id, u.full_name AS created_by_name FROM campaigns c "
    "LEFT JOIN users u ON u.id = c.created_by";

constexpr std::string_view kNoName = "Give the campaign a name.";
constexpr std::string_view kBadChannel = "Choose how to send it: the Corvantis app, SMS or e-mail.";
constexpr std::string_view kNoTime = "Choose when the campaign should go out.";
constexpr std::size_t kSampleSize = 8;

// Only these members are copied from what the caller sends, so a created_by, sent_at or stats_json
// in the request never reaches the row.
constexpr std::string_view kSavedMembers[] = {"name",        "channel", "subject",      "body",
                                              "template_id", "segment", "scheduled_at", "status"};

bool is_nonblank_text(const Json& value) { return value.is_string() && !db::trim(value.get<std::string>()).empty(); }

// The match is exact, with no trimming or change of case: "sms" passes, "SMS" and " sms" are
// refused.
bool is_exact_channel(const Json& value) {
  return value.is_string() && (value == "app" || value == "sms" || value == "email");
}

db::Result<std::string> stored_status(db::Connection& conn, std::int64_t id) {
  const Json row = CRM_TRY(db::query_one(conn, "SELECT status, scheduled_at FROM campaigns WHERE id = ?1", {id}));
  return db::json_text(row["status"]);
}

// The members of `campaign` that a save writes, checked and normalised.
db::Result<Json> record_to_save(const Json& campaign) {
  Json record = Json::object();
  for (const auto name : kSavedMembers) {
    // A member left out of the request stays out of the record, while one sent as null is copied
    // as null. The later checks rely on that difference through contains().
    const auto it = campaign.find(name);
    if (it != campaign.end()) record[std::string(name)] = *it;
  }
  if (record.contains("name") && !is_nonblank_text(record["name"])) return db::invalid(std::string(kNoName));
  if (record.contains("channel") && !is_exact_channel(record["channel"])) return db::invalid(std::string(kBadChannel));
  // A segment that is null, text or a list becomes an empty object first, so check_segment is only
  // given objects here.
  if (record.contains("segment") && !record["segment"].is_object()) record["segment"] = Json::object();
  if (record.contains("segment")) CRM_TRY(check_segment(record["segment"]));
  if (record.contains("status")) {
    const Json status = record["status"];
    const bool has_time = record.contains("scheduled_at") && is_nonblank_text(record["scheduled_at"]);
    // Only the request is looked at, so a save that sends status "scheduled" must send the time
    // with it, even when the stored row already has one.
    if (status == "scheduled" && !has_time) return db::invalid(std::string(kNoTime));
    // Any other status is dropped without an error and the rest is still saved, so a save cannot
    // mark a campaign "sending" or "sent". A new campaign then falls back to "draft".
    if (status != "draft" && status != "scheduled") record.erase("status");
  }
  return record;
}

// An update must not leave a scheduled campaign without its time.
db::Result<void> check_keeps_time(db::Connection& conn, std::int64_t id, const Json& record) {
  const Json stored = CRM_TRY(db::query_one(conn, "SELECT status, scheduled_at FROM campaigns WHERE id = ?1", {id}));
  // Judges the row as it will be after the update, taking each value from the request if present
  // and from the store if not. For example, a stored "scheduled" row with a request of only
  // {"scheduled_at": null} gives "scheduled" without a time and is refused; adding "status":
  // "draft" lets it through. The contains() tests must stay, as reading a missing key of a const
  // Json is undefined.
  const Json& status = record.contains("status") ? record["status"] : stored["status"];
  const Json& time = record.contains("scheduled_at") ? record["scheduled_at"] : stored["scheduled_at"];
  if (status == "scheduled" && !is_nonblank_text(time)) return db::invalid(std::string(kNoTime));
  return {};
}

// The stored status decides whether the campaign may change, before anything is written. Returns
// the id it was given, so that save_campaign can treat an update and a creation alike.
db::Result<std::int64_t> update_campaign(db::Connection& conn, std::int64_t id, Json& record) {
  const std::string status = CRM_TRY(stored_status(conn, id));
  if (status != "draft" && status != "scheduled")
    return db::app_error(db::ErrorCode::conflict, "This campaign has already gone out and cannot be changed.");
  CRM_TRY(check_keeps_time(conn, id, record));
  CRM_TRY(db::check_field_types(conn, "campaigns", record));
  CRM_TRY(db::update_row(conn, "campaigns", id, record));
  return id;
}

db::Result<std::int64_t> create_campaign(db::Connection& conn, std::int64_t user_id, Json& record) {
  // record_to_save refuses a blank name only when one is sent, since an update may omit it; a new
  // campaign without any name is caught here.
  if (!record.contains("name")) return db::invalid(std::string(kNoName));
  if (!record.contains("channel")) record["channel"] = "app";
  if (!record.contains("body")) record["body"] = "";
  if (!record.contains("segment")) record["segment"] = Json::object();
  if (!record.contains("status")) record["status"] = "draft";
  // Set from the user running the save, not from the request.
  record["created_by"] = user_id;
  record["created_at"] = db::now_iso();
  CRM_TRY(db::check_field_types(conn, "campaigns", record));
  return db::insert_row(conn, "campaigns", record);
}

db::Result<void> emit_progress(db::Connection& conn, std::string_view title, std::int64_t id) {
  CRM_TRY(db::emit_event(conn, "campaign.progress", title, "", std::nullopt, std::nullopt, db::Notify::no,
                         Json{{"campaign_id", id}}));
  return {};
}

db::Result<Json> sample_leads(db::Connection& conn, const std::vector<std::int64_t>& reachable) {
  // Keeps the copy below inside the list: 3 reachable leads give 3 ids, 500 give the first 8, none
  // gives an empty list. The sort order passed on applies to the leads so picked, not to the whole
  // audience.
  const std::size_t count = std::min(reachable.size(), kSampleSize);
  const std::vector<std::int64_t> ids(reachable.begin(), reachable.begin() + static_cast<std::ptrdiff_t>(count));
  return core::load_leads(conn, ids, "l.score DESC, l.id");
}

}  // namespace

// Saving, stopping and sending answer with this fresh read after their writes, so the caller gets
// the row as stored.
db::Result<Json> campaign_json(db::Connection& conn, std::int64_t campaign_id) {
  Json row = CRM_TRY(db::query_one(conn, std::string(CAMPAIGN_SELECT) + " WHERE c.id = ?1", {campaign_id}));
  return campaign_stats(conn, std::move(row));
}

db::Result<Json> campaigns_list(db::Connection& conn) {
  Json rows = CRM_TRY(db::query_json(conn, kListedCampaignSelect + " ORDER BY c.created_at DESC, c.id DESC"));
  // The statistics are asked for once for the whole list, not once per campaign.
  return campaigns_stats(conn, std::move(rows));
}

db::Result<Json> campaigns_get(db::Connection& conn, const Json& args) {
  return campaign_json(conn, CRM_TRY(db::arg_i64(args, "id")));
}

db::Result<Json> save_campaign(db::Connection& conn, std::int64_t user_id, const Json& args) {
  const Json& campaign = db::member_or_null(args, "campaign");
  if (!campaign.is_object()) return db::invalid("A campaign was expected.");
  Json record = CRM_TRY(record_to_save(campaign));
  const auto id = db::whole_number(db::member_or_null(campaign, "id"));
  // A missing, zero, negative or non-whole id creates a campaign; only a positive one updates.
  const std::int64_t saved =
      id && *id > 0 ? CRM_TRY(update_campaign(conn, *id, record)) : CRM_TRY(create_campaign(conn, user_id, record));
  CRM_TRY(emit_progress(conn, "Campaign saved", saved));
  return campaign_json(conn, saved);
}

// Stores nothing: it works from the channel and segment in the request, so an unsaved campaign can
// be previewed.
db::Result<Json> campaigns_preview(db::Connection& conn, const Json& args) {
  const std::string channel = CRM_TRY(parse_channel(args));
  CRM_TRY(check_segment(db::member_or_null(args, "segment")));
  const Audience audience = CRM_TRY(segment_audience(conn, db::member_or_null(args, "segment"), channel));
  Json sample = CRM_TRY(sample_leads(conn, audience.reachable_ids));
  return Json{{"matched", audience.matched},
              {"reachable", audience.reachable_ids.size()},
              {"excluded",
               {{"no_consent", audience.no_consent},
                {"no_app", audience.no_app},
                {"do_not_contact", audience.do_not_contact},
                {"no_address", audience.no_address}}},
              {"sample", std::move(sample)}};
}

db::Result<Json> campaigns_cancel(db::Connection& conn, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const std::string status = CRM_TRY(stored_status(conn, id));
  // A draft has nothing to stop, and one already sent or cancelled is refused as well. Once
  // cancelled, a campaign can no longer be edited, because update_campaign accepts only "draft"
  // and "scheduled".
  if (status != "scheduled" && status != "sending")
    return db::invalid("Only a campaign that is scheduled or going out can be stopped.");
  CRM_TRY(db::update_row(conn, "campaigns", id, Json{{"status", "cancelled"}}));
  CRM_TRY(emit_progress(conn, "Campaign stopped", id));
  return campaign_json(conn, id);
}

db::Result<Json> campaigns_delete(db::Connection& conn, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  const std::string status = CRM_TRY(stored_status(conn, id));
  // A campaign going out must first pass through campaigns_cancel, whose "cancelled" status is
  // then accepted here.
  if (status == "sending") return db::app_error(db::ErrorCode::conflict, "Stop the campaign before deleting it.");
  CRM_TRY(db::delete_row(conn, "campaigns", id));
  // No row is left to read back, so the answer is null.
  return Json(nullptr);
}

}  // namespace flow
