/*
 * Checks the catalog of stages, sources and courses: who may read and change it, how keys and
 * positions are given out, and what stands in the way of a removal. Each test starts from the
 * fixture's four stages, calls an operation with the admin's or the agent's token, and then looks
 * at the reply, the rows and the events written. Accepted stage changes and removals each write
 * one blank event, while saving a source or course writes none, so the tests count events as well
 * as rows. Several tests build on their own earlier calls, so the order of statements within them
 * matters.
 */
#include "core/support.hpp"
#include "db/connection.hpp"

namespace {

using db::Json;

constexpr const char* kForbidden = "forbidden: Only the centre's leadership can do this.";
// The same text for a stage, source or course whose id is not found when it is saved, and for an
// unknown stage when it is removed.
constexpr const char* kGone = "not_found: That record no longer exists.";
constexpr const char* kNeedsWonAndLost =
    "conflict: The pipeline needs one stage for enrolled leads and one for lost ones.";

// The members are set up from top to bottom: the users need the desk, the tokens need the users,
// and the stages are inserted in pipeline order, so their ids rise along with their positions.
struct CatalogTest : ::testing::Test {
  test::Desk desk;
  std::int64_t admin = desk.add_user_with_hash("aziza", "admin", "x");
  std::int64_t agent = desk.add_user_with_hash("bobur", "agent", "x");
  std::string admin_token = desk.sign_in_as(admin, "admin-token");
  std::string agent_token = desk.sign_in_as(agent, "agent-token");
  // The pipeline new(1), contacted(2), enrolled won(3), lost lost(4).
  std::int64_t fresh = add_stage("new", "New", 1, "open");
  std::int64_t contacted = add_stage("contacted", "Contacted", 2, "open");
  std::int64_t enrolled = add_stage("enrolled", "Enrolled", 3, "won");
  std::int64_t lost = add_stage("lost", "Lost", 4, "lost");

  // Writes the row directly instead of calling `catalog.save_stage`, so key and position are
  // exactly as given and no event is written; counts of catalog events therefore start at 0.
  std::int64_t add_stage(const std::string& key, const std::string& name, int position, const std::string& kind) {
    return test::must(db::insert_row(*desk.conn, "stages",
                                     Json{{"key", key}, {"name", name}, {"position", position}, {"kind", kind}}));
  }

  // Each lead starts from a copy of `columns`; without a stage it goes to the first one. So four
  // leads given just a source also make four leads in "new".
  void add_leads(int count, const Json& columns) {
    for (int i = 0; i < count; ++i) {
      Json lead = columns;
      lead["full_name"] = "Lead " + std::to_string(i);
      if (!lead.contains("stage_id")) lead["stage_id"] = fresh;
      for (const char* at : {"created_at", "updated_at", "stage_changed_at"}) lead[at] = "2026-12-01T00:00:00Z";
      test::must(db::insert_row(*desk.conn, "leads", lead));
    }
  }

  // For calls as admin that must succeed. Refusals are tested with `desk.answer`, which gives
  // their text.
  Json call(const std::string& op, const Json& args) { return test::must(desk.call(op, args, admin_token)); }

  // "key:position:kind" of every stage in pipeline order.
  std::vector<std::string> pipeline() {
    // Reads the table and not a reply, so it shows what was stored. The id settles equal
    // positions, which keeps the order fixed.
    std::vector<std::string> out;
    for (const Json& s : test::must(db::query_json(*desk.conn, "SELECT * FROM stages ORDER BY position, id")))
      out.push_back(s["key"].get<std::string>() + ":" + std::to_string(s["position"].get<int>()) + ":" +
                    s["kind"].get<std::string>());
    return out;
  }

