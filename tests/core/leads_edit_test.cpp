/*
 * Exercises the operations that edit existing leads by calling them by name on a test desk and
 * reading back the stored rows, timeline activities and events. The fixture stores one lead owned
 * by `ali` before each test body, so tests share no state, though the rows of one case table do
 * share that lead. `call` hands back a reply and `error` the full refusal text with its `invalid:`
 * or `not_found:` prefix. Refusals are followed by reads of the tables, because a refused
 * operation must leave no partial write.
 */
#include <functional>

#include "core/leads_desk.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"

namespace {

using db::Json;

struct LeadsEdit : test::LeadsDesk {
  // Runs when the fixture is constructed, after the base desk has set up `ielts` and `ali_id`. The
  // insert leaves no activity or event and an `updated_at` of 2026-12-01T00:00:00Z, while the
  // operations stamp 2026-12-11T10:00:00Z. Tests rely on that gap to tell an untouched lead from a
  // written one.
  std::int64_t lead = put_lead({{"full_name", "Aziza"},
                                {"phone", "+998901234567"},
                                {"email", "a@b.uz"},
                                {"course_id", ielts},
                                {"value", 900000},
                                {"owner_id", ali_id},
                                {"tags", {"vip"}}});

  Json update(const Json& patch) { return call("leads.update", {{"id", lead}, {"patch", patch}}, ali); }
  // The name is joined into the SQL text, so it must be a literal column name; only the id is
  // bound. The first value is taken by position because the key can differ from the column:
  // `tags_json` comes back as a decoded list under `tags`.
  Json column(const std::string& name) {
    return rows("SELECT " + name + " FROM leads WHERE id = ?1", {lead})[0].begin().value();
  }
  // Ordering by `seq` makes the list comparable as a whole, so an extra event fails a test just as
  // a missing one does.
  Json event_kinds() { return rows("SELECT kind, lead_id, notify FROM events ORDER BY seq"); }
};

TEST_F(LeadsEdit, UpdateWritesThePatchInItsStoredForm) {
  // What a blank becomes depends on the field: `email` and `next_action_at` turn into null, while
  // `note` keeps its spaces. The instant with an offset is stored in UTC, so 14:00 at +05:00
  // becomes 09:00Z.
  const struct {
    const char* name;
    Json patch;
    const char* column;
    Json stored;
  } cases[] = {
      {"blank e-mail becomes null", {{"email", "   "}}, "email", nullptr},
      {"blank note stays blank", {{"note", "   "}}, "note", "   "},
      {"name stored as sent", {{"full_name", " Aziza K "}}, "full_name", " Aziza K "},
      {"nine digits get the country code", {{"phone", "90 123 45 67"}}, "phone", "+998901234567"},
      {"a new course brings its price", {{"course_id", maths}}, "value", 550000},
      {"the same course keeps the value", {{"course_id", ielts}, {"value", 1}}, "value", 1},
      {"course and value together keep the value", {{"course_id", maths}, {"value", 700000}}, "value", 700000},
      {"a course cleared keeps the value", {{"course_id", nullptr}}, "value", 700000},
      {"tags as a list", {{"tags", {"a", "b"}}}, "tags_json", {"a", "b"}},
      {"booleans", {{"do_not_contact", true}}, "do_not_contact", true},
      {"call-back instant in the engine's form",
       {{"next_action_at", "2026-12-12T14:00:00+05:00"}},
       "next_action_at",
       "2026-12-12T09:00:00Z"},
      {"blank call-back instant is none", {{"next_action_at", " "}}, "next_action_at", nullptr},
      // The score is the scoring's: 5 for a family that asked not to be contacted, never the 3 sent.
      {"keys outside the form are ignored", {{"score", 3}, {"id", 99}}, "score", 5},
  };
  // The cases run in order on one lead without a reset, so moving a row can change its result.
  // When `ielts` is sent with value 1 the lead is on `maths`, and the value sent wins over the
  // course's price. Clearing the course then finds the 700000 left by the row before it, and the
  // score of 5 needs `do_not_contact` from three rows earlier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update(c.patch);
    EXPECT_EQ(column(c.column), c.stored);
  }
}

// Only a change of course brings a price. The lead is already on `ielts`, so sending that course
// alone must not replace the 123 entered by hand.
TEST_F(LeadsEdit, SendingTheCurrentCourseAgainLeavesTheValue) {
  update({{"value", 123}});
  update({{"course_id", ielts}});
  EXPECT_EQ(column("value"), 123);
}

