/*
 * Drives lead creation, duplicate lookup and sheet import through the same named calls a signed-in
 * user makes, then reads the tables to see what was stored. A creation touches several places at
 * once: the lead, its timeline entry in activities, an event, and a notice when the event asks for
 * one. The tests compare these with exact values, which works because the clock is fixed and each
 * test gets a new fixture with its own desk. Leads that must not leave events or timeline entries
 * are written straight into the table with put_lead.
 */
#include "core/leads.hpp"
#include "core/leads_desk.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;
using test::ids_of;

// Adds two shortcuts to the desk. create goes through call, so a refused creation already fails
// the test there; refusals are tested with error instead. events leaves out seq and the time, so
// expected events list just the remaining columns, with data_json appearing as "data".
struct LeadsCreate : test::LeadsDesk {
  Json create(const Json& lead, const std::string& token) { return call("leads.create", {{"lead", lead}}, token); }
  Json events() {
    return rows("SELECT kind, title, body, lead_id, user_id, notify, data_json FROM events ORDER BY seq");
  }
};

TEST_F(LeadsCreate, ANewLeadGetsItsDefaults) {
  // The caller's id of 77 must be ignored, the name trimmed and the nine-digit number given its
  // country prefix.
  const Json reply = create({{"full_name", "  Aziza Karimova "}, {"phone", "90 123 45 67"}, {"id", 77}}, ali);
  const Json& lead = reply["lead"];
  EXPECT_NE(lead["id"], 77);
  EXPECT_EQ(lead["full_name"], "Aziza Karimova");
  EXPECT_EQ(lead["phone"], "+998901234567");
  EXPECT_EQ(lead["stage_key"], "new");
  EXPECT_EQ(lead["score"], 45);  // scored at once: a fresh lead that no rule touches
  EXPECT_EQ(lead["temperature"], "warm");
  EXPECT_EQ(lead["language"], "uz");
  EXPECT_EQ(lead["contact_kind"], "parent");
  EXPECT_EQ(lead["consent_sms"], true);
  EXPECT_EQ(lead["consent_email"], true);
  EXPECT_EQ(lead["app_installed"], false);
  EXPECT_EQ(lead["do_not_contact"], false);
  EXPECT_EQ(lead["tags"], Json::array());
  EXPECT_EQ(lead["note"], "");
  EXPECT_EQ(lead["value"], 0);
  EXPECT_EQ(lead["email"], nullptr);
  EXPECT_EQ(lead["owner_id"], nullptr);
  EXPECT_EQ(lead["created_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(lead["stage_changed_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(lead["updated_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(reply["duplicates"], Json::array());
  // The entry belongs to the user who made the call, although the lead itself has no owner.
  EXPECT_EQ(rows("SELECT user_id, kind, direction, title, body, meta_json, created_at FROM activities"),
            Json::parse(R"([{"user_id":)" + std::to_string(ali_id) +
                        R"(,"kind":"created","direction":null,"title":"Lead created","body":"",
                           "meta":{},"created_at":"2026-12-11T10:00:00Z"}])"));
}

// The automations a new lead starts run before its score is stored: a tag they
// give counts in it.
TEST_F(LeadsCreate, TheStoredScoreCountsWhatTheAutomationsDid) {
  // Created before the automation exists, this lead gives the score to compare with; the next lead
  // differs in name and in the tag it receives.
  const Json plain = create({{"full_name", "Plain Family"}}, ali)["lead"];
  test::must(db::execute_sql(*desk.conn,
                             "INSERT INTO automations (name, enabled, trigger_json, actions_json, created_at) "
                             "VALUES ('Known families', 1, ?1, ?2, '2026-12-01T00:00:00Z')",
                             {R"({"type":"lead_created"})", R"([{"type":"add_tag","tag":"vip"}])"}));
  const Json known = create({{"full_name", "Known Family"}}, ali)["lead"];
  // Read from the table rather than from the reply, because the stored score is the one under
  // test.
  const Json stored = rows("SELECT score, tags_json FROM leads WHERE id = ?1", {known["id"].get<std::int64_t>()})[0];
  EXPECT_EQ(stored["tags"], Json::array({"vip"}));
  EXPECT_EQ(stored["score"], plain["score"].get<std::int64_t>() + 5);  // a family the centre knows
}

TEST_F(LeadsCreate, PhonesAreStoredInOneForm) {
  // Nine digits, or twelve starting with 998, are rewritten as +998 and nine digits; other input
  // is kept as typed, apart from outer spaces. The key is the last nine digits, or all of them
  // when there are fewer: " 8 901 234 5678 " has eleven digits, 89012345678, and gives 012345678.
  const struct {
    const char* typed;
    const char* stored;
    const char* key;
  } cases[] = {
      {"90 123 45 67", "+998901234567", "901234567"},
      {"+998 (90) 123-45-67", "+998901234567", "901234567"},
      {"998901234567", "+998901234567", "901234567"},
      {" 8 901 234 5678 ", "8 901 234 5678", "012345678"},
      {"12345", "12345", "12345"},
      {"+7 999 123 45 67 89", "+7 999 123 45 67 89", "123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(core::normalize_phone(c.typed), c.stored);
    EXPECT_EQ(core::phone_key(c.typed), c.key);
  }
}

TEST_F(LeadsCreate, ValueComesFromTheCourseUnlessGiven) {
  // A given value counts when it is a positive whole number. Zero, negatives and fractions fall
  // back to the course price of 900000, and to 0 when there is no course or its id is unknown.
  const struct {
    const char* name;
    Json fields;
    std::int64_t value;
  } cases[] = {
      {"zero with a course", {{"value", 0}, {"course_id", ielts}}, 900000},
      {"negative with a course", {{"value", -5}, {"course_id", ielts}}, 900000},
      {"fraction with a course", {{"value", 450000.5}, {"course_id", ielts}}, 900000},
      {"given with a course", {{"value", 450000}, {"course_id", ielts}}, 450000},
      {"neither", Json::object(), 0},
      {"unknown course", {{"course_id", 999}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json fields = c.fields;
    fields["full_name"] = "Someone";
    EXPECT_EQ(create(fields, ali)["lead"]["value"], c.value);
  }
}

TEST_F(LeadsCreate, AnEarlierCreationInstantDatesTheStageAndTheTimeline) {
  // 08:00 at +05:00 is 03:00 in UTC, the form in which instants are stored.
  const Json lead = create({{"full_name", "Old"}, {"created_at", "2026-10-01T08:00:00+05:00"}}, ali)["lead"];
  EXPECT_EQ(lead["created_at"], "2026-10-01T03:00:00Z");
  EXPECT_EQ(lead["stage_changed_at"], "2026-10-01T03:00:00Z");
  // The update time is still the moment of the call, not the earlier creation instant.
  EXPECT_EQ(lead["updated_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(rows("SELECT created_at FROM activities")[0]["created_at"], "2026-10-01T03:00:00Z");
}

TEST_F(LeadsCreate, RefusalsWriteNothing) {
  const struct {
    const char* name;
    Json args;
    const char* expect;
  } cases[] = {
      {"no lead", Json::object(), "invalid: A lead needs a name."},
      {"lead not an object", {{"lead", "Aziza"}}, "invalid: A lead needs a name."},
      {"blank name", {{"lead", {{"full_name", "  "}}}}, "invalid: A lead needs a name."},
      {"name not text", {{"lead", {{"full_name", 5}}}}, "invalid: A lead needs a name."},
      {"unknown stage",
       {{"lead", {{"full_name", "A"}, {"stage_key", "nowhere"}}}},
       "invalid: There is no stage `nowhere`."},
      {"bad instant",
       {{"lead", {{"full_name", "A"}, {"created_at", "yesterday"}}}},
       "invalid: `created_at` must be an instant such as 2026-12-08T11:53:00Z."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("leads.create", c.args, ali), c.expect);
  }
  // Counted after the loop, so a row left behind by any of the cases above would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

// The event's user_id is the lead's owner, not the caller: ali creates all four leads. It stays
// quiet when owner and caller are the same, and an ownerless lead is announced with a null user.
// The body joins the source and course names that are present with a dot.
TEST_F(LeadsCreate, TheAnnouncementNotifiesWhoeverDidNotCreateIt) {
  const struct {
    const char* name;
    Json fields;
    Json user_id;
    bool notify;
    const char* body;
  } cases[] = {
      {"for oneself: quiet",
       {{"owner_id", ali_id}, {"source_id", instagram}, {"course_id", ielts}},
       ali_id,
       false,
       "Instagram · IELTS"},
      {"for nobody: everyone", {{"source_id", instagram}}, nullptr, true, "Instagram"},
      {"for a colleague: the colleague", {{"owner_id", vali_id}, {"course_id", maths}}, vali_id, true, "Maths"},
      {"nothing to say", Json::object(), nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compares the whole events table, so the previous case's event and notice have to
    // go first.
    test::must(db::execute_sql(*desk.conn, "DELETE FROM events"));
    test::must(db::execute_sql(*desk.conn, "DELETE FROM notices"));
    Json fields = c.fields;
    fields["full_name"] = "Aziza";
    const std::int64_t id = create(fields, ali)["lead"]["id"];
    EXPECT_EQ(events(), Json::array({Json{{"kind", "lead.created"},
                                          {"title", "New lead: Aziza"},
                                          {"body", c.body},
                                          {"lead_id", id},
                                          {"user_id", c.user_id},
                                          {"notify", c.notify},
                                          {"data", {{"lead_id", id}}}}}));
    // There is one notice per announcing event, not one per recipient: the lead for everyone also
    // leaves a single row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notices"), c.notify ? 1 : 0);
  }
}

TEST_F(LeadsCreate, TheTimelineNamesTheSource) {
  create({{"full_name", "A"}, {"source_id", telegram}}, ali);
  create({{"full_name", "B"}, {"source_id", 999}}, ali);
  const Json bodies = rows("SELECT body FROM activities ORDER BY id");
  EXPECT_EQ(bodies, Json::parse(R"([{"body":"From Telegram"},{"body":"From "}])"));
}

// The imported flag changes the title, empties the body and silences the event. Its user_id is
// null even though the lead has an owner, unlike in an ordinary creation.
TEST_F(LeadsCreate, AnImportedCreationIsQuiet) {
  const Json lead = create({{"full_name", "Aziza"}, {"imported", true}, {"owner_id", vali_id}}, ali)["lead"];
  EXPECT_EQ(events(), Json::array({Json{{"kind", "lead.created"},
                                        {"title", "Imported: Aziza"},
                                        {"body", ""},
                                        {"lead_id", lead["id"]},
                                        {"user_id", nullptr},
                                        {"notify", false},
                                        {"data", {{"lead_id", lead["id"]}, {"imported", true}}}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices"), 0);
}

TEST_F(LeadsCreate, ASecondLeadWithTheSameNumberListsTheFirst) {
  const std::int64_t first = create({{"full_name", "Aziza"}, {"phone", "+998 90 123 45 67"}}, ali)["lead"]["id"];
  const Json reply = create({{"full_name", "Aziza again"}, {"phone", "90-123-45-67"}}, vali);
  // The new lead is already stored when the reply is built, yet it is not listed as its own
  // duplicate. A match is reported to the caller and does not stop the creation.
  EXPECT_EQ(ids_of(reply["duplicates"]), std::vector<std::int64_t>{first});
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 2);
}

TEST_F(LeadsCreate, DuplicatesAreFoundHoweverTheNumberIsWritten) {
  // put_lead stores the number exactly as written, so these rows can be matched only by comparing
  // digits, not the stored text.
  const std::int64_t older = put_lead({{"phone", "+998 90 123 45 67"}, {"created_at", "2026-11-01T00:00:00Z"}});
  const std::int64_t newer = put_lead({{"phone", "(90) 123-45-67"}, {"created_at", "2026-12-01T00:00:00Z"}});
  put_lead({{"phone", "+998 91 123 45 67"}});
  const std::int64_t seven = put_lead({{"phone", "1234567"}});
  const std::int64_t eight = put_lead({{"phone", "+1 234-5678"}});
  // Two numbers match when their last nine digits are equal, newest lead first. "8 90 123 45 67"
  // has ten digits and matches once the leading 8 is cut off. Fewer than seven digits find
  // nothing. Shorter numbers must be equal as a whole: 1234567 does not find +1 234-5678, although
  // that number begins with the same digits.
  const struct {
    const char* phone;
    std::vector<std::int64_t> expect;
  } cases[] = {
      {"+998 90 123 45 67", {newer, older}},
      {"998901234567", {newer, older}},
      {"901234567", {newer, older}},
      {"90 123 45 67", {newer, older}},
      {"(90) 123-45-67", {newer, older}},
      {"  +998-90-123-4567  ", {newer, older}},
      {"8 90 123 45 67", {newer, older}},
      {"123456", {}},
      {"1234", {}},
      {"", {}},
      {"1234567", {seven}},
      {"12345678", {eight}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(ids_of(call("leads.duplicates", {{"phone", c.phone}}, ali)), c.expect);
  }
  // A phone sent as a number, or not sent, gives an empty list instead of an error.
  EXPECT_EQ(call("leads.duplicates", {{"phone", 901234567}}, ali), Json::array());
  EXPECT_EQ(call("leads.duplicates", Json::object(), ali), Json::array());
}

TEST_F(LeadsCreate, DuplicatesAreAtMostTwenty) {
  // All 25 leads share one number, so the size below comes from the limit and not from the
  // matching.
  for (int i = 0; i < 25; ++i) put_lead({{"phone", "+998901234567"}});
  EXPECT_EQ(call("leads.duplicates", {{"phone", "901234567"}}, ali).size(), 20u);
}

TEST_F(LeadsCreate, ImportCountsCreatedAndSkippedRows) {
  put_lead({{"phone", "+998 90 123 45 67"}});
  // Skipped are the row without a name, "Known", which matches the lead above, "Same number
  // again", which matches an earlier row of this same sheet, and the text that is no row. "Short"
  // and its twin both go in, because five digits are too few to count as a duplicate.
  const Json rows_in = Json::parse(R"([
    {"phone": "90 111 22 33"},
    {"full_name": "Known", "phone": "(90) 123-45-67"},
    {"full_name": "New one", "phone": "90 555 44 33", "created_at": "2026-11-01T00:00:00Z", "source_id": 1},
    {"full_name": "Same number again", "phone": "+998 90 555-44-33"},
    {"full_name": "Short", "phone": "12345"},
    {"full_name": "Short twin", "phone": "12345"},
    "not a row"
  ])");
  EXPECT_EQ(call("leads.import", {{"rows", rows_in}}, ali), Json::parse(R"({"created":3,"skipped":4})"));
  // The sheet is announced by one quiet summary event, without an event for each lead.
  EXPECT_EQ(events(), Json::parse(R"([{"kind":"lead.created","title":"3 leads imported","body":"","lead_id":null,
                                       "user_id":null,"notify":false,"data":{"imported":3}}])"));
  // Id 1 is the lead put in beforehand, the first row of a fresh table.
  EXPECT_EQ(rows("SELECT full_name, phone, created_at FROM leads WHERE id > 1 ORDER BY id"),
            Json::parse(R"([{"full_name":"New one","phone":"+998905554433","created_at":"2026-11-01T00:00:00Z"},
                            {"full_name":"Short","phone":"12345","created_at":"2026-12-11T10:00:00Z"},
                            {"full_name":"Short twin","phone":"12345","created_at":"2026-12-11T10:00:00Z"}])"));
  // Each imported lead still gets its own timeline entry; the lead from put_lead has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE kind = 'created'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices"), 0);
}

TEST_F(LeadsCreate, AnImportOfSkippedRowsIsSilent) {
  // Neither an empty row nor a blank name stops the sheet; both are counted as skipped.
  EXPECT_EQ(call("leads.import", {{"rows", {Json::object(), {{"full_name", " "}}}}}, ali),
            Json::parse(R"({"created":0,"skipped":2})"));
  // Rows that are not a list are treated as an empty sheet, and no summary event is written for
  // zero leads.
  EXPECT_EQ(call("leads.import", {{"rows", "nope"}}, ali), Json::parse(R"({"created":0,"skipped":0})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(LeadsCreate, AnImportStopsAtTheFirstBadRowAndKeepsWhatCameBefore) {
  const Json rows_in = Json::parse(R"([
    {"full_name": "One"}, {"full_name": "Two"},
    {"full_name": "Three", "stage_key": "limbo"},
    {"full_name": "Four"}
  ])");
  // An unknown stage is an error, not a skipped row: it ends the import, so "Four" is not reached.
  EXPECT_EQ(error("leads.import", {{"rows", rows_in}}, ali), "invalid: There is no stage `limbo`.");
  EXPECT_EQ(rows("SELECT full_name FROM leads ORDER BY id"),
            Json::parse(R"([{"full_name":"One"},{"full_name":"Two"}])"));
  // The summary event is missing too, even though two leads were kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
  // The transaction of the sheet is over: later writes stand on their own.
  create({{"full_name", "Later"}}, ali);
  // The two leads kept from the sheet and the later one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 3);
}

TEST_F(LeadsCreate, ALongImportKeepsEachLeadWithItsOwnEntryAndSearchText) {
  // Rows go in by batches: the duplicate and the failing row sit in later
  // batches than the rows they meet.
  Json rows_in = Json::array();
  for (int i = 0; i < 150; ++i) {
    Json row = {{"full_name", "Row " + std::to_string(i)}, {"phone", "90 " + std::to_string(1000000 + i)}};
    // Every third row names a source, so the timeline bodies differ within a batch and a mix-up
    // between neighbouring rows can be noticed.
    if (i % 3 == 0) row["source_id"] = 1;
    rows_in.push_back(row);
  }
  // Row 100 becomes a duplicate of row 10 and is skipped; row 140 has an unknown stage and ends
  // the import.
  rows_in[100]["phone"] = rows_in[10]["phone"];
  rows_in[140]["stage_key"] = "limbo";
  EXPECT_EQ(error("leads.import", {{"rows", rows_in}}, ali), "invalid: There is no stage `limbo`.");
  // Rows 0 to 139 are 140 rows, less the skipped row 100.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 139);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE full_name IN ('Row 100', 'Row 140', 'Row 141')"), 0);
  // Both sides of the first comparison are 0 or 1, so a lead without a source must have an empty
  // body and a lead with one must not. An entry attached to the wrong lead, or a missing one,
  // would lower the count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads l JOIN activities a ON a.lead_id = l.id AND a.kind = 'created' "
                  "WHERE (l.source_id IS NULL) = (a.body = '') AND a.created_at = l.created_at"),
            139);
  // The search row shares the lead's id as its rowid and holds the stored phone without its plus
  // sign.
  EXPECT_EQ(count("SELECT COUNT(*) FROM lead_search s JOIN leads l ON l.id = s.rowid "
                  "WHERE s.full_name = l.full_name AND s.phone_digits = replace(l.phone, '+', '')"),
            139);
  // Finds a lead from shortly before the failing row through the ordinary list call, which shows
  // that its search text was kept as well.
  EXPECT_EQ(call("leads.list", {{"q", "Row 137"}}, ali)["total"], 1);
}

}  // namespace
