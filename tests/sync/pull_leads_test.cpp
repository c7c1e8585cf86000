// One lead record of the centre merged into the desk's leads, and the
// desk-only fields of a lead laid over it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "db/settings.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/internal.hpp"
#include "sync/pull.hpp"

namespace {

using db::Json;

// Rows come back decoded. A `_json` column is read under its name without the suffix (`tags_json`
// as `tags`, `server_json` as `server`) and flags such as `active` are booleans, so expected
// values are written in that form.
Json rows(db::Connection& conn, std::string_view sql, db::Params params = {}) {
  return test::must(db::query_json(conn, sql, params));
}
void run(db::Connection& conn, std::string_view sql) { test::must(db::execute_sql(conn, sql)); }

// The tests run at this fixed time, so a time the merge fills in from the clock can be compared
// exactly.
constexpr std::string_view kNow = "2026-12-01T10:00:00Z";

// Every test starts from its own workspace with two stages and one source. `apply` merges one
// record, `lead` and `server_copy` read back the two places it is kept, and `changes` gathers what
// the merge reports. It keeps gathering over several calls, so a test that looks at a second merge
// alone resets it first.
struct LeadPull : ::testing::Test {
  void SetUp() override {
    db::fix_clock(db::parse_instant(kNow));
    // The external ids differ from the local ones on purpose: the centre's stage 11 is local stage
    // 1 and 12 is 2, so a centre id stored where a local id belongs shows up in the comparisons.
    run(*conn, R"sql(INSERT INTO stages (id, key, name, position, external_id) VALUES
      (1, 'new', 'New', 1, '11'), (2, 'trial', 'Trial', 2, '12'))sql");
    run(*conn, "INSERT INTO sources (id, key, name, external_id) VALUES (1, 'instagram', 'Instagram', '31')");
  }
  // The fixed clock lives outside the fixture, so it has to be released here or later tests in the
  // same process would run at `kNow`.
  void TearDown() override { db::fix_clock(std::nullopt); }

  // Gives the local id of the merged lead, or nothing when the record was skipped or its lead was
  // removed.
  std::optional<std::int64_t> apply(const Json& record) {
    return test::must(crm_sync::apply_centre_lead(*conn, record, changes));
  }
  Json lead(std::int64_t id) { return rows(*conn, "SELECT * FROM leads WHERE id = ?1", {id}).at(0); }
  // The copy of what the centre last said, kept apart from the lead's own row. `at(0)` throws when
  // the lead has no such copy.
  Json server_copy(std::int64_t id) {
    return rows(*conn, "SELECT server_json FROM sync_meta WHERE tbl = 'leads' AND row_id = ?1", {id})
        .at(0)
        .at("server");
  }

  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
  crm_sync::PullChanges changes;
};

// A full record whose values need tidying before they are stored: spaces round the name and
// e-mail, a phone without its country code, times with an offset. Tests change single members of
// it, so a new default here affects most of them.
Json centre_record(std::int64_t id) {
  return {{"id", id},
          {"state", "open"},
          {"stage", {{"id", 11}, {"slug", "new"}, {"name", "New"}}},
          {"initial_source", {{"id", 31}}},
          {"owner", {{"kind", "staff"}, {"id", 7}, {"display_name", "Aziza Rahimova"}}},
          {"student",
           {{"id", 900},
            {"full_name", "  Aziz  Karimov Olimovich "},
            {"phone", "90 123 45 67"},
            {"email", " aziz@example.uz "}}},
          {"branch", 3},
          {"version", 4},
          {"loss_reason", nullptr},
          {"next_follow_up_at", "2026-12-02T14:00:00+05:00"},
          {"created_at", "2026-11-20T08:00:00Z"},
          {"updated_at", "2026-11-30T09:15:00.5+05:00"}};
}

TEST_F(LeadPull, ANewLeadGetsTheDesksDefaults) {
  // A negative centre id is a usable one; it is stored as the text "-5".
  const auto id = apply(centre_record(-5));
  ASSERT_TRUE(id.has_value());
  const Json row = lead(*id);
  // Outer spaces go but the double space inside the name stays. 14:00 at +05:00 becomes 09:00Z,
  // and 09:15:00.5 at +05:00 becomes 04:15:00Z with the half second dropped. The record carries no
  // time for its stage, so a new lead's `stage_changed_at` is its `updated_at`.
  const Json expected = Json::parse(R"j({
    "full_name":"Aziz  Karimov Olimovich","student_name":null,"phone":"+998901234567","email":"aziz@example.uz",
    "contact_kind":"student","course_id":null,"source_id":1,"stage_id":1,"score":50,"temperature":"warm",
    "value":0,"language":"uz","tags":[],"note":"","app_installed":false,"consent_sms":true,"consent_email":true,
    "do_not_contact":false,"lost_reason":null,"external_id":"-5","student_id":900,"server_version":4,
    "created_at":"2026-11-20T08:00:00Z","updated_at":"2026-11-30T04:15:00Z","stage_changed_at":"2026-11-30T04:15:00Z",
    "history_synced_at":null,"next_action_at":"2026-12-02T09:00:00Z"})j");
  // Goes through the expected members, so a column that is not listed above is not compared.
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    SCOPED_TRACE(it.key());
    EXPECT_EQ(row.at(it.key()), it.value());
  }
  // An owner the desk does not hold yet is added as an inactive user. The external id joins kind
  // and id, "staff:7".
  const Json owner = rows(*conn, "SELECT id, full_name, active, external_id FROM users").at(0);
  EXPECT_EQ(row.at("owner_id"), owner.at("id"));
  EXPECT_EQ(
      owner,
      Json({{"id", owner.at("id")}, {"full_name", "Aziza Rahimova"}, {"active", false}, {"external_id", "staff:7"}}));
  // The copy holds local ids (stage 1, not 11) and the tidied contact. The name is split at its
  // first gap: "Aziz" is the first name and everything after it the last name.
  EXPECT_EQ(server_copy(*id), Json::parse(R"j({"version":4,"stage":1,"owner":)j" + owner.at("id").dump() + R"j(,
    "contact":{"first_name":"Aziz","last_name":"Karimov Olimovich","phone":"+998901234567","email":"aziz@example.uz"},
    "extra":null})j"));
  EXPECT_EQ(db::stored_setting(*conn, "centre_seen_branch"), Json(3));
  EXPECT_TRUE(changes.leads_changed);
  EXPECT_EQ(changes.rescore, std::vector<std::int64_t>{*id});
  ASSERT_EQ(changes.new_leads.size(), 1u);
  EXPECT_EQ(changes.new_leads[0].name, "Aziz  Karimov Olimovich");
  EXPECT_EQ(changes.new_leads[0].owner_id, owner.at("id").get<std::int64_t>());
}

