/*
 * Drives leads.move, leads.bulk_move and leads.assign as signed-in users, then reads back what
 * they left in the leads, activities, events and notices tables; core::lost_reason_key is tested
 * at the end without a desk. The checks look at three things: what a change writes, what a refusal
 * leaves untouched, and what counts as no change at all. Timestamps tell the cases apart: a lead
 * is stored with 2026-12-01T00:00:00Z, and a call that changes it stamps 2026-12-11T10:00:00Z.
 * Helpers that return the reply serve the calls expected to succeed, and helpers that return the
 * refusal text serve the others.
 */
#include "core/leads_desk.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;

// The lead is stored while the fixture is built, after the LeadsDesk base is ready, so each test
// starts with it in stage `new` with no owner. Tests that expect no activities or events rely on
// put_lead writing neither.
struct LeadsStage : test::LeadsDesk {
  std::int64_t lead = put_lead({{"full_name", "Aziza"}, {"course_id", ielts}});

  Json move(const Json& args, const std::string& token) { return call("leads.move", args, token); }
  // Reads the stored row rather than a reply, so it also shows what a refused or rolled-back call
  // left behind. The stage comes back as its id, so compare it with stage("key") and not with the
  // key itself.
  Json lead_row(std::int64_t id) {
    return rows("SELECT stage_id, lost_reason, stage_changed_at, updated_at, owner_id FROM leads WHERE id = ?1",
                {id})[0];
  }
  // Sorted by id, so index 0 is the first activity written, 1 the second and so on. The meta_json
  // column comes back parsed, under the name `meta`.
  Json activities() {
    return rows("SELECT lead_id, user_id, kind, direction, title, body, meta_json FROM activities ORDER BY id");
  }
  // As with activities, the JSON column comes back parsed: data_json is compared as `data`, and
  // `notify` as a boolean.
  Json events() {
    return rows("SELECT kind, title, body, lead_id, user_id, notify, data_json FROM events ORDER BY seq");
  }
};

