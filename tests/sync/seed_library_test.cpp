// The default library a newly linked centre is given: what the first
// administrator's desk offers (in order, keyed, with the marker last), that it
// is offered once, that the desk's own tables get it either way, and how the
// automations are fitted to the workspace's stages.
#include <gtest/gtest.h>

#include <functional>

#include "db/clock.hpp"
#include "db/settings.hpp"
#include "seed/seed.hpp"
#include "sync/desk_service_desk.hpp"
#include "sync/library.hpp"

namespace {

using db::Json;
using test::must;

// The library is offered through seed_library or a whole sync cycle, and the tests then read the
// posts the fake desk service received, the desk's own tables and sync_outbox. SeedLibrary sets
// six stages, holds the clock at kNow so dates can be compared exactly, and marks the desk records
// as pulled, since an offer depends on knowing what the centre holds. That knowledge sits in
// desk_cache, which tests fill by hand or with pull_stored_records. The last two tests need no
// desk and check the stage mapping and the numbering by themselves.
constexpr const char* kNow = "2026-12-01T10:00:00Z";

struct SeedLibrary : test::DeskServiceDesk {
  SeedLibrary() {
    test::answer_lists_empty(centre);
    db::fix_clock(*db::parse_instant(kNow));
    stages({{"new", "open"},
            {"called", "open"},
            {"trial", "open"},
            {"negotiation", "open"},
            {"enrolled", "won"},
            {"lost", "lost"}});
    records_pulled();
    // Comes last, so that nothing written during set-up counts as a change waiting to be sent.
    run("DELETE FROM sync_outbox");
  }
  // The fixed clock is not part of the fixture; left in place it would carry over into later
  // tests.
  ~SeedLibrary() override { db::fix_clock(std::nullopt); }

  // Replaces the whole pipeline, giving positions 10, 20, 30 in the order listed. That order
  // matters, because a missing stage is replaced according to its place among the open ones. The
  // key serves as the name too.
  void stages(const std::vector<std::pair<const char*, const char*>>& keys) {
    run("DELETE FROM stages");
    std::int64_t position = 0;
    for (const auto& [key, kind] : keys) {
      position += 10;
      run("INSERT INTO stages (key, name, kind, position) VALUES (?1, ?1, ?2, ?3)",
          {std::string(key), std::string(kind), position});
    }
    run("DELETE FROM sync_outbox");
  }
  // The desk records were pulled once: the desk knows what the centre holds.
  void records_pulled() { must(db::save_setting(conn(), "sync_marks", Json{{"records", 0}})); }
  void seed_ok(std::int64_t person = 1) {
    const auto result = crm_sync::seed_library(*app, person);
    // A failed ASSERT leaves only this helper, not the test that called it, so the checks after
    // the call still run.
    ASSERT_TRUE(result.ok()) << result.error().printed();
  }
  // What a pull of desk records brings back: the records the centre now holds, in its cache.
  void pull_stored_records() {
    for (const auto& record : desk->stored())
      run("INSERT OR REPLACE INTO desk_cache (kind, key, data_json, seq, applied) VALUES (?1, ?2, ?3, ?4, 1)",
          {record.kind, record.key, record.data.dump(), record.seq});
  }
  std::vector<std::string> offered_keys(std::size_t request) {
    std::vector<std::string> keys;
    // at() throws when there was no such post, so a missing offer fails the test instead of
    // reading past the end.
    for (const Json& record : sent(record_posts().at(request))) keys.push_back(record["key"]);
    return keys;
  }
  // The full library comes to 5 scripts, 15 templates and 7 automations, 27 rows in all; the
  // marker is a setting and is not among them.
  std::int64_t library_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM scripts) + (SELECT COUNT(*) FROM templates) + "
        "(SELECT COUNT(*) FROM automations)");
  }
  std::int64_t updates() { return count("SELECT COUNT(*) FROM events WHERE kind = 'lead.updated'"); }
};

// Automations are passed as a list because their numbers may have gaps: {1, 2, 5} ends in
// cv-automation-1, cv-automation-2 and cv-automation-5. Scripts and templates run from 1 without
// gaps.
std::vector<std::string> library_keys(int scripts, int templates, std::vector<int> automations) {
  std::vector<std::string> keys;
  for (int n = 1; n <= scripts; ++n) keys.push_back("cv-script-" + std::to_string(n));
  for (int n = 1; n <= templates; ++n) keys.push_back("cv-template-" + std::to_string(n));
  for (int n : automations) keys.push_back("cv-automation-" + std::to_string(n));
  return keys;
}