TEST_F(LeadPull, MissingMembersFallBack) {
  // Only the id and a known stage are given. Missing name and phone become empty text, the missing
  // e-mail, source, owner and student become null, and both times fall back to the clock.
  Json record = {{"id", 8}, {"stage", {{"id", 12}}}};
  const auto id = apply(record);
  ASSERT_TRUE(id.has_value());
  const Json row = lead(*id);
  EXPECT_EQ(row.at("full_name"), "");
  EXPECT_EQ(row.at("phone"), "");
  EXPECT_EQ(row.at("email"), nullptr);
  EXPECT_EQ(row.at("source_id"), nullptr);
  EXPECT_EQ(row.at("owner_id"), nullptr);
  EXPECT_EQ(row.at("student_id"), nullptr);
  EXPECT_EQ(row.at("created_at"), kNow);
  EXPECT_EQ(row.at("updated_at"), kNow);
  // A record without a branch leaves the setting unset instead of storing a null.
  EXPECT_EQ(db::stored_setting(*conn, "centre_seen_branch"), std::nullopt);
  ASSERT_EQ(changes.new_leads.size(), 1u);
  EXPECT_EQ(changes.new_leads[0].owner_id, std::nullopt);
}

TEST_F(LeadPull, RecordsWithoutAUsableIdOrStageAreSkipped) {
  struct Case {
    const char* name;
    Json patch;
  };
  // The number 12.0 equals 12 but is a floating-point value in JSON, so it does not count as an
  // id, and neither does the text "12". A merged record has nothing to remove when the desk never
  // held the lead.
  const Case cases[] = {{"id as fraction", {{"id", 12.0}}},
                        {"id as text", {{"id", "12"}}},
                        {"no stage", {{"stage", nullptr}}},
                        {"stage id as text", {{"stage", {{"id", "11"}}}}},
                        {"merged with no local lead", {{"state", "merged"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = centre_record(12);
    // `update` replaces whole top-level members, so the patched `stage` loses its slug and name as
    // well.
    record.update(c.patch);
    EXPECT_EQ(apply(record), std::nullopt);
  }
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM leads")), 0);
  // One `changes` serves all the cases, so a single report from any of them would show here.
  EXPECT_TRUE(changes.empty());
}

TEST_F(LeadPull, AMergedLeadGoesWithItsHistory) {
  const auto id = *apply(centre_record(20));
  // Gives the lead one row in each table that refers to it, so the removal below has something to
  // take along.
  for (const char* sql :
       {"INSERT INTO activities (lead_id, kind, title, body, meta_json, created_at) VALUES (?1, 'note', 't', 'b', "
        "'{}', 'x')",
        "INSERT INTO tasks (lead_id, assignee_id, title, due_at, created_at) VALUES (?1, 1, 't', 'x', 'x')",
        "INSERT INTO lead_threads (lead_id, thread_id, contact_user_id) VALUES (?1, 1, 1)",
        "INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('leads', ?1, 'x')"})
    test::must(db::execute_sql(*conn, sql, {id}));
  // The state is compared exactly: a capital letter or a leading space makes it an ordinary
  // record, and the lead stays.
  for (const char* state : {"Merged", " merged"}) {
    Json record = centre_record(20);
    record["state"] = state;
    EXPECT_EQ(apply(record), id) << state;
  }
  // The merges above have already reported this lead; without the reset the empty `rescore` below
  // could not be expected.
  changes = {};
  Json record = centre_record(20);
  record["state"] = "merged";
  // No id comes back because no lead is left. The removal still counts as a change to the leads,
  // but there is nothing to score again.
  EXPECT_EQ(apply(record), std::nullopt);
  EXPECT_TRUE(changes.leads_changed);
  EXPECT_TRUE(changes.rescore.empty());
  for (const char* table : {"leads", "activities", "tasks", "lead_threads"})
    EXPECT_EQ(test::must(db::query_i64(*conn, std::string("SELECT COUNT(*) FROM ") + table)), 0) << table;
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM sync_meta WHERE tbl = 'leads'")), 0);
  // The outbox entry stays: the lead push drops it when it finds no lead.
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM sync_outbox")), 1);
}

TEST_F(LeadPull, AKnownLeadFollowsTheCentre) {
  const auto id = *apply(centre_record(30));
  // Note and score belong to the desk and must survive. The e-mail belongs to the centre, and with
  // no outbox entry for this lead the local value gives way, here to null.
  run(*conn, "UPDATE leads SET note = 'kept', score = 80, history_synced_at = 'h', email = 'local@x.uz' WHERE id = 1");
  Json record = centre_record(30);
  record["stage"] = {{"id", 12}};
  record["student"]["email"] = nullptr;
  // No source has the external id 99, so the lead ends with no source instead of keeping the
  // earlier one.
  record["initial_source"] = {{"id", 99}};
  record["loss_reason"] = " Too far ";
  record["version"] = 5;
  // The desk's `next_action_at` is not moved by a later record: it stays at the time taken when
  // the lead was new.
  record["next_follow_up_at"] = "2027-01-01T00:00:00Z";
  record["updated_at"] = "2026-12-01T09:00:00Z";
  record["branch"] = "3";
  changes = {};
  EXPECT_EQ(apply(record), id);
  const Json row = lead(id);
  EXPECT_EQ(row.at("stage_id"), 2);
  EXPECT_EQ(row.at("email"), nullptr);
  EXPECT_EQ(row.at("source_id"), nullptr);
  EXPECT_EQ(row.at("lost_reason"), "Too far");
  EXPECT_EQ(row.at("server_version"), 5);
  EXPECT_EQ(row.at("note"), "kept");
  EXPECT_EQ(row.at("score"), 80);
  EXPECT_EQ(row.at("next_action_at"), "2026-12-02T09:00:00Z");
  // The stage went from 1 to 2, so its time becomes the record's `updated_at` and
  // `history_synced_at` is cleared.
  EXPECT_EQ(row.at("stage_changed_at"), "2026-12-01T09:00:00Z");
  EXPECT_EQ(row.at("history_synced_at"), nullptr);
  EXPECT_EQ(server_copy(id).at("version"), 5);
  EXPECT_EQ(server_copy(id).at("stage"), 2);
  EXPECT_TRUE(changes.leads_changed);
  EXPECT_EQ(changes.rescore, std::vector<std::int64_t>{id});
  EXPECT_TRUE(changes.new_leads.empty());

  // The same stage again: the stage times stay.
  run(*conn, "UPDATE leads SET history_synced_at = 'h' WHERE id = 1");
  record["updated_at"] = "2026-12-01T09:30:00Z";
  apply(record);
  EXPECT_EQ(lead(id).at("stage_changed_at"), "2026-12-01T09:00:00Z");
  EXPECT_EQ(lead(id).at("history_synced_at"), "h");
  EXPECT_EQ(lead(id).at("updated_at"), "2026-12-01T09:30:00Z");
}

TEST_F(LeadPull, APendingLocalEditSurvivesAndOnlyTheServerCopyMoves) {
  const auto id = *apply(centre_record(40));
  run(*conn, "UPDATE leads SET full_name = 'Local edit', phone = '+998911111111' WHERE id = 1");
  // Adds members that a centre record does not carry, to show that the merge updates the copy in
  // place and does not write it anew.
  test::must(crm_sync::save_server_copy(*conn, "leads", id,
                                        Json{{"version", 4}, {"extra", {{"note", "sent"}}}, {"idem", "k"}}));
  // This entry is what makes the lead pending; in the test before, local values without one were
  // overwritten.
  run(*conn, "INSERT INTO sync_outbox (tbl, row_id, at) VALUES ('leads', 1, '2026-12-01T09:59:00.000')");
  Json record = centre_record(40);
  record["stage"] = {{"id", 12}};
  record["version"] = 6;
  record["branch"] = 9;
  changes = {};
  EXPECT_EQ(apply(record), id);
  EXPECT_EQ(lead(id).at("full_name"), "Local edit");
  EXPECT_EQ(lead(id).at("phone"), "+998911111111");
  EXPECT_EQ(lead(id).at("stage_id"), 1);
  // Version, stage, owner and contact follow the centre, while `extra` and `idem` stay. The copy
  // now says stage 2 where the lead itself still says 1.
  EXPECT_EQ(server_copy(id), Json::parse(R"j({"version":6,"stage":2,"owner":1,"extra":{"note":"sent"},"idem":"k",
    "contact":{"first_name":"Aziz","last_name":"Karimov Olimovich","phone":"+998901234567","email":"aziz@example.uz"}})j"));
  EXPECT_EQ(db::stored_setting(*conn, "centre_seen_branch"), Json(9));
  EXPECT_EQ(lead(id).at("server_version"), 6);  // what the desk never changes follows the centre
}

TEST_F(LeadPull, AParentsLeadKeepsTheParentsName) {
  // The desk-only fields are found under the lead's centre id, here '50', and are in place before
  // the lead arrives.
  run(*conn, R"sql(INSERT INTO desk_cache (kind, key, data_json) VALUES ('lead_extra', '50',
    '{"contact_kind":" parent ","contact_name":" Nodira Karimova ","course":"ielts","school":"No. 5"}'))sql");
  run(*conn, "INSERT INTO courses (id, name) VALUES (3, 'IELTS')");
  const auto id = *apply(centre_record(50));
  // The kind is recognised after trimming, so the contact's name becomes the lead's name and the
  // student's name moves to `student_name`.
  EXPECT_EQ(lead(id).at("full_name"), "Nodira Karimova");
  EXPECT_EQ(lead(id).at("student_name"), "Aziz  Karimov Olimovich");
  EXPECT_EQ(lead(id).at("contact_kind"), "parent");
  EXPECT_EQ(lead(id).at("course_id"), 3);
  EXPECT_EQ(lead(id).at("school"), "No. 5");
  ASSERT_EQ(changes.new_leads.size(), 1u);
  // The new lead is reported under the name it has after the extra fields were laid over it, not
  // the student's.
  EXPECT_EQ(changes.new_leads[0].name, "Nodira Karimova");
  // The server copy keeps the extra fields as they came, spaces included; only the lead's columns
  // are trimmed.
  EXPECT_EQ(server_copy(id).at("extra").at("contact_name"), " Nodira Karimova ");

  run(*conn, R"sql(UPDATE desk_cache SET data_json =
    '{"contact_kind":"parent","contact_name":"Nodira Karimova"}' WHERE key = '50')sql");
  Json record = centre_record(50);
  record["student"]["full_name"] = "Aziz Karimov";
  apply(record);
  EXPECT_EQ(lead(id).at("full_name"), "Nodira Karimova");
  EXPECT_EQ(lead(id).at("student_name"), "Aziz Karimov");

  // With no cached fields there is no parent's name to put first, so the student's name from the
  // centre lands in `full_name` again, although this lead was a parent's before.
  run(*conn, "DELETE FROM desk_cache");
  record["student"]["full_name"] = "Aziz K.";
  apply(record);
  EXPECT_EQ(lead(id).at("full_name"), "Aziz K.");
}

struct ExtraCase {
  const char* name;
  const char* data;
  const char* expect;  // the columns read back after the apply
};

// Each case lays one set of fields over the same stored lead and compares all nine columns, so a
// write to a column the data does not name fails too. A null counts as absent, while an empty list
// is a value and clears the tags.
TEST(LeadExtras, WritesPresentMembersAndNothingElse) {
  const ExtraCase cases[] = {
      {"empty data writes nothing", "{}", R"j({"full_name":"Aziz","student_name":null,"contact_kind":"student",
        "school":"Old","note":"n","tags":["a"],"course_id":null,"app_installed":false,"do_not_contact":false})j"},
      {"nulls change nothing", R"j({"note":null,"school":"No. 5","tags":null,"course":null})j",
       R"j({"full_name":"Aziz","student_name":null,"contact_kind":"student","school":"No. 5","note":"n","tags":["a"],
         "course_id":null,"app_installed":false,"do_not_contact":false})j"},
      {"parent without a name", R"j({"contact_kind":"parent","contact_name":"  "})j",
       R"j({"full_name":"Aziz","student_name":null,"contact_kind":"parent","school":"Old","note":"n","tags":["a"],
         "course_id":null,"app_installed":false,"do_not_contact":false})j"},
      {"student kind", R"j({"contact_kind":"student","contact_name":"Nodira"})j",
       R"j({"full_name":"Aziz","student_name":null,"contact_kind":"student","school":"Old","note":"n","tags":["a"],
         "course_id":null,"app_installed":false,"do_not_contact":false})j"},
      {"flags and tags", R"j({"app_installed":true,"do_not_contact":false,"tags":[],"value":1500000})j",
       R"j({"full_name":"Aziz","student_name":null,"contact_kind":"student","school":"Old","note":"n","tags":[],
         "course_id":null,"app_installed":true,"do_not_contact":false})j"},
      {"known course ignoring ASCII case", R"j({"course":"  ielts "})j",
       R"j({"full_name":"Aziz","student_name":null,"contact_kind":"student","school":"Old","note":"n","tags":["a"],
         "course_id":1,"app_installed":false,"do_not_contact":false})j"},
      {"course differing in a non-ASCII letter's case is new", R"j({"course":"ÖLÇÜ"})j",
       R"j({"full_name":"Aziz","student_name":null,"contact_kind":"student","school":"Old","note":"n","tags":["a"],
         "course_id":3,"app_installed":false,"do_not_contact":false})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = test::fresh_workspace();
    // The matching course is inactive, so a match does not depend on `active`. Ids 1 and 2 are
    // taken, which is why the course written in capitals, differing in non-ASCII letters, comes
    // out as a new one with id 3.
    run(*conn, "INSERT INTO courses (id, name, active) VALUES (1, 'IELTS', 0), (2, 'ölçü', 1)");
    run(*conn, R"sql(INSERT INTO leads (id, full_name, contact_kind, school, note, tags_json, stage_id, created_at,
                                        updated_at, stage_changed_at)
                     VALUES (1, 'Aziz', 'student', 'Old', 'n', '["a"]', 1, 'x', 'x', 'x'))sql");
    test::must(crm_sync::apply_lead_extra(*conn, 1, Json::parse(c.data)));
    EXPECT_EQ(rows(*conn,
                   "SELECT full_name, student_name, contact_kind, school, note, tags_json, course_id, "
                   "app_installed, do_not_contact FROM leads")
                  .at(0),
              Json::parse(c.expect));
  }
}

TEST(LeadExtras, ANewCourseIsCreatedActiveWithTheDefaults) {
  auto conn = test::fresh_workspace();
  run(*conn, R"sql(INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at)
                   VALUES (1, 'Aziz', 1, 'x', 'x', 'x'))sql");
  // No course exists yet, so the trimmed name creates one and the lead is pointed at it.
  test::must(crm_sync::apply_lead_extra(*conn, 1, {{"course", " Robototexnika "}}));
  EXPECT_EQ(rows(*conn, "SELECT id, name, category, price, duration_months, level, active FROM courses"),
            Json::parse(R"j([{"id":1,"name":"Robototexnika","category":"","price":0,"duration_months":6,
                             "level":null,"active":true}])j"));
  EXPECT_EQ(rows(*conn, "SELECT course_id FROM leads").at(0).at("course_id"), 1);
}

}  // namespace