  // Counts events that say no more than that something changed: no title, text, lead, user or
  // notice, and empty data. An event that differs in one of these is not counted, so the totals
  // below check the content too.
  std::int64_t quiet_catalog_events() {
    return desk.count(
        "SELECT COUNT(*) FROM events WHERE kind = 'lead.updated' AND title = '' AND body = '' AND lead_id IS NULL "
        "AND user_id IS NULL AND notify = 0 AND data_json = '{}'");
  }
};

using Pipeline = std::vector<std::string>;

TEST_F(CatalogTest, GetGivesEveryoneTheWholeCatalog) {
  // An inactive user, who is still expected in the catalog.
  desk.add_user_with_hash("zed", "admin", "x", /*active=*/false);
  // Switched off, and added before "a", so the list below can show both that inactive sources are
  // kept and which order they come in.
  test::must(db::insert_row(*desk.conn, "sources", Json{{"key", "b"}, {"name", "B"}, {"active", false}}));
  test::must(db::insert_row(*desk.conn, "sources", Json{{"key", "a"}, {"name", "A"}}));
  test::must(db::insert_row(*desk.conn, "courses", Json{{"name", "IELTS"}, {"active", false}}));
  // Moves the stage with the lowest id to the end, so an order by id would be noticed.
  test::must(db::execute_sql(*desk.conn, "UPDATE stages SET position = 9 WHERE key = 'new'"));
  const Json catalog = test::must(desk.call("catalog.get", Json::object(), agent_token));
  std::vector<std::string> users, stages;
  for (const Json& u : catalog["users"]) {
    EXPECT_FALSE(u.contains("password_hash"));
    users.push_back(u["username"]);
  }
  for (const Json& s : catalog["stages"]) stages.push_back(s["key"]);
  // Both admins come before the agent, though zed was added last.
  EXPECT_EQ(users, (std::vector<std::string>{"aziza", "zed", "bobur"}));
  EXPECT_EQ(stages, (std::vector<std::string>{"contacted", "enrolled", "lost", "new"}));
  EXPECT_EQ(catalog["sources"].size(), 2u);
  // The first source is the inactive "b": the list is not sorted by key or name, either of which
  // would put "a" first.
  EXPECT_EQ(catalog["sources"][0]["active"], false);
  EXPECT_EQ(catalog["courses"][0]["name"], "IELTS");
}

TEST_F(CatalogTest, NewOpenStageGoesBeforeTheFirstClosedOne) {
  // The key and position sent along are ignored. The key is made from the trimmed name, and the
  // position from where the closed stages begin.
  const Json stage =
      call("catalog.save_stage", Json{{"stage", {{"name", "  Sinov darsi "}, {"key", "x"}, {"position", 1}}}});
  EXPECT_EQ(stage["key"], "sinov_darsi");
  EXPECT_EQ(stage["name"], "Sinov darsi");
  // The first closed stage, enrolled, stood at 3. The new stage takes that place, and enrolled and
  // lost each move down by one.
  EXPECT_EQ(stage["position"], 3);
  EXPECT_EQ(stage["kind"], "open");
  EXPECT_EQ(stage["color"], "var(--c-chart-1)");
  EXPECT_EQ(stage["probability"], 0);
  // With no limit sent the field stays null, unlike the probability, which becomes 0.
  EXPECT_TRUE(stage["sla_hours"].is_null());
  EXPECT_EQ(pipeline(),
            (Pipeline{"new:1:open", "contacted:2:open", "sinov_darsi:3:open", "enrolled:4:won", "lost:5:lost"}));
  EXPECT_EQ(quiet_catalog_events(), 1);

  // The same name again gets the next free key; a rename keeps the key.
  const Json again = call("catalog.save_stage", Json{{"stage", {{"name", "Sinov darsi"}, {"kind", " open "}}}});
  EXPECT_EQ(again["key"], "sinov_darsi_2");
  // Enrolled stands at 4 after the first insertion, so that is now the place before the closed
  // stages.
  EXPECT_EQ(again["position"], 4);
  // Sends just the id and the new name. The key must outlive the rename, so it is made once, when
  // the stage is added.
  const Json renamed = call("catalog.save_stage", Json{{"stage", {{"id", again["id"]}, {"name", "Trial lesson"}}}});
  EXPECT_EQ(renamed["key"], "sinov_darsi_2");
  EXPECT_EQ(renamed["name"], "Trial lesson");
  // Two stages added and one renamed: one event for each save.
  EXPECT_EQ(quiet_catalog_events(), 3);
}

TEST_F(CatalogTest, NewWonOrLostStageGoesToTheEnd) {
  // The highest position is 4, so this one gets 5 and the next closed stage 6. It does not join
  // the other won stage at 3.
  const Json won =
      call("catalog.save_stage", Json{{"stage", {{"name", "Paid"}, {"kind", "won"}, {"probability", 100}}}});
  EXPECT_EQ(won["position"], 5);
  EXPECT_EQ(won["probability"], 100);
  const Json gone = call("catalog.save_stage", Json{{"stage", {{"name", "Moved away"}, {"kind", "lost"}}}});
  EXPECT_EQ(gone["position"], 6);
  EXPECT_EQ(pipeline(), (Pipeline{"new:1:open", "contacted:2:open", "enrolled:3:won", "lost:4:lost", "paid:5:won",
                                  "moved_away:6:lost"}));
}

TEST_F(CatalogTest, NewStagesInAPipelineWithoutClosedStages) {
  // With no closed stage to stand before, an open stage goes after the last one, and the first
  // stage of all gets position 1.
  test::must(db::execute_sql(*desk.conn, "DELETE FROM stages"));
  // No character of this name can be used in a key, so the key falls back to "item", as the
  // pipeline below shows.
  EXPECT_EQ(call("catalog.save_stage", Json{{"stage", {{"name", "Новый"}}}})["position"], 1);
  // The blank and the dot each become an underscore and digits are kept, giving "web_2_0".
  EXPECT_EQ(call("catalog.save_stage", Json{{"stage", {{"name", "Web 2.0"}}}})["position"], 2);
  EXPECT_EQ(pipeline(), (Pipeline{"item:1:open", "web_2_0:2:open"}));
}

TEST_F(CatalogTest, StageKindsAreCheckedAndStoredTrimmed) {
  // Blanks around a kind are forgiven, but capitals are not, and the check holds for edits as well
  // as for new stages.
  const struct {
    const char* name;
    Json stage;
  } refused[] = {
      {"capital W", {{"name", "X"}, {"kind", "Won"}}},
      {"other word", {{"name", "X"}, {"kind", "paused"}}},
      {"edit to another word", {{"id", 2}, {"kind", "closed"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("catalog.save_stage", Json{{"stage", c.stage}}, admin_token),
              "invalid: A stage is open, won or lost.");
  }
  // The kind is valid here, so the refusal can come from the blank name alone.
  EXPECT_EQ(desk.answer("catalog.save_stage", Json{{"stage", {{"name", "  "}, {"kind", "won"}}}}, admin_token),
            "invalid: A stage needs a name.");
  // Arguments without a stage are handled as a stage without a name and not as an error of their
  // own.
  EXPECT_EQ(desk.answer("catalog.save_stage", Json::object(), admin_token), "invalid: A stage needs a name.");
  EXPECT_EQ(quiet_catalog_events(), 0);

  // Changing a kind is accepted wherever the stage stands; odd kinds are not written.
  EXPECT_EQ(call("catalog.save_stage", Json{{"stage", {{"id", contacted}, {"kind", " won "}}}})["kind"], "won");
  // After this no lost stage is left. A removal with that outcome is refused, but a change of kind
  // is not.
  EXPECT_EQ(call("catalog.save_stage", Json{{"stage", {{"id", lost}, {"kind", "open"}}}})["kind"], "open");
  // An empty, null or numeric kind doesn't make the edit fail; the stage keeps the kind it had.
  for (const Json& kind : {Json(""), Json(nullptr), Json(3)}) {
    SCOPED_TRACE(kind.dump());
    EXPECT_EQ(call("catalog.save_stage", Json{{"stage", {{"id", enrolled}, {"kind", kind}}}})["kind"], "won");
  }
}

TEST_F(CatalogTest, SavingAnUnknownStageReportsItGoneAndLeavesNoEvent) {
  // An id that is not found must not turn into a new stage, which the count of four below
  // confirms.
  EXPECT_EQ(desk.answer("catalog.save_stage", Json{{"stage", {{"id", 99}, {"name", "X"}}}}, admin_token), kGone);
  EXPECT_EQ(quiet_catalog_events(), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM stages"), 4);
}

TEST_F(CatalogTest, ReorderNumbersTheListedStagesFromOne) {
  // Entries that are not whole numbers are passed over and use up no position: enrolled is third
  // in the list but gets 2, because "x" before it does not count. Stages left out of the list keep
  // their positions, so two stages can share one.
  const Json all = call("catalog.reorder_stages", Json{{"ids", {lost, "x", enrolled, 99, 1.5}}});
  std::vector<std::string> keys;
  for (const Json& s : all)
    keys.push_back(s["key"].get<std::string>() + ":" + std::to_string(s["position"].get<int>()));
  // lost 1, enrolled 2; new keeps 1 and contacted 2, ties by id.
  EXPECT_EQ(keys, (std::vector<std::string>{"new:1", "lost:1", "contacted:2", "enrolled:2"}));
  // Without a list nothing is moved, yet the reply still holds all four stages.
  EXPECT_EQ(call("catalog.reorder_stages", Json::object()).size(), 4u);
  // Both calls wrote an event, the one that moved nothing included.
  EXPECT_EQ(quiet_catalog_events(), 2);
}

TEST_F(CatalogTest, SourcesGetKeysAndNoEvent) {
  const Json source =
      call("catalog.save_source",
           Json{{"source", {{"name", " Instagram Ads!! "}, {"kind", "social"}, {"monthly_cost", 1500000}}}});
  // The marks at the end of the name leave no underscore behind in the key, though the stored name
  // keeps them.
  EXPECT_EQ(source["key"], "instagram_ads");
  EXPECT_EQ(source["name"], "Instagram Ads!!");
  EXPECT_EQ(source["kind"], "social");
  EXPECT_EQ(source["monthly_cost"], 1500000);
  EXPECT_EQ(source["active"], true);
  // Differs from the first name by a capital and the marks, so both give the same key and the
  // second one is numbered.
  EXPECT_EQ(call("catalog.save_source", Json{{"source", {{"name", "Instagram ads"}}}})["key"], "instagram_ads_2");
  // An edit changes the fields it is sent, but the key is not open to change.
  const Json off =
      call("catalog.save_source", Json{{"source", {{"id", source["id"]}, {"active", false}, {"key", "x"}}}});
  EXPECT_EQ(off["active"], false);
  EXPECT_EQ(off["key"], "instagram_ads");
  EXPECT_EQ(desk.answer("catalog.save_source", Json{{"source", {{"name", " "}}}}, admin_token),
            "invalid: A source needs a name.");
  // With an id the name is not required, so this gets as far as looking for the row and reports it
  // gone.
  EXPECT_EQ(desk.answer("catalog.save_source", Json{{"source", {{"id", 99}}}}, admin_token), kGone);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(CatalogTest, CoursesKeepTheirNameAsSent) {
  const Json course =
      call("catalog.save_course", Json{{"course", {{"name", " IELTS "}, {"price", 900000}, {"key", "x"}}}});
  // Unlike a stage or source, a course keeps the blanks around its name.
  EXPECT_EQ(course["name"], " IELTS ");
  EXPECT_EQ(course["price"], 900000);
  // Not sent above, so this is the value a new course gets by default.
  EXPECT_EQ(course["duration_months"], 6);
  EXPECT_FALSE(course.contains("key"));
  // An edit that leaves out the name is accepted; the name is demanded of a new course.
  EXPECT_EQ(call("catalog.save_course", Json{{"course", {{"id", course["id"]}, {"level", "B2"}}}})["level"], "B2");
  // Blanks are kept in a stored name, but a name of nothing else is still refused as empty.
  EXPECT_EQ(desk.answer("catalog.save_course", Json{{"course", {{"name", "   "}}}}, admin_token),
            "invalid: A course needs a name.");
  EXPECT_EQ(desk.answer("catalog.save_course", Json{{"course", {{"id", 42}}}}, admin_token), kGone);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(CatalogTest, AgentsMayReadButNotWrite) {
  // The last case sends no arguments. An admin would be told that `table` is required, so the
  // answer here shows that the role is checked before the arguments.
  const struct {
    const char* op;
    Json args;
  } writes[] = {
      {"catalog.save_stage", {{"stage", {{"name", "X"}}}}},
      {"catalog.reorder_stages", {{"ids", {lost}}}},
      {"catalog.save_source", {{"source", {{"name", "X"}}}}},
      {"catalog.save_course", {{"course", {{"name", "X"}}}}},
      {"catalog.delete", {{"table", "stages"}, {"id", contacted}}},
      {"catalog.delete", Json::object()},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(desk.answer(c.op, c.args, agent_token), kForbidden);
  }
  // The refused calls must have changed nothing, neither the stages nor the other two tables.
  EXPECT_EQ(pipeline(), (Pipeline{"new:1:open", "contacted:2:open", "enrolled:3:won", "lost:4:lost"}));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sources") + desk.count("SELECT COUNT(*) FROM courses"), 0);
}

TEST_F(CatalogTest, DeleteGuardsAndTexts) {
  const std::int64_t source = call("catalog.save_source", Json{{"source", {{"name", "Telegram"}}}})["id"];
  const std::int64_t course = call("catalog.save_course", Json{{"course", {{"name", "IELTS"}}}})["id"];
  // Three leads in contacted and one in enrolled; the six made for the source and the course have
  // no stage given and so stand in "new".
  add_leads(3, Json{{"stage_id", contacted}});
  add_leads(4, Json{{"source_id", source}});
  add_leads(2, Json{{"course_id", course}});
  add_leads(1, Json{{"stage_id", enrolled}});
  // Where several reasons hold, the text shows which is tested first. "New" has six leads but is
  // refused as the starting stage, and enrolled is the sole won stage but is refused for its one
  // lead. The table name is limited to three, so a real user id is refused too.
  const struct {
    const char* name;
    Json args;
    const char* expect;
  } cases[] = {
      {"no table", {{"id", 1}}, "invalid: `table` is required."},
      {"blank table", {{"table", " "}, {"id", 1}}, "invalid: `table` is required."},
      {"no id", {{"table", "stages"}}, "invalid: `id` is required."},
      {"users", {{"table", "users"}, {"id", agent}}, "invalid: Only stages, sources and courses can be removed here."},
      {"unknown stage", {{"table", "stages"}, {"id", 99}}, kGone},
      {"the new stage", {{"table", "stages"}, {"id", fresh}}, "conflict: New leads start in this stage, so it stays."},
      {"stage with leads",
       {{"table", "stages"}, {"id", contacted}},
       "conflict: 3 leads are in this stage. Move them first."},
      {"only won stage with a lead: the count first",
       {{"table", "stages"}, {"id", enrolled}},
       "conflict: 1 leads are in this stage. Move them first."},
      {"only lost stage", {{"table", "stages"}, {"id", lost}}, kNeedsWonAndLost},
      {"source in use",
       {{"table", "sources"}, {"id", source}},
       "conflict: 4 leads came from this source. Switch it off instead."},
      {"course in use",
       {{"table", "courses"}, {"id", course}},
       "conflict: 2 leads asked about this course. Switch it off instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("catalog.delete", c.args, admin_token), c.expect);
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM stages"), 4);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sources"), 1);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM courses"), 1);
  // None of the refused removals may announce a change.
  EXPECT_EQ(quiet_catalog_events(), 0);
}

TEST_F(CatalogTest, DeletesWhatIsFreeToGo) {
  // A second lost stage lets the first one go; the last one stays.
  const std::int64_t lost2 = call("catalog.save_stage", Json{{"stage", {{"name", "Lost 2"}, {"kind", "lost"}}}})["id"];
  // Allowed because another lost stage now exists and no lead stands in this one.
  EXPECT_EQ(desk.answer("catalog.delete", Json{{"table", "stages"}, {"id", lost}}, admin_token), "null");
  // The same call on the second lost stage is refused, since it has become the last of its kind.
  EXPECT_EQ(desk.answer("catalog.delete", Json{{"table", "stages"}, {"id", lost2}}, admin_token), kNeedsWonAndLost);
  // Blanks around the table name are trimmed before it is compared.
  EXPECT_EQ(desk.answer("catalog.delete", Json{{"table", " stages "}, {"id", contacted}}, admin_token), "null");
  // A removal does not renumber the rest: the gaps at 2 and 4 stay, and the second lost stage
  // keeps the 5 it got when it was added.
  EXPECT_EQ(pipeline(), (Pipeline{"new:1:open", "enrolled:3:won", "lost_2:5:lost"}));

  const std::int64_t source = call("catalog.save_source", Json{{"source", {{"name", "Flyers"}}}})["id"];
  const std::int64_t course = call("catalog.save_course", Json{{"course", {{"name", "Chess"}}}})["id"];
  // The stage changes above have already written events, so what follows is measured from here.
  const std::int64_t before = quiet_catalog_events();
  EXPECT_EQ(desk.answer("catalog.delete", Json{{"table", "sources"}, {"id", source}}, admin_token), "null");
  EXPECT_EQ(desk.answer("catalog.delete", Json{{"table", "courses"}, {"id", course}}, admin_token), "null");
  // Ids that name nothing are no error for sources and courses.
  EXPECT_EQ(desk.answer("catalog.delete", Json{{"table", "sources"}, {"id", 777}}, admin_token), "null");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM sources") + desk.count("SELECT COUNT(*) FROM courses"), 0);
  // Three removals, three events: the one for id 777 counts as well, although it removed no row.
  EXPECT_EQ(quiet_catalog_events(), before + 3);
}

}  // namespace
