// Touches and stage moves of the centre taken into a lead's timeline: the
// channel table, the trailer line of machine data, the app prefix, and the
// pairing with the entries this desk wrote itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/clock.hpp"
#include "db/events.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/pull.hpp"

namespace {

using db::Json;

// The clock stands at this moment in each test, so a touch whose own time can't be read gets a
// time the test can name. It lies two hours after the usual time of a touch, so the two can't be
// confused.
constexpr std::string_view kNow = "2026-12-10T12:00:00Z";

// Builds a touch in the shape the centre sends. The channel is Json rather than text so that a
// case can pass null. The time stays at 10:00:00Z, the moment from which the pairing tests count
// their seconds; tests that need another time, id or outcome overwrite the field afterwards.
Json touch(std::int64_t id, Json channel, const std::string& summary, const std::string& direction = "outbound") {
  return {{"id", id},
          {"channel", std::move(channel)},
          {"direction", direction},
          {"summary", summary},
          {"occurred_at", "2026-12-10T10:00:00Z"},
          {"actor", {{"kind", "staff"}, {"id", 9}, {"display_name", "Aziza"}}}};
}

// Holds one lead, one user and one call in a workspace of its own. GoogleTest builds a new fixture
// object for each test, so rows and touch ids don't carry over from one test to the next, though
// they do from case to case within a test's loop.
struct TimelineFixture : ::testing::Test {
  void SetUp() override {
    db::fix_clock(db::parse_instant(kNow));
    run(R"sql(INSERT INTO leads (id, full_name, stage_id, external_id, created_at, updated_at, stage_changed_at)
              VALUES (1, 'Lola', 1, '100', 'x', 'x', 'x'))sql");
    run(R"sql(INSERT INTO users (id, username, password_hash, full_name, created_at) VALUES (1, 'me', '', 'Me', 'x'))sql");
    // The call's local id is 4 and the centre knows it as call-key-4. The trailer cases send the
    // key and expect the local id back in the entry's meta.
    run(R"sql(INSERT INTO calls (id, lead_id, user_id, started_at, external_id)
              VALUES (4, 1, 1, '2026-12-10T09:55:00Z', 'call-key-4'))sql");
  }
  // The fixed time is set through a free function and not held by the fixture, so it has to be
  // released here or it would outlast the test.
  void TearDown() override { db::fix_clock(std::nullopt); }

  void run(std::string_view sql, db::Params params = {}) { test::must(db::execute_sql(*conn, sql, params)); }
  Json rows(std::string_view sql, db::Params params = {}) { return test::must(db::query_json(*conn, sql, params)); }
  // Applies a touch to lead 1 directly, without a pull or a server. An empty optional means that
  // the touch was skipped, which is not an error; a database error goes to must instead.
  std::optional<crm_sync::PulledEntryTime> apply(const Json& record) {
    return test::must(crm_sync::apply_touch(*conn, 1, record));
  }
  // Newest here means highest id, the row inserted last, whatever its created_at says. The
  // meta_json column comes back already parsed, under the name meta. With no rows at all, at(0)
  // throws.
  Json last_activity() {
    return rows(
               "SELECT kind, title, body, direction, meta_json, created_at, external_id FROM activities "
               "ORDER BY id DESC LIMIT 1")
        .at(0);
  }
  // Writes an entry as the desk itself does, without an external id, which is what leaves it open
  // to pairing. The title Local marks it, so that a test can tell the desk's text from the
  // centre's. Null meta becomes an empty object.
  std::int64_t local(std::string_view kind, const std::string& body, const std::string& created_at,
                     Json meta = nullptr) {
    return test::must(
        db::log_activity(*conn, 1, 1, kind, "out", "Local", body, meta.is_null() ? Json::object() : meta, created_at));
  }
  // An entry that was not paired has SQL NULL here, which arrives as JSON null and so equals
  // Json().
  Json external_of(std::int64_t id) {
    return rows("SELECT external_id FROM activities WHERE id = ?1", {id}).at(0).at("external_id");
  }