TEST_F(LeadsStage, AMoveWritesTheStageTheActivityAndTheEvent) {
  // The blanks around the key are trimmed before the stage is looked up. The reason is sent on
  // purpose: `qualified` is not a lost stage, so it must be dropped and not stored.
  const Json moved = move({{"id", lead}, {"stage_key", " qualified "}, {"lost_reason", "ignored"}}, ali);
  EXPECT_EQ(moved["stage_key"], "qualified");
  EXPECT_EQ(moved["stage_changed_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(moved["updated_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(moved["lost_reason"], nullptr);
  // Comparing the whole array also proves that the move wrote exactly one activity. The meta keeps
  // both the keys and the names of the two stages.
  EXPECT_EQ(activities(),
            Json::array({Json{
                {"lead_id", lead},
                {"user_id", ali_id},
                {"kind", "stage"},
                {"direction", nullptr},
                {"title", "Moved to Qualified"},
                {"body", ""},
                {"meta", {{"from", "new"}, {"to", "qualified"}, {"from_name", "New"}, {"to_name", "Qualified"}}}}}));
  // A move is announced without a recipient: user_id is null and notify is false, unlike the event
  // of an assignment to a colleague.
  EXPECT_EQ(events(), Json::array({Json{{"kind", "lead.updated"},
                                        {"title", ""},
                                        {"body", ""},
                                        {"lead_id", lead},
                                        {"user_id", nullptr},
                                        {"notify", false},
                                        {"data", {{"stage_key", "qualified"}, {"from", "new"}}}}}));
}

TEST_F(LeadsStage, MovingToTheCurrentStageWritesNothing) {
  // The call still succeeds and returns the lead, but the old updated_at shows that the row was
  // not written.
  const Json same = move({{"id", lead}, {"stage_key", "new"}}, ali);
  EXPECT_EQ(same["updated_at"], "2026-12-01T00:00:00Z");
  // Counts cannot be negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities") + count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(LeadsStage, ALostStageNeedsAReasonAndKeepsIt) {
  // Null, blanks alone and a number all count as no reason given; the 5 is not turned into the
  // text "5".
  for (const Json& reason : {Json(nullptr), Json("   "), Json(5)}) {
    SCOPED_TRACE(reason.dump());
    EXPECT_EQ(error("leads.move", {{"id", lead}, {"stage_key", "lost"}, {"lost_reason", reason}}, ali),
              "invalid: Say why the lead was lost.");
  }
  // The refusal must come before anything is written: the lead is still in `new` and has no
  // activity.
  EXPECT_EQ(lead_row(lead)["stage_id"], stage("new"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities"), 0);

  // From here each move adds one activity, so the indexes 0, 1 and 2 below follow the three moves
  // in order. The reason is stored trimmed, in the lead and as the activity's body.
  move({{"id", lead}, {"stage_key", "lost"}, {"lost_reason", "  Too far  "}}, ali);
  EXPECT_EQ(lead_row(lead)["lost_reason"], "Too far");
  EXPECT_EQ(activities()[0]["body"], "Too far");
  // Leaving the lost stage clears the stored reason; otherwise an open lead would still carry why
  // it was lost.
  move({{"id", lead}, {"stage_key", "contacted"}}, ali);
  EXPECT_EQ(lead_row(lead)["lost_reason"], nullptr);
  EXPECT_EQ(activities()[1]["body"], "");
  // A reason sent with a stage that is not lost goes neither into the lead nor into the activity.
  move({{"id", lead}, {"stage_key", "enrolled"}, {"lost_reason", "won anyway"}}, ali);
  EXPECT_EQ(lead_row(lead)["lost_reason"], nullptr);
  EXPECT_EQ(activities()[2]["body"], "");
}

// Where a case breaks two rules, the expected text shows which is checked first: `id` before
// `stage_key`, and the lead before the stage, since lead 999 with stage `nowhere` answers
// not_found.
TEST_F(LeadsStage, MoveRefusalsInOrder) {
  const struct {
    const char* name;
    Json args;
    const char* expect;
  } cases[] = {
      {"no id before no stage", Json::object(), "invalid: `id` is required."},
      {"no stage", {{"id", lead}}, "invalid: `stage_key` is required."},
      {"blank stage", {{"id", lead}, {"stage_key", "  "}}, "invalid: `stage_key` is required."},
      {"unknown lead", {{"id", 999}, {"stage_key", "nowhere"}}, "not_found: That record no longer exists."},
      {"unknown stage", {{"id", lead}, {"stage_key", "nowhere"}}, "invalid: There is no stage `nowhere`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("leads.move", c.args, ali), c.expect);
  }
}

TEST_F(LeadsStage, BulkMoveCountsTheLeadsThatMovedAndAFailureMovesNone) {
  const std::int64_t second = put_lead({{"full_name", "Bobur"}, {"stage_id", stage("contacted")}});
  const std::int64_t already = put_lead({{"stage_id", stage("lost")}, {"lost_reason", "old"}});
  // Four ids give one change: the first `lead` moves, its repeat is by then already in `lost`,
  // `already` was there from the start, and "x" is not an id and is skipped.
  EXPECT_EQ(call("leads.bulk_move", {{"ids", {lead, lead, already, "x"}}, {"stage_key", "lost"}}, ali),
            Json::parse(R"({"changed":1})"));
  // The bulk call gave no reason, so this text is filled in where a single move would be refused.
  // A lead that was already lost keeps its own reason.
  EXPECT_EQ(lead_row(lead)["lost_reason"], "Closed in a bulk update");
  EXPECT_EQ(lead_row(already)["lost_reason"], "old");

  // The bad id stands between two good ones: `lead` comes before 999 and could already have moved
  // to `new` when the call fails, so finding it still in `lost` shows that the whole call is
  // undone.
  EXPECT_EQ(error("leads.bulk_move", {{"ids", {lead, 999, second}}, {"stage_key", "new"}}, ali),
            "not_found: That record no longer exists.");
  EXPECT_EQ(lead_row(lead)["stage_id"], stage("lost"));
  EXPECT_EQ(lead_row(second)["stage_id"], stage("contacted"));
  EXPECT_EQ(lead_row(lead)["lost_reason"], "Closed in a bulk update");
  // The one activity is from the first bulk move; the failed call left none behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE kind = 'stage'"), 1);
}

// The key must be present even when there is nothing to move, but whether such a stage exists is
// checked only once there is a lead to move. That is why `nowhere` passes with no ids and is
// refused with one.
TEST_F(LeadsStage, BulkMoveArguments) {
  const struct {
    const char* name;
    Json args;
    const char* expect;
  } cases[] = {
      {"no stage, even without ids", Json::object(), "invalid: `stage_key` is required."},
      {"no ids, any key", {{"stage_key", "nowhere"}}, R"({"changed":0})"},
      {"ids not a list", {{"stage_key", "nowhere"}, {"ids", 5}}, R"({"changed":0})"},
      {"unknown stage", {{"stage_key", "nowhere"}, {"ids", {lead}}}, "invalid: There is no stage `nowhere`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // desk.answer gives a reply and a refusal alike as text, so one table can hold both outcomes.
    EXPECT_EQ(desk.answer("leads.bulk_move", c.args, ali), c.expect);
  }
}

TEST_F(LeadsStage, AssigningToAColleagueNotifiesThem) {
  EXPECT_EQ(call("leads.assign", {{"ids", {lead}}, {"owner_id", vali_id}}, ali), Json::parse(R"({"changed":1})"));
  EXPECT_EQ(lead_row(lead)["owner_id"], vali_id);
  EXPECT_EQ(lead_row(lead)["updated_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(activities(), Json::array({Json{{"lead_id", lead},
                                            {"user_id", ali_id},
                                            {"kind", "owner"},
                                            {"direction", nullptr},
                                            {"title", "Assigned to vali Full"},
                                            {"body", ""},
                                            {"meta", {{"from", nullptr}, {"to", vali_id}}}}}));
  // The event is addressed to the new owner, not to the person who assigned the lead. Its body
  // joins the stage name and the course name.
  EXPECT_EQ(events(), Json::array({Json{{"kind", "lead.updated"},
                                        {"title", "A lead was assigned to you: Aziza"},
                                        {"body", "New · IELTS"},
                                        {"lead_id", lead},
                                        {"user_id", vali_id},
                                        {"notify", true},
                                        {"data", {{"owner_id", vali_id}}}}}));
  // An event with notify set also leaves an unread notice for its recipient, with the same title
  // and body.
  EXPECT_EQ(rows("SELECT user_id, kind, title, body, lead_id, read FROM notices"),
            Json::array({Json{{"user_id", vali_id},
                              {"kind", "lead.updated"},
                              {"title", "A lead was assigned to you: Aziza"},
                              {"body", "New · IELTS"},
                              {"lead_id", lead},
                              {"read", false}}}));
}

TEST_F(LeadsStage, AssignmentEventsByWhoIsInvolved) {
  const std::int64_t courseless = put_lead({{"full_name", "Bobur"}, {"owner_id", ali_id}});
  const struct {
    const char* name;
    Json owner;
    const char* token;
    Json user_id;
    bool notify;
    const char* title;
    const char* body;
    const char* activity;
  } cases[] = {
      {"to oneself: quiet", ali_id, "ali-token", nullptr, false, "", "", "Assigned to ali Full"},
      {"to a colleague, no course", vali_id, "ali-token", vali_id, true, "A lead was assigned to you: Bobur", "New",
       "Assigned to vali Full"},
      {"to nobody: quiet", nullptr, "vali-token", nullptr, false, "", "", "Unassigned"},
  };
  // Clears the owner directly in the table, so that the first case, assigning to ali, is a real
  // change and not a repeat.
  test::must(db::execute_sql(*desk.conn, "UPDATE leads SET owner_id = NULL WHERE id = ?1", {courseless}));
  // The cases build on each other, as each starts from the owner the one before it left: nobody,
  // then ali, then vali, then nobody again. Reordering them could make a step change nothing and
  // answer 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying both tables each round makes index 0 below the row written by this case.
    test::must(db::execute_sql(*desk.conn, "DELETE FROM events"));
    test::must(db::execute_sql(*desk.conn, "DELETE FROM activities"));
    EXPECT_EQ(call("leads.assign", {{"ids", {courseless}}, {"owner_id", c.owner}}, c.token),
              Json::parse(R"({"changed":1})"));
    const Json event = events()[0];
    EXPECT_EQ(event["user_id"], c.user_id);
    EXPECT_EQ(event["notify"], c.notify);
    EXPECT_EQ(event["title"], c.title);
    EXPECT_EQ(event["body"], c.body);
    EXPECT_EQ(activities()[0]["title"], c.activity);
  }
}

TEST_F(LeadsStage, AssignmentStopsAtAnInactivePersonAndAFailureAssignsNobody) {
  const std::int64_t second = put_lead({{"full_name", "Bobur"}});
  EXPECT_EQ(error("leads.assign", {{"ids", {lead, second}}, {"owner_id", gone_id}}, ali),
            "invalid: That person is not on the team.");
  // The new owner is valid here, so the call gets as far as the unknown id 999; `lead`, listed
  // before it, must still end up without an owner.
  EXPECT_EQ(error("leads.assign", {{"ids", {lead, 999, second}}, {"owner_id", vali_id}}, ali),
            "not_found: That record no longer exists.");
  EXPECT_EQ(lead_row(lead)["owner_id"], nullptr);
  EXPECT_EQ(lead_row(second)["owner_id"], nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities WHERE kind = 'owner'"), 0);

  // The owner a lead already has needs no check, even when they have left.
  test::must(db::execute_sql(*desk.conn, "UPDATE leads SET owner_id = ?1 WHERE id = ?2", {gone_id, second}));
  // The answer is 0 changed and not the refusal seen above for the same person, so the comparison
  // with the current owner comes before the team check.
  EXPECT_EQ(call("leads.assign", {{"ids", {second}}, {"owner_id", gone_id}}, ali), Json::parse(R"({"changed":0})"));
}

TEST_F(LeadsStage, UnassigningLeadsWithoutOwnersChangesNothing) {
  // A text or a fraction is read as no owner, just like null: "7" is not taken as user 7. These
  // leads have no owner yet, so nothing changes.
  for (const Json& owner : {Json(nullptr), Json("7"), Json(2.5)}) {
    SCOPED_TRACE(owner.dump());
    EXPECT_EQ(call("leads.assign", {{"ids", {lead, lead}}, {"owner_id", owner}}, ali), Json::parse(R"({"changed":0})"));
  }
  // With `ids` left out there is nothing to assign, which is an answer of 0 and not an error.
  EXPECT_EQ(call("leads.assign", {{"owner_id", vali_id}}, ali), Json::parse(R"({"changed":0})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities") + count("SELECT COUNT(*) FROM events"), 0);
}

}  // namespace

namespace {

// The key reports count a stored lost reason under: every wording a desk
// stored a chip in (the lead panel's and the board's) is that chip's English
// text, with a detail kept as typed; anything else is left as it is.
TEST(LostReasonKey, EveryStoredChipTextIsItsKey) {
  struct Case {
    const char* stored;
    const char* key;
  };
  // The last rows mark the limits of the match. A detail is split off only at a colon followed by
  // a blank, so "Juda qimmat:ikki barobar" stays whole; the case must match, so a small first
  // letter is left alone; and unknown or empty text comes back unchanged.
  const Case cases[] = {
      {"Too expensive", "Too expensive"},
      {"Слишком дорого", "Too expensive"},
      {"Juda qimmat", "Too expensive"},
      {"Выбрали другой центр", "Chose another centre"},
      {"Boshqa markazni tanladi", "Chose another centre"},
      {"Не подходит расписание", "Schedule does not fit"},
      {"Jadval to‘g‘ri kelmaydi", "Schedule does not fit"},
      {"Слишком далеко от дома", "Too far from home"},
      {"Далеко от дома", "Too far from home"},
      {"Uydan juda uzoq", "Too far from home"},
      {"Uydan uzoq", "Too far from home"},
      {"Не отвечают", "No answer"},
      {"Javob bermaydi", "No answer"},
      {"Javob bermayapti", "No answer"},
      {"Передумали", "Changed their mind"},
      {"Fikridan qaytdi", "Changed their mind"},
      {"Слишком дорого: в два раза дороже школы", "Too expensive: в два раза дороже школы"},
      {"Juda qimmat:ikki barobar", "Juda qimmat:ikki barobar"},
      {"слишком дорого", "слишком дорого"},
      {"Другая причина", "Другая причина"},
      {"Closed in a bulk update", "Closed in a bulk update"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(core::lost_reason_key(c.stored), c.key);
  }
}

}  // namespace