TEST_F(LeadsEdit, UpdateRefusals) {
  // Each length case is one past its bound, such as 41 characters for a phone limited to 40 or 255
  // for an e-mail limited to 254. The 51 tags are all the same text, which shows that repeats
  // count towards the limit of 50.
  const struct {
    const char* name;
    Json args;
    const char* expect;
  } cases[] = {
      {"missing id", {{"patch", Json::object()}}, "invalid: `id` is required."},
      {"unknown lead", {{"id", 999}, {"patch", Json::object()}}, "not_found: That record no longer exists."},
      {"blank name", {{"id", lead}, {"patch", {{"full_name", "  "}}}}, "invalid: A lead needs a name."},
      {"null name", {{"id", lead}, {"patch", {{"full_name", nullptr}}}}, "invalid: A lead needs a name."},
      {"bad call-back instant",
       {{"id", lead}, {"patch", {{"next_action_at", "soon"}}}},
       "invalid: `next_action_at` must be an instant such as 2026-12-08T11:53:00Z."},
      {"long tag",
       {{"id", lead}, {"patch", {{"tags", {"ok", std::string(301, 't')}}}}},
       "invalid: `tags` holds a tag longer than 300 characters."},
      {"long note",
       {{"id", lead}, {"patch", {{"note", std::string(20'001, 'n')}}}},
       "invalid: `note` is longer than 20000 characters."},
      {"long stage key",
       {{"id", lead}, {"patch", {{"stage_key", std::string(301, 's')}}}},
       "invalid: `stage_key` is longer than 300 characters."},
      {"more tags than a lead holds",
       {{"id", lead}, {"patch", {{"tags", Json::array_t(51, "t")}}}},
       "invalid: `tags` holds more than 50 values."},
      {"long phone",
       {{"id", lead}, {"patch", {{"phone", std::string(41, '1')}}}},
       "invalid: `phone` is longer than 40 characters."},
      {"long e-mail",
       {{"id", lead}, {"patch", {{"email", std::string(255, 'e')}}}},
       "invalid: `email` is longer than 254 characters."},
      {"long district",
       {{"id", lead}, {"patch", {{"district", std::string(301, 'd')}}}},
       "invalid: `district` is longer than 300 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("leads.update", c.args, ali), c.expect);
  }
  // The old stamp shows that none of the refusals above touched the lead, not even the patch whose
  // first tag was acceptable.
  EXPECT_EQ(column("updated_at"), "2026-12-01T00:00:00Z");
  // Null does not clear every field: `course_id` and `owner_id` accept it, `phone` refuses it.
  EXPECT_EQ(error("leads.update", {{"id", lead}, {"patch", {{"phone", nullptr}}}}, ali),
            "invalid: `phone` needs a value.");
}

TEST_F(LeadsEdit, AnEmptyPatchOnlyTouchesTheLead) {
  // `patch` is left out altogether, which counts as an empty one. The lead still gets a new
  // `updated_at` and one silent event, but nothing appears on its timeline.
  const Json reply = call("leads.update", {{"id", lead}}, ali);
  EXPECT_EQ(reply["updated_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(reply["owner_id"], ali_id);
  EXPECT_EQ(event_kinds(),
            Json::parse(R"([{"kind":"lead.updated","lead_id":)" + std::to_string(lead) + R"(,"notify":false}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities"), 0);
}

TEST_F(LeadsEdit, OwnerAndStageChangesGoThroughTheirRoutines) {
  // One patch changes owner and stage together, and the activities must come in that order. The
  // stage key is trimmed before the look-up, and a `lost_reason` sent with a stage other than lost
  // is dropped, so the reply holds null.
  const Json reply = update({{"owner_id", nullptr}, {"stage_key", " qualified "}, {"lost_reason", "x"}});
  EXPECT_EQ(reply["owner_id"], nullptr);
  EXPECT_EQ(reply["stage_key"], "qualified");
  EXPECT_EQ(reply["lost_reason"], nullptr);
  EXPECT_EQ(rows("SELECT kind, title FROM activities ORDER BY id"),
            Json::parse(R"([{"kind":"owner","title":"Unassigned"},{"kind":"stage","title":"Moved to Qualified"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 3);

  // A blank stage key means no stage change rather than an unknown stage: the call succeeds, the
  // stage stays and no third activity is logged.
  update({{"stage_key", "  "}, {"full_name", "Still here"}});
  EXPECT_EQ(column("stage_id"), stage("qualified"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities"), 2);
}

TEST_F(LeadsEdit, AFailingStageStepUndoesTheFieldsAndTheOwner) {
  // Moving to `lost` without a reason is what fails here. The note and the new owner in the same
  // patch are valid by themselves, so their old values below show that the whole patch is undone
  // as one unit.
  EXPECT_EQ(error("leads.update",
                  {{"id", lead}, {"patch", {{"note", "kept"}, {"owner_id", vali_id}, {"stage_key", "lost"}}}}, ali),
            "invalid: Say why the lead was lost.");
  EXPECT_EQ(column("note"), "");
  EXPECT_EQ(column("owner_id"), ali_id);
  EXPECT_EQ(column("stage_id"), stage("new"));
  EXPECT_EQ(column("updated_at"), "2026-12-01T00:00:00Z");
  // Neither count can be negative, so a sum of zero proves both tables empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities") + count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(LeadsEdit, ANoteGoesOnTheTimeline) {
  // The author is the caller, `vali`, although the lead belongs to `ali`. The body is trimmed,
  // unlike the `note` field of an update.
  const Json note = call("leads.note", {{"id", lead}, {"body", "  Call after six  "}}, vali);
  EXPECT_EQ(note["kind"], "note");
  EXPECT_EQ(note["title"], "Note");
  EXPECT_EQ(note["body"], "Call after six");
  EXPECT_EQ(note["user_id"], vali_id);
  EXPECT_EQ(note["user_name"], "vali Full");
  EXPECT_EQ(note["lead_name"], "Aziza");
  EXPECT_EQ(note["direction"], nullptr);
  EXPECT_EQ(note["meta"], Json::object());
  EXPECT_EQ(column("updated_at"), "2026-12-11T10:00:00Z");
  // The text lives on the timeline only; the lead's own `note` column stays empty even though
  // `updated_at` moves.
  EXPECT_EQ(column("note"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'lead.updated' AND notify = 0"), 1);
  const struct {
    Json args;
    const char* expect;
  } refusals[] = {
      {{{"id", lead}, {"body", "   "}}, "invalid: `body` is required."},
      {{{"body", "x"}}, "invalid: `id` is required."},
      {{{"id", 999}, {"body", "x"}}, "not_found: That record no longer exists."},
      {{{"id", lead}, {"body", std::string(20'001, 'x')}}, "invalid: `body` is longer than 20000 characters."}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.expect);
    EXPECT_EQ(error("leads.note", r.args, vali), r.expect);
  }
}

TEST_F(LeadsEdit, BulkTagAddsATagOnceWhateverItsCase) {
  // The number 5 puts a value that is not text among the stored tags. It is absent from the list
  // once the new tag has been added.
  const std::int64_t mixed = put_lead({{"tags", Json::parse(R"(["a", 5])")}});
  const std::int64_t plain = put_lead({});
  // Six entries give two changes: `lead` already has `vip`, which matches without regard to case,
  // 999 does not exist, the second `plain` finds the tag present, and "x" is no id. Only `mixed`
  // and `plain` gain the trimmed `VIP`.
  const Json reply = call("leads.bulk_tag", {{"tag", " VIP "}, {"ids", {lead, mixed, 999, plain, plain, "x"}}}, ali);
  EXPECT_EQ(reply, Json::parse(R"({"changed":2})"));
  EXPECT_EQ(rows("SELECT tags_json FROM leads ORDER BY id"),
            Json::parse(R"([{"tags":["vip"]},{"tags":["a","VIP"]},{"tags":["VIP"]}])"));
  // The whole batch raises a single event with no lead id, and a batch that changes nothing, as in
  // the next call, raises none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE lead_id IS NULL"), 1);

  EXPECT_EQ(call("leads.bulk_tag", {{"tag", "vip"}, {"ids", {lead}}}, ali), Json::parse(R"({"changed":0})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_EQ(error("leads.bulk_tag", {{"tag", " "}, {"ids", {lead}}}, ali), "invalid: `tag` is required.");
}

// A lead keeps at most 50 tags: one that holds as many keeps them, the
// others selected get the tag.
TEST_F(LeadsEdit, BulkTagLeavesALeadThatHoldsAsManyTagsAsOneMay) {
  Json fifty = Json::array();
  for (int i = 0; i < 50; ++i) fifty.push_back("t" + std::to_string(i));
  const std::int64_t full = put_lead({{"tags", fifty}});
  // The full lead comes first in the selection, so the change to `lead` shows that passing over
  // one does not stop the rest.
  EXPECT_EQ(call("leads.bulk_tag", {{"tag", "new one"}, {"ids", {full, lead}}}, ali), Json::parse(R"({"changed":1})"));
  EXPECT_EQ(rows("SELECT tags_json FROM leads WHERE id = ?1", {full}), Json::array({{{"tags", fifty}}}));
  EXPECT_EQ(rows("SELECT tags_json FROM leads WHERE id = ?1", {lead}), Json::parse(R"([{"tags":["vip","new one"]}])"));
}

// Every write of a lead's own tags holds it to the one bound and says so in
// one sentence: the bound-th tag is kept, one more is refused with nothing
// written.
TEST_F(LeadsEdit, EveryWriteOfALeadsTagsKeepsFiftyAndRefusesOneMore) {
  // Builds n distinct tags, t0 up to t(n-1), so that a list of 50 holds 50 different values.
  const auto tags = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back("t" + std::to_string(i));
    return list;
  };
  const std::string refusal = "invalid: `tags` holds more than 50 values.";
  // Finds the lead just written whichever operation wrote it; when two leads carry the same
  // `updated_at`, the higher id wins.
  const std::string newest = "SELECT tags_json FROM leads ORDER BY updated_at DESC, id DESC LIMIT 1";
  const struct {
    const char* op;
    // The two lambdas have different types and one captures the fixture, so `std::function` gives
    // them a common type for the table.
    std::function<Json(const Json&)> args;
  } writes[] = {
      {"leads.update",
       [this](const Json& t) {
         return Json{{"id", lead}, {"patch", {{"tags", t}}}};
       }},
      {"leads.create",
       [](const Json& t) {
         return Json{{"lead", {{"full_name", "Bobur"}, {"tags", t}}}};
       }},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.op);
    // The accepted write of 50 comes first, so the refused update of 51 meets a lead that already
    // holds the maximum. The snapshot taken in between catches both an altered list and a lead
    // added by a refused create.
    call(write.op, write.args(tags(50)), ali);
    EXPECT_EQ(rows(newest), Json::array({{{"tags", tags(50)}}}));
    const std::int64_t leads = count("SELECT COUNT(*) FROM leads");
    const Json before = rows("SELECT id, tags_json FROM leads ORDER BY id");
    EXPECT_EQ(error(write.op, write.args(tags(51)), ali), refusal);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), leads);
    EXPECT_EQ(rows("SELECT id, tags_json FROM leads ORDER BY id"), before);
  }
}

// A tag is written to every lead selected, and every id is looked up in one
// transaction: both are bounded before anything is read or written.
TEST_F(LeadsEdit, BulkChangesRefuseLongTagsAndMoreIdsThanASelectionHolds) {
  Json too_many = Json::array();
  // The inclusive end gives 10,001 entries, one over the bound. They all name the same lead, so
  // the limit applies to the ids as sent, before repeats are merged.
  for (int i = 0; i <= 10'000; ++i) too_many.push_back(lead);
  const std::string too_many_ids = "invalid: `ids` names more than 10000 records; change them in smaller groups.";
  // The stage reorder is given lead ids, yet it still answers with the size refusal: the length of
  // the list is checked before what the ids refer to.
  const struct {
    const char* op;
    Json args;
    std::string expect;
  } cases[] = {
      {"leads.bulk_tag",
       {{"tag", std::string(301, 't')}, {"ids", {lead}}},
       "invalid: `tag` is longer than 300 characters."},
      {"leads.bulk_tag", {{"tag", "vip2"}, {"ids", too_many}}, too_many_ids},
      {"leads.bulk_move", {{"stage_key", "qualified"}, {"ids", too_many}}, too_many_ids},
      {"leads.bulk_move",
       {{"stage_key", "lost"}, {"lost_reason", std::string(2'001, 'r')}, {"ids", {lead}}},
       "invalid: `lost_reason` is longer than 2000 characters."},
      {"leads.assign", {{"owner_id", vali_id}, {"ids", too_many}}, too_many_ids},
      {"leads.delete", {{"ids", too_many}}, too_many_ids},
      {"catalog.reorder_stages", {{"ids", too_many}}, too_many_ids},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(error(c.op, c.args, boss), c.expect);
  }
  // With no WHERE clause this also shows that the refused delete left the lead in place.
  EXPECT_EQ(rows("SELECT tags_json, owner_id, stage_id FROM leads"),
            Json::array({{{"tags", {"vip"}}, {"owner_id", ali_id}, {"stage_id", stage("new")}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities") + count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(LeadsEdit, TagsInUseAreCountedMostUsedFirst) {
  // The fixture's lead carries `vip`, which would otherwise appear in the counts.
  test::must(db::execute_sql(*desk.conn, "DELETE FROM leads"));
  EXPECT_EQ(call("leads.tags", Json::object(), ali), Json::array());
  put_lead({{"tags", {"b", "a"}}});
  put_lead({{"tags", {"a"}}});
  put_lead({{"tags", {"c"}}});
  put_lead({{"tags", Json::parse(R"(["B", 7, "a "])")}});
  // Tags are counted by exact text, so `B` and `b` stay apart, as do `a` and `a ` with its space,
  // and the number 7 is not counted. Ties follow byte order, which puts the capital `B` before `a
  // `.
  EXPECT_EQ(call("leads.tags", Json::object(), ali), Json::parse(R"([{"tag":"a","count":2},{"tag":"B","count":1},
    {"tag":"a ","count":1},{"tag":"b","count":1},{"tag":"c","count":1}])"));
}

TEST_F(LeadsEdit, DeleteRemovesEverythingThatHangsOnTheLead) {
  const std::int64_t other = put_lead({});
  // Both leads get one row in each dependent table. The second lead is the control: a delete that
  // forgot its lead condition would empty its rows too.
  for (std::int64_t id : {lead, other}) {
    test::must(db::log_activity_now(*desk.conn, id, ali_id, "note", std::nullopt, "n", "", Json::object()));
    test::must(db::execute_sql(
        *desk.conn, "INSERT INTO tasks (lead_id, assignee_id, title, due_at, created_at) VALUES (?1, 2, 't', 'x', 'x')",
        {id}));
    test::must(db::execute_sql(
        *desk.conn, "INSERT INTO messages (lead_id, channel, body, created_at) VALUES (?1, 'sms', 'b', 'x')", {id}));
    test::must(
        db::execute_sql(*desk.conn, "INSERT INTO calls (lead_id, user_id, started_at) VALUES (?1, 2, 'x')", {id}));
    test::must(db::execute_sql(
        *desk.conn, "INSERT INTO automation_runs (automation_id, lead_id, started_at) VALUES (1, ?1, 'x')", {id}));
    test::must(db::execute_sql(
        *desk.conn, "INSERT INTO notices (kind, title, lead_id, created_at) VALUES ('k', 't', ?1, 'x')", {id}));
    test::must(db::execute_sql(*desk.conn, "INSERT INTO events (kind, lead_id, at) VALUES ('k', ?1, 'x')", {id}));
  }
  // The repeated id counts once and "x" is ignored, so one lead is reported as changed.
  EXPECT_EQ(call("leads.delete", {{"ids", {lead, lead, "x"}}}, ali), Json::parse(R"({"changed":1})"));
  for (const char* table : {"leads", "activities", "tasks", "messages", "calls", "automation_runs", "notices"}) {
    SCOPED_TRACE(table);
    const std::string column = std::string(table) == "leads" ? "id" : "lead_id";
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = " + std::to_string(lead)),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = " + std::to_string(other)),
              1);
  }
  // Events are a log and outlive the lead: the row inserted above keeps its lead id, while the
  // event for the delete itself carries none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE lead_id = " + std::to_string(lead)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'lead.updated' AND lead_id IS NULL"), 1);

  EXPECT_EQ(call("leads.delete", {{"ids", Json::array()}}, ali), Json::parse(R"({"changed":0})"));
  EXPECT_EQ(call("leads.delete", Json::object(), ali), Json::parse(R"({"changed":0})"));
  // Still one: an empty or absent `ids` list is accepted as nothing to do and announces nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'lead.updated'"), 1);
}

TEST_F(LeadsEdit, DeleteIsRefusedWhileLinkedEvenWithNothingToDelete) {
  desk.link_to_centre();
  // The empty list matters because an unlinked desk answers it with zero changes. Here it gets the
  // same refusal as a real selection, so the link is checked before the ids are considered.
  for (const Json& args : {Json{{"ids", Json::array()}}, Json{{"ids", {lead}}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(error("leads.delete", args, boss),
              "invalid: Your centre keeps every enquiry: move the lead to Lost instead of deleting it.");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
}

}  // namespace