  std::unique_ptr<db::Connection> conn = test::fresh_workspace();
};

using TouchApply = TimelineFixture;

// Channel and direction are matched exactly: SMS in capitals falls through to a note, and Inbound
// or in counts as outbound. For app_message the prefix decides: with it the touch is an app
// message, without it a note. The prefix is cut from an sms body too, and the spaces around the
// text go.
TEST_F(TouchApply, ChannelGivesKindTitleAndBody) {
  struct Case {
    Json channel;
    const char* direction;
    Json outcome;
    const char* summary;
    const char* kind;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {"sms", "inbound", nullptr, "Thanks!", "sms", "SMS received", "Thanks!"},
      {"sms", "outbound", nullptr, "Corvantis app: See you", "sms", "SMS sent", "See you"},
      {"phone", "outbound", "no_answer", "Rang", "call", "Call: no answer", "Rang"},
      {"phone", "inbound", nullptr, "Rang back", "call", "Call", "Rang back"},
      {"email", "inbound", nullptr, "Mail", "email", "E-mail received", "Mail"},
      {"email", "Inbound", nullptr, "Mail", "email", "E-mail sent", "Mail"},
      {"whatsapp", "inbound", nullptr, "Hi", "app", "Reply in the Corvantis app", "Hi"},
      {"whatsapp", "in", nullptr, "Hi", "app", "Message to the Corvantis app", "Hi"},
      {"in_person", "inbound", nullptr, "Came by", "visit", "Visit", "Came by"},
      {"app_message", "outbound", nullptr, "Corvantis app:  Trial on Monday ", "app", "Message to the Corvantis app",
       "Trial on Monday"},
      {"app_message", "inbound", nullptr, "Corvantis app: Yes", "app", "Reply in the Corvantis app", "Yes"},
      {"app_message", "outbound", nullptr, "  Talked at the gate ", "note", "Note", "Talked at the gate"},
      {"SMS", "outbound", nullptr, "Case matters", "note", "Note", "Case matters"},
      {nullptr, "outbound", nullptr, "No channel at all", "note", "Note", "No channel at all"},
  };
  // Each case needs an id of its own, since a touch id already applied is not written again. The
  // two phone cases also show that an entry already bearing a touch's id is not paired again: they
  // share a time and a kind, yet the second gets its own row.
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.summary) + " / " + c.channel.dump());
    Json record = touch(id++, c.channel, c.summary, c.direction);
    record["outcome"] = c.outcome;
    ASSERT_TRUE(apply(record).has_value());
    const Json row = last_activity();
    EXPECT_EQ(row.at("kind"), c.kind);
    EXPECT_EQ(row.at("title"), c.title);
    EXPECT_EQ(row.at("body"), c.body);
    EXPECT_EQ(row.at("direction"), std::string(c.direction) == "inbound" ? "in" : "out");
    // The outcome key is there even when the centre gave none, with null as its value.
    EXPECT_EQ(row.at("meta"), Json({{"outcome", c.outcome}}));
    EXPECT_EQ(row.at("external_id"), "touch:" + std::to_string(id - 1));
  }
}