TEST_F(SeedLibrary, TheFirstAdministratorsCycleOffersTheLibraryOnceAndNeverAgain) {
  ASSERT_TRUE(crm_sync::run_sync_cycle(*app).ok());
  ASSERT_EQ(record_posts().size(), 1u);
  EXPECT_EQ(record_posts()[0].bearer(), "key-1");  // on behalf of the administrator
  std::vector<std::string> expected = library_keys(5, 15, {1, 2, 3, 4, 5, 6, 7});
  expected.push_back("library_seeded");
  EXPECT_EQ(offered_keys(0), expected);
  const Json records = sent(record_posts()[0]);
  // The 27 library records and the marker, which therefore sits at index 27.
  ASSERT_EQ(records.size(), 28u);
  EXPECT_EQ(records[27], (Json{{"kind", "setting"},
                               {"key", "library_seeded"},
                               {"data", {{"at", kNow}, {"by", "staff:1"}}},
                               {"deleted", false}}));
  for (const Json& record : records) EXPECT_FALSE(record["deleted"].get<bool>());

  pull_stored_records();  // the marker comes back with the next pull
  ASSERT_TRUE(crm_sync::run_sync_cycle(*app).ok());
  seed_ok();
  // The log was not cleared, so one post in total means that neither the second cycle nor the
  // direct call offered anything.
  EXPECT_EQ(record_posts().size(), 1u);
}

TEST_F(SeedLibrary, RecordsCarryTheSamplesPlaybookKeyedForTheCentre) {
  seed_ok();
  const Json records = sent(record_posts().at(0));
  // Scripts take indexes 0 to 4, templates 5 to 19, automations 20 to 26, and the marker 27.
  // Template 2 is therefore at 5 + 1, and automation n at 19 + n.
  const Json& first_script = records[0];
  EXPECT_EQ(first_script["kind"], "script");
  EXPECT_EQ(first_script["data"]["name"], "First call to a new enquiry");
  EXPECT_EQ(first_script["data"]["objections"].size(), 6u);
  EXPECT_EQ(first_script["data"]["updated_at"], kNow);
  const Json& sms_template = records[5 + 1];  // template 2 goes by SMS
  EXPECT_EQ(sms_template["data"]["channel"], "sms");
  EXPECT_TRUE(sms_template["data"]["subject"].is_null());
  EXPECT_EQ(sms_template["data"]["usage_count"], 0);
  const Json& welcome = records[20]["data"];
  // Messages name their template by its library key. A row id would mean something only on the
  // desk that made the offer.
  EXPECT_EQ(welcome["actions"], Json::parse(R"([
    {"type":"assign_owner","strategy":"round_robin"},
    {"type":"send_message","channel":"app","template_key":"cv-template-1","delay_minutes":0},
    {"type":"send_message","channel":"sms","template_key":"cv-template-2","delay_minutes":1},
    {"type":"create_task","title":"Call the new lead","kind":"call","due_in_hours":0}])"));
  for (int n = 20; n < 27; ++n) {
    SCOPED_TRACE(n);
    const Json& data = records[n]["data"];
    // Automations are offered switched off, so taking over the library does not by itself set any
    // of them running.
    EXPECT_EQ(data["enabled"], false);
    EXPECT_EQ(data["runs_count"], 0);
    EXPECT_TRUE(data["last_run_at"].is_null());
    EXPECT_EQ(data["created_at"], kNow);
    // Searches the whole record as text, so a row id left at any depth is found.
    EXPECT_EQ(data.dump().find("template_id"), std::string::npos);
  }
  // Index 25 is automation 6. This workspace has a stage "enrolled", so the key goes out
  // unchanged.
  EXPECT_EQ(records[25]["data"]["trigger"], (Json{{"type", "stage_changed"}, {"stage_key", "enrolled"}}));
}

TEST_F(SeedLibrary, AnAgentsCycleSeedsNothing) {
  agent(2, "Aziza Rahimova", "staff:12", "key-2");
  // The cycle acts for the last user who made a request. With an agent there, the library is
  // neither offered nor put into the desk's own tables.
  db::set_last_user_id(2);
  ASSERT_TRUE(crm_sync::run_sync_cycle(*app).ok());
  EXPECT_TRUE(record_posts().empty());
  EXPECT_EQ(library_rows(), 0);

  db::set_last_user_id(1);  // the first cycle after an administrator's request seeds
  ASSERT_TRUE(crm_sync::run_sync_cycle(*app).ok());
  EXPECT_EQ(record_posts().size(), 1u);
}