// A last line that starts with the cv key and parses is cut from the body. Its call must be text
// to give call_id and duration_sec: an unknown key gives a null call_id, while a number gives
// neither field, though the line is still cut. The value of d is copied as it came, so "2m" stays
// text. Of two such lines the last is read and the first stays in the body.
TEST_F(TouchApply, TrailerLineIsReadOnlyWhenItIsTheLastParsableCvLine) {
  struct Case {
    const char* name;
    std::string summary;
    const char* body;
    Json meta;
  };
  const std::string sentence = "Talked about the trial";
  const Case cases[] = {
      {"trailer with a known call",
       sentence + "\n{\"cv\":1,\"ai\":80,\"call\":\"call-key-4\",\"d\":125}",
       "Talked about the trial",
       {{"outcome", nullptr}, {"call_id", 4}, {"duration_sec", 125}}},
      {"trailer with an unknown call",
       sentence + "\n{\"cv\":1,\"call\":\"elsewhere\",\"d\":\"2m\"}",
       "Talked about the trial",
       {{"outcome", nullptr}, {"call_id", nullptr}, {"duration_sec", "2m"}}},
      {"trailer without d",
       sentence + "\n{\"cv\":1,\"call\":\"call-key-4\"}",
       "Talked about the trial",
       {{"outcome", nullptr}, {"call_id", 4}, {"duration_sec", nullptr}}},
      {"call as a number",
       sentence + "\n{\"cv\":1,\"call\":4,\"d\":3}",
       "Talked about the trial",
       {{"outcome", nullptr}}},
      {"cv not first",
       sentence + "\n{\"call\":\"call-key-4\",\"cv\":1}",
       "Talked about the trial\n{\"call\":\"call-key-4\",\"cv\":1}",
       {{"outcome", nullptr}}},
      {"not JSON",
       sentence + "\n{\"cv\":1,\"call\":",
       "Talked about the trial\n{\"cv\":1,\"call\":",
       {{"outcome", nullptr}}},
      {"text after the line",
       sentence + "\n{\"cv\":1,\"call\":\"call-key-4\"}\nthanks",
       "Talked about the trial\n{\"cv\":1,\"call\":\"call-key-4\"}\nthanks",
       {{"outcome", nullptr}}},
      {"two trailer lines",
       sentence + "\n{\"cv\":1,\"call\":\"first\"}\n{\"cv\":1,\"call\":\"call-key-4\",\"d\":7}",
       "Talked about the trial\n{\"cv\":1,\"call\":\"first\"}",
       {{"outcome", nullptr}, {"call_id", 4}, {"duration_sec", 7}}},
  };
  std::int64_t id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(apply(touch(id++, "in_person", c.summary)).has_value());
    const Json row = last_activity();
    EXPECT_EQ(row.at("body"), c.body);
    EXPECT_EQ(row.at("meta"), c.meta);
  }
}

// Times are stored in UTC to the whole second: 10:00:00+05:00 becomes 05:00:00Z, and .750 is
// dropped. A time that is missing or unreadable becomes the fixed now. An id that is not a whole
// number (12.5, "12" or null) skips the touch, because its identity is built from that id.
TEST_F(TouchApply, TimesDirectionsAndIdentities) {
  struct Case {
    Json id;
    Json occurred_at;
    Json direction;
    std::optional<std::string> time;  // none: the touch is skipped
    bool outbound;
  };
  const Case cases[] = {
      {1, "2026-12-10T10:00:00+05:00", "inbound", "2026-12-10T05:00:00Z", false},
      {2, "2026-12-10T10:00:00.750Z", "outbound", "2026-12-10T10:00:00Z", true},
      {3, "yesterday", nullptr, std::string(kNow), true},
      {4, nullptr, "Inbound", std::string(kNow), true},
      {12.5, "2026-12-10T10:00:00Z", "inbound", std::nullopt, false},
      {"12", "2026-12-10T10:00:00Z", "inbound", std::nullopt, false},
      {nullptr, "2026-12-10T10:00:00Z", "inbound", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.dump());
    Json record = touch(0, "sms", "Hello " + c.id.dump());
    record["id"] = c.id;
    record["occurred_at"] = c.occurred_at;
    record["direction"] = c.direction;
    const auto reported = apply(record);
    // Both must be present or both absent, so a touch skipped by mistake fails here, and so does
    // one taken by mistake.
    ASSERT_EQ(reported.has_value(), c.time.has_value());
    if (!reported) continue;
    EXPECT_EQ(reported->time, *c.time);
    EXPECT_EQ(reported->outbound, c.outbound);
    EXPECT_EQ(last_activity().at("created_at"), *c.time);
  }
  // Four of the seven cases have a usable id; the three skipped ones left no row.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM activities").at(0).at("n"), 4);
}