TEST_F(SeedLibrary, TheDesksOwnTablesGetTheLibraryEvenWhenTheCentreRefusesIt) {
  // With the marker refused the centre never records that the library was given. That is why the
  // second call below offers it again, and a refusal still counts as a successful seeding.
  desk->refuse("setting", "library_seeded");
  seed_ok();
  // Each row keeps its library key as external_id, which ties it to the record it came from.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts WHERE external_id LIKE 'cv-script-%'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates WHERE external_id LIKE 'cv-template-%'"), 15);
  EXPECT_EQ(count("SELECT COUNT(*) FROM automations WHERE external_id LIKE 'cv-automation-%' AND enabled = 0"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);  // what came from the library is not a change to send
  // One event covers all 27 rows, and the repeated offer further down adds none.
  EXPECT_EQ(updates(), 1);
  // The welcome's messages name this desk's rows of their templates.
  const Json actions =
      query("SELECT actions_json FROM automations WHERE external_id = 'cv-automation-1'")[0]["actions"];
  const Json template_2 = query("SELECT id FROM templates WHERE external_id = 'cv-template-2'")[0]["id"];
  // Action 2 is the SMS message that was offered with the key cv-template-2. In the desk's table
  // the id of the matching row takes the key's place.
  EXPECT_EQ(actions[2]["template_id"], template_2);
  EXPECT_FALSE(actions[2].contains("template_key"));

  seed_ok();  // offered again, nothing applied twice
  EXPECT_EQ(record_posts().size(), 2u);
  EXPECT_EQ(library_rows(), 27);
  EXPECT_EQ(updates(), 1);
}

TEST_F(SeedLibrary, WhatTheCentreHoldsOrWhenItIsUnknown) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t offers;
    std::size_t records;  // in the offer
    std::int64_t rows;    // in the desk's own tables afterwards
  };
  // A script held by the centre drops out of the offer, 28 - 1 = 27, while one cached as deleted
  // counts as not held. The desk's tables get all 27 rows in both cases. When the marker is there,
  // or the centre's records are unknown, nothing is offered or stored.
  const Case cases[] = {
      {"the first script is at the centre already",
       [&] { run("INSERT INTO desk_cache (kind, key, data_json) VALUES ('script', 'cv-script-1', '{}')"); }, 1, 27, 27},
      {"a deleted record is offered again",
       [&] { run("INSERT INTO desk_cache (kind, key, deleted) VALUES ('script', 'cv-script-1', 1)"); }, 1, 28, 27},
      {"the centre holds the marker",
       [&] { run("INSERT INTO desk_cache (kind, key) VALUES ('setting', 'library_seeded')"); }, 0, 0, 0},
      {"desk records never pulled", [&] { run("DELETE FROM settings WHERE key = 'sync_marks'"); }, 0, 0, 0},
      {"the centre has no desk service",
       [&] {
         // The pull mark is removed here too, to show that it is not needed when there is no desk
         // service: there is nothing to learn from the centre, so the desk gets the library
         // without an offer.
         run("DELETE FROM settings WHERE key = 'sync_marks'");
         crm_sync::sync_status().lock()->desk = false;
       },
       0, 0, 27},
  };
  // All cases share one fixture, so each starts by emptying the tables, the outbox, the status and
  // the request log and restoring the pull mark. The case's own arrangement comes after that, or
  // the reset would undo it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"scripts", "templates", "automations", "desk_cache"})
      run(std::string("DELETE FROM ") + table);
    records_pulled();
    run("DELETE FROM sync_outbox");
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    centre.clear_requests();
    c.arrange();
    seed_ok();
    ASSERT_EQ(record_posts().size(), c.offers);
    // Without an offer there is no post whose records could be counted.
    if (c.offers) {
      EXPECT_EQ(sent(record_posts()[0]).size(), c.records);
    }
    EXPECT_EQ(library_rows(), c.rows);
  }
}

TEST_F(SeedLibrary, AnUnreachableCentreAppliesNothingThisTime) {
  centre.stop();
  const auto result = crm_sync::seed_library(*app, 1);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_offline());
  // Unlike a refusal, silence leaves the desk's tables empty, so a later attempt starts from
  // nothing.
  EXPECT_EQ(library_rows(), 0);
}

// Automations are fitted to the stages the workspace has; one that has no
// stage to react to is left out and its number is not given to another.
TEST_F(SeedLibrary, AutomationsFollowTheWorkspacesStages) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> stages;
    std::vector<int> automations;
    const char* trial_stage;  // the third automation's trigger stage
  };
  // Without won and lost stages automations 6 and 7 drop out; without open stages 3 and 4 do. With
  // new, called and met the trial automation moves to "met", the third open stage.
  const Case cases[] = {
      {"the default pipeline",
       {{"new", "open"}, {"trial", "open"}, {"negotiation", "open"}, {"enrolled", "won"}, {"lost", "lost"}},
       {1, 2, 3, 4, 5, 6, 7},
       "trial"},
      {"three open stages, no won or lost",
       {{"new", "open"}, {"called", "open"}, {"met", "open"}},
       {1, 2, 3, 4, 5},
       "met"},
      {"no open stage", {{"paid", "won"}, {"gone", "lost"}}, {1, 2, 5, 6, 7}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stages(c.stages);
    // A desk new to the centre each time: the offer pulls the records back, marker included.
    run("DELETE FROM automations");
    // Clears a marker left by the case before, which would stop this offer.
    run("DELETE FROM desk_cache");
    records_pulled();
    centre.clear_requests();
    seed_ok();
    std::vector<std::string> expected = library_keys(5, 15, c.automations);
    expected.push_back("library_seeded");
    EXPECT_EQ(offered_keys(0), expected);
    // Index 22 is the third automation only while 1 and 2 are present, as they are in each case. A
    // null stage means that it was left out.
    if (c.trial_stage) {
      const Json records = sent(record_posts()[0]);
      EXPECT_EQ(records[22]["data"]["trigger"]["stage_key"], c.trial_stage);
    }
  }
}

TEST(LibraryStageKey, KeepsKnownKeysAndMapsTheRest) {
  // The parts are all the keys, the open ones in order, the won stage and the lost stage. "called"
  // exists and is kept; "trial" does not and goes to the third open stage, "met", and
  // "negotiation" to the fourth, "offer". "elsewhere" is neither a stage nor a key with a
  // substitute, so it gives nothing.
  const crm_sync::LibraryStages five_open{{"new", "called", "met", "offer", "visit", "paid", "gone"},
                                          {"new", "called", "met", "offer", "visit"},
                                          "paid",
                                          "gone"};
  // With a single open stage "trial" and "negotiation" both land on it, while "lost" and
  // "enrolled" have nowhere to go.
  const crm_sync::LibraryStages one_open{{"new"}, {"new"}, std::nullopt, std::nullopt};
  // A won stage does not stand in for an open one: "trial" finds nothing, though "enrolled" still
  // becomes "paid".
  const crm_sync::LibraryStages none_open{{"paid"}, {}, "paid", std::nullopt};
  struct Case {
    const crm_sync::LibraryStages* stages;
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {&five_open, "called", "called"},     {&five_open, "trial", "met"},
      {&five_open, "negotiation", "offer"}, {&five_open, "enrolled", "paid"},
      {&five_open, "lost", "gone"},         {&five_open, "elsewhere", std::nullopt},
      {&one_open, "trial", "new"},          {&one_open, "negotiation", "new"},
      {&one_open, "lost", std::nullopt},    {&one_open, "enrolled", std::nullopt},
      {&none_open, "trial", std::nullopt},  {&none_open, "enrolled", "paid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(crm_sync::library_stage_key(*c.stages, c.key), c.expected);
  }
}

TEST(SeedPlaybook, WithoutScriptsTheNumbersStay) {
  // The callback plays the workspace: it keeps every stage key but "trial". An empty answer makes
  // the playbook leave out the automation that needs that stage.
  const auto records = seed::seed_playbook(false, [](std::string_view key) -> std::optional<std::string> {
    if (key == "trial") return std::nullopt;
    return std::string(key);
  });
  // 15 templates and 6 of the 7 automations. The count is asserted first because the indexes below
  // rely on it.
  ASSERT_EQ(records.size(), 21u);
  EXPECT_EQ(records[0].key, "cv-template-1");
  EXPECT_EQ(records[15].key, "cv-automation-1");
  EXPECT_EQ(records[16].key, "cv-automation-2");
  // Index 17 holds number 4, not 3: the gap stays, so a key names the same automation in every
  // workspace.
  EXPECT_EQ(records[17].key, "cv-automation-4");  // the trial lesson automation has no stage here
}

}  // namespace