// The touch id alone decides that a touch is already there. The second record differs in channel,
// text, direction and time, yet the row stays as first written, while the caller is told the new
// time and direction. Comparing the whole table also shows that no second row was added.
TEST_F(TouchApply, AnAppliedTouchIsNeverWrittenAgainButStillReportsItsTime) {
  ASSERT_TRUE(apply(touch(7, "sms", "First text")).has_value());
  Json changed = touch(7, "phone", "Changed at the centre", "inbound");
  changed["occurred_at"] = "2026-12-10T11:00:00Z";
  const auto again = apply(changed);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->time, "2026-12-10T11:00:00Z");
  EXPECT_FALSE(again->outbound);
  EXPECT_EQ(rows("SELECT kind, body FROM activities"), Json::parse(R"([{"kind":"sms","body":"First text"}])"));
}

// The window includes its ends and compares instants, not text: 09:46 is 840 s away and pairs,
// 09:44 is 960 s away and doesn't, and 15:15+05:00 is 10:15Z, exactly 900 s. A call pairs on time
// alone, whereas an sms must also share its first 40 characters.
TEST_F(TouchApply, PairsWithTheDesksOwnEntryWithin900SecondsOn40Characters) {
  const std::string text40 = "Your trial lesson is on Monday at 10:00 ";  // 40 characters
  // The cases put their difference at or just after the 40th character, so they would test
  // something else if this text changed length.
  ASSERT_EQ(text40.size(), 40u);
  struct Case {
    const char* name;
    const char* kind;
    std::string body;
    const char* created_at;
    bool linked;
  };
  // The touch is at 10:00:00Z with the body text40 + "please come".
  const Case cases[] = {
      {"call 14 minutes before, any body", "call", "whatever", "2026-12-10T09:46:00Z", true},
      {"call 16 minutes before", "call", "whatever", "2026-12-10T09:44:00Z", false},
      {"call exactly 900 s after, other offset", "call", "x", "2026-12-10T15:15:00+05:00", true},
      {"sms sharing 40 characters", "sms", text40 + "please call", "2026-12-10T10:05:00Z", true},
      {"sms differing at the 40th", "sms", text40.substr(0, 39) + "X", "2026-12-10T10:05:00Z", false},
      {"sms with a created_at that is no time", "sms", text40 + "please come", "10 Dec 2026", false},
  };
  std::int64_t id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the table cleared, the entry written next is the one candidate, and the counts below
    // hold for this case alone.
    run("DELETE FROM activities");
    const std::int64_t own = local(c.kind, c.body, c.created_at);
    const Json record = touch(id++, std::string(c.kind) == "call" ? "phone" : "sms", text40 + "please come");
    ASSERT_TRUE(apply(record).has_value());
    const std::string external = "touch:" + std::to_string(id - 1);
    // Pairing puts the touch's id on the desk's entry and adds no row. Otherwise the desk's entry
    // keeps its null and the touch becomes a second row.
    EXPECT_EQ(external_of(own), c.linked ? Json(external) : Json());
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM activities").at(0).at("n"), c.linked ? 1 : 2);
    if (c.linked) {
      EXPECT_EQ(last_activity().at("title"), "Local");  // the desk's entry keeps its own text
    }
  }
}

// Both notes match and lie inside the window, 60 s and 600 s from the touch. The newer one is
// taken although the other is closer in time.
TEST_F(TouchApply, PairingTakesTheNewestOfTheTwentyNewestCandidates) {
  const std::int64_t older = local("note", "Met the family", "2026-12-10T10:01:00Z");
  const std::int64_t newer = local("note", "Met the family", "2026-12-10T10:10:00Z");
  ASSERT_TRUE(apply(touch(1, "other", "Met the family")).has_value());
  EXPECT_EQ(external_of(newer), "touch:1");
  EXPECT_EQ(external_of(older), Json());

  run("DELETE FROM activities");
  const std::int64_t matching = local("note", "Met the family", "2026-12-10T10:00:00Z");
  // These twenty share the kind and time of the matching note but were written after it, which
  // makes it the 21st candidate. The limit applies before bodies are compared, so the match is not
  // found and the touch gets its own row.
  for (int i = 0; i < 20; ++i) local("note", "Something else " + std::to_string(i), "2026-12-10T10:00:00Z");
  ASSERT_TRUE(apply(touch(2, "other", "Met the family")).has_value());
  EXPECT_EQ(external_of(matching), Json());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM activities WHERE external_id = 'touch:2'").at(0).at("n"), 1);
}

using StageApply = TimelineFixture;

// An entry with no from_stage is the lead's creation and takes a fixed title; the others are
// titled after the name of the stage they lead to. The actor's kind and id together form the
// external id of a user, staff:9.
TEST_F(StageApply, CreationAndMovesBecomeTimelineEntries) {
  Json creation = {{"id", 1},
                   {"created_at", "2026-12-01T09:00:00Z"},
                   {"from_stage", nullptr},
                   {"to_stage", {{"slug", "new"}, {"name", "New"}}}};
  Json move = {{"id", 2},
               {"created_at", "2026-12-02T09:00:00+05:00"},
               {"from_stage", {{"slug", "contacted"}}},
               {"to_stage", {{"slug", "qualified"}, {"name", "Qualified"}}},
               {"note", "  wants mornings "},
               {"actor", {{"kind", "staff"}, {"id", 9}}}};
  // The copy keeps the move's note, so the expected body "Too far" shows that a loss reason goes
  // before a note. The stage name 5 is not text and is read as empty, which leaves "Moved to "
  // with its trailing space.
  Json lost = move;
  lost["id"] = 3;
  lost["loss_reason"] = "Too far";
  lost["to_stage"] = {{"slug", "lost"}, {"name", 5}};
  const auto created = test::must(crm_sync::apply_stage_entry(*conn, 1, creation));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->time, "2026-12-01T09:00:00Z");
  ASSERT_TRUE(test::must(crm_sync::apply_stage_entry(*conn, 1, move)).has_value());
  ASSERT_TRUE(test::must(crm_sync::apply_stage_entry(*conn, 1, lost)).has_value());
  // An id given as text is skipped, as for touches, and the list below has no fourth entry.
  EXPECT_FALSE(test::must(crm_sync::apply_stage_entry(*conn, 1, Json{{"id", "4"}})).has_value());
  // The left join keeps the creation in the list, though its entry has no actor.
  const Json entries = rows(
      "SELECT a.kind, a.title, a.body, a.direction, a.meta_json, a.created_at, a.external_id, u.external_id AS actor "
      "FROM activities a LEFT JOIN users u ON u.id = a.user_id ORDER BY a.id");
  EXPECT_EQ(entries, Json::parse(R"([
    {"kind":"created","title":"Lead created","body":"","direction":null,"meta":{},
     "created_at":"2026-12-01T09:00:00Z","external_id":"stage:1","actor":null},
    {"kind":"stage","title":"Moved to Qualified","body":"wants mornings","direction":null,
     "meta":{"from":"contacted","to":"qualified"},"created_at":"2026-12-02T04:00:00Z","external_id":"stage:2",
     "actor":"staff:9"},
    {"kind":"stage","title":"Moved to ","body":"Too far","direction":null,"meta":{"from":"contacted","to":"lost"},
     "created_at":"2026-12-02T04:00:00Z","external_id":"stage:3","actor":"staff:9"}])"));
}

// Both of the desk's moves lie inside the window with empty bodies, so the stage in their meta has
// to decide. The move to won has the later time, yet the one to qualified is taken, and the count
// of 2 shows that no third entry was written.
TEST_F(StageApply, AMovePairsWithTheDesksOwnMoveToTheSameStage) {
  const std::int64_t other_stage = local("stage", "", "2026-12-10T10:05:00Z", {{"to", "won"}});
  const std::int64_t same_stage = local("stage", "", "2026-12-10T10:04:00Z", {{"to", "qualified"}});
  const Json move = {{"id", 8},
                     {"created_at", "2026-12-10T10:00:00Z"},
                     {"from_stage", {{"slug", "contacted"}}},
                     {"to_stage", {{"slug", "qualified"}, {"name", "Qualified"}}}};
  ASSERT_TRUE(test::must(crm_sync::apply_stage_entry(*conn, 1, move)).has_value());
  EXPECT_EQ(external_of(same_stage), "stage:8");
  EXPECT_EQ(external_of(other_stage), Json());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM activities").at(0).at("n"), 2);
}

}  // namespace
