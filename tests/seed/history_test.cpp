// Writing one sample lead's history: what each step leaves in the workspace,
// who it is written under, and the lead row with its stage, contact and score.
#include "db/clock.hpp"
#include "db/connection.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;
using seed::Moment;
using Kind = seed::SampleStep::Kind;

// Builds sample leads step by step, writes them with seed::seed_lead_history into a fresh
// workspace and checks the stored rows through SQL. The free helpers make single steps. The
// fixture's lead() spaces them in time and passes the traits to test::make_lead, write() stores
// the result, and rows(), one() and count() read it back. The connection and the context made for
// kNow are shared by all writes within a test, so tests that write several leads pass a new id
// each time.
constexpr Moment kNow = 1796730780;  // 2026-12-08T11:53:00Z, a Tuesday
constexpr Moment kHour = 3600;
constexpr Moment kDay = 86400;
constexpr int kWalkIn = 4;
constexpr int kInstagram = 0;

seed::SampleStep step(Kind kind) {
  seed::SampleStep s;
  s.kind = kind;
  return s;
}

// The step's time is the end of the call: with a duration of 300 the stored started_at lies 300
// seconds before it.
seed::SampleStep answered(std::string outcome, std::optional<std::string> next_stage, std::int64_t duration = 120) {
  seed::SampleStep s = step(Kind::call);
  s.outcome = std::move(outcome);
  s.next_stage = std::move(next_stage);
  // Filled by position, so the values must stay in the member order of CallTranscript; the
  // duration comes last.
  s.call = seed::CallTranscript{
      {"greet"}, Json::array({{{"at", 0}, {"who", "agent"}, {"text", "Hello"}}}), "Noted.", 5, duration};
  return s;
}

// The text may hold placeholders, which are filled when the step is written: "Thank you,
// {{manager}}!" is stored as "Thank you, Shahlo!".
seed::SampleStep message(Kind kind, std::string text, bool seen = true) {
  seed::SampleStep s = step(kind);
  s.text = std::move(text);
  s.seen = seen;
  return s;
}

// Template ids count from 1 while SAMPLE_TEMPLATES counts from 0, so id 4 is checked against
// SAMPLE_TEMPLATES[3].
seed::SampleStep templated(std::int64_t template_id, std::optional<std::int64_t> automation, std::string channel) {
  seed::SampleStep s = step(Kind::template_message);
  s.template_id = template_id;
  s.automation = automation;
  s.channel = std::move(channel);
  return s;
}

// Takes the stage's key, such as "lost", not its number; the display name in the timeline is found
// from it.
seed::SampleStep moved(std::string key) {
  seed::SampleStep s = step(Kind::stage_change);
  s.stage_key = std::move(key);
  return s;
}

// Members initialise in the order written, and ctx is made from *conn, so conn must stay above it.
struct SampleHistory : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, kNow);

  // A lead whose steps lie an hour apart, the last one `last_ago` seconds before now.
  seed::SampleLead lead(test::LeadTraits traits, std::vector<seed::SampleStep> steps, Moment last_ago = kHour) {
    // LeadTraits starts with one time of 0; left in place, it would push every step's time one
    // position along.
    traits.times.clear();
    // With three steps and last_ago of one hour, i = 0 gives three hours before kNow and i = 2
    // gives one hour. Since i stays below steps.size(), the unsigned subtraction cannot wrap.
    for (std::size_t i = 0; i < steps.size(); ++i)
      traits.times.push_back(kNow - last_ago - static_cast<Moment>(steps.size() - 1 - i) * kHour);
    seed::SampleLead made = test::make_lead(traits);
    // Moved only here, because the loop above still needs the size of steps.
    made.steps = std::move(steps);
    return made;
  }
  void write(const seed::SampleLead& made, std::int64_t id = 1) { test::must(seed::seed_lead_history(ctx, id, made)); }
  Json rows(std::string_view sql) { return test::must(db::query_json(*conn, sql)); }
  Json one(std::string_view sql) { return test::must(db::query_one(*conn, sql)); }
  std::int64_t count(std::string_view sql) { return test::must(db::query_i64(*conn, sql)); }
};

TEST_F(SampleHistory, AnUnownedOnlineEnquiryHasNobodyOnItsTimelineOrRun) {
  test::LeadTraits traits;
  traits.owner = std::nullopt;
  traits.group = 0;
  traits.source = kInstagram;
  write(lead(traits, {step(Kind::enquiry), step(Kind::welcome_run)}));
  // The filter leaves SMS entries out of the exact comparison. "1 step done" counts only the steps
  // with status done, one of the four checked below.
  EXPECT_EQ(rows("SELECT kind, user_id, title, body FROM activities WHERE kind <> 'sms' ORDER BY id"),
            Json::parse(R"([{"kind":"created","user_id":null,"title":"Lead created","body":"From Instagram"},
                            {"kind":"automation","user_id":null,"title":"Automation: Welcome a new lead",
                             "body":"1 step done"}])"));
  // A column ending in _json comes back parsed and without that suffix, so steps_json is read as
  // run["steps"].
  const Json run = one("SELECT steps_json FROM automation_runs");
  std::vector<std::pair<std::string, std::string>> steps;
  // Pairs are collected in stored order, so the comparison fixes the sequence of the steps as well
  // as their status.
  for (const Json& s : run["steps"]) steps.emplace_back(s["label"].get<std::string>(), s["status"].get<std::string>());
  EXPECT_EQ(steps,
            (std::vector<std::pair<std::string, std::string>>{{"Assign an owner: nobody free yet", "skipped"},
                                                              {"Send to the Corvantis app: Welcome", "skipped"},
                                                              {"Send an SMS: Welcome SMS", "done"},
                                                              {"Create a follow-up: Call the new lead", "skipped"}}));
  // Group 0 is stored as stage 1. The contact time stays null although the welcome SMS was done,
  // so that message does not count as contact.
  EXPECT_EQ(one("SELECT owner_id, stage_id, last_contact_at FROM leads WHERE id = 1"),
            Json::parse(R"({"owner_id":null,"stage_id":1,"last_contact_at":null})"));
}

TEST_F(SampleHistory, AnOnlineEnquiryIsAssignedByTheAutomationAndAnOfflineOneIsTheOwners) {
  // Both leads keep the default owner 0, which is stored as user 2. Only the source differs: the
  // online lead is created by nobody and gets one owner entry, the walk-in is created by user 2
  // and gets none.
  const struct {
    const char* name;
    int source;
    Json created_by;
    std::int64_t assigned;
  } cases[] = {{"instagram", kInstagram, nullptr, 1}, {"walk-in", kWalkIn, 2, 0}};
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LeadTraits traits;
    traits.source = c.source;
    write(lead(traits, {step(Kind::enquiry)}), ++id);
    const std::string where = " WHERE lead_id = " + std::to_string(id);
    EXPECT_EQ(one("SELECT user_id FROM activities" + where + " AND kind = 'created'")["user_id"], c.created_by);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activities" + where + " AND kind = 'owner'"), c.assigned);
  }
  // Only the Instagram lead has an owner entry, so no lead filter is needed. The enquiry is at
  // 10:53:00, one hour before kNow, and the assignment follows one second later.
  EXPECT_EQ(one("SELECT user_id, title, body, meta_json, created_at FROM activities WHERE kind = 'owner'"),
            Json::parse(R"({"user_id":null,"title":"Assigned to Shahlo Nurmatova",
                            "body":"By the automation Welcome a new lead","meta":{"to":2},
                            "created_at":"2026-12-08T10:53:01Z"})"));
}

TEST_F(SampleHistory, AnEnquiryLessThanAMinuteOldHasNoWelcomeSmsYet) {
  test::LeadTraits traits;
  traits.source = kInstagram;
  // The 30 applies to the last step: the welcome run lies 30 seconds before kNow and the enquiry
  // an hour before that.
  write(lead(traits, {step(Kind::enquiry), step(Kind::welcome_run)}, 30));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  const Json run = one("SELECT steps_json FROM automation_runs");
  // Index 2 is the SMS step in the run's fixed order; the label is checked first so that the
  // status is known to belong to it.
  EXPECT_EQ(run["steps"][2]["label"], "Send an SMS: Welcome SMS");
  EXPECT_EQ(run["steps"][2]["status"], "skipped");
}

TEST_F(SampleHistory, AFamilyWithoutTheAppOrSmsGetsNothingButHearsBackOnTheLastChannel) {
  test::LeadTraits traits;
  // The app is off by default, so with SMS refused the email address is the one channel left for
  // sending.
  traits.sms = false;
  traits.email = "dilfuza.karimov7@gmail.com";
  // The SMS template and the manager's text leave no message. The first reply still arrives by
  // SMS, and once the email template has gone out the second reply arrives by email.
  write(lead(traits, {step(Kind::enquiry), templated(9, 2, "sms"), message(Kind::manager_text, "Hi {{name}}"),
                      message(Kind::family_message, "Hello?"), templated(4, 3, "email"),
                      message(Kind::family_message, "Thank you, {{manager}}!")}));
  // The expected email body is rendered from the same template and lead data; dump() quotes and
  // escapes it so that it can be joined into the JSON text.
  EXPECT_EQ(rows("SELECT channel, direction, body FROM messages ORDER BY id"),
            Json::parse(R"([{"channel":"sms","direction":"in","body":"Hello?"},
                            {"channel":"email","direction":"out","body":)" +
                        Json(seed::render_template(seed::SAMPLE_TEMPLATES[3].body,
                                                   seed::lead_template_vars(test::make_lead(traits))))
                            .dump() +
                        R"(},{"channel":"email","direction":"in","body":"Thank you, Shahlo!"}])"));
  // A send that is skipped does not end the run: the step after it is still done.
  const Json run = one("SELECT steps_json FROM automation_runs WHERE automation_id = 2");
  EXPECT_EQ(run["steps"][0]["status"], "skipped");
  EXPECT_EQ(run["steps"][1]["status"], "done");
}

TEST_F(SampleHistory, OnlyLaterCallsCanCloseACallBackAndTheEnrolmentMovesASecondLater) {
  test::LeadTraits traits;
  traits.group = seed::STAGE_ENROLLED;
  // Kept in a variable because the checks below need its step times, which lie three, two and one
  // hours before kNow.
  seed::SampleLead made =
      lead(traits, {step(Kind::enquiry), answered("interested", "contacted"), answered("enrolled", "enrolled", 300)});
  write(made);
  const Json calls =
      rows("SELECT outcome, script_id, started_at, ended_at, duration_sec, notes FROM calls ORDER BY id");
  // Stops the test here if a call is missing, since the lines below index calls[1].
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1]["started_at"], db::format_instant(made.step_times[2] - 300));
  EXPECT_EQ(calls[1]["ended_at"], db::format_instant(made.step_times[2]));
  EXPECT_EQ(calls[1]["script_id"], 1);

  // The first call never closes a call-back, whatever is drawn.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title LIKE 'Call back%' AND done_at = '" +
                  db::format_instant(made.step_times[1]) + "'"),
            0);
  // Instants are stored as ISO text, so comparing them as strings gives time order. Other entries
  // may lie between the call and the stage move, so only the first and last are checked.
  const Json tail = rows("SELECT kind, title, created_at FROM activities WHERE created_at >= '" +
                         db::format_instant(made.step_times[2]) + "' ORDER BY id");
  ASSERT_GE(tail.size(), 2U);
  EXPECT_EQ(tail[0]["title"], "Call: enrolled");
  EXPECT_EQ(tail.back()["title"], "Moved to Enrolled");
  EXPECT_EQ(tail.back()["created_at"], db::format_instant(made.step_times[2] + 1));
  // Which tasks exist depends on the draws, so the loop checks whichever are there: each must be
  // one of the two titles and be closed when the second call ends.
  for (const Json& task : rows("SELECT title, kind, priority, done_at FROM tasks")) {
    EXPECT_TRUE(task["title"] == "Call back Dilfuza" || task["title"] == "First payment: Dilfuza") << task;
    EXPECT_EQ(task["done_at"], db::format_instant(made.step_times[2]));
  }
  // The lead row takes the call's end as its stage time, without the extra second that puts the
  // timeline entry after the call.
  EXPECT_EQ(one("SELECT stage_id, stage_changed_at, score, temperature FROM leads"),
            Json::parse(R"({"stage_id":6,"stage_changed_at":")" + db::format_instant(made.step_times[2]) +
                        R"(","score":100,"temperature":"hot"})"));
}

TEST_F(SampleHistory, StageMovesNameBothEndsAndOnlyALostLeadKeepsItsReason) {
  const struct {
    const char* name;
    std::vector<std::string> moves;
    std::optional<std::string> reason;
    const char* last_body;
    Json stored_reason;
  } cases[] = {
      {"lost without a reason", {"lost"}, std::nullopt, "", nullptr},
      {"lost for a reason", {"lost"}, "Too expensive", "Too expensive", "Too expensive"},
      {"lost and back", {"lost", "contacted"}, "Too expensive", "", nullptr},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LeadTraits traits;
    // The group is lost in all three cases, so the empty reason of the lead that came back follows
    // from its moves, not from its group.
    traits.group = seed::STAGE_LOST;
    std::vector<seed::SampleStep> steps = {step(Kind::enquiry)};
    for (const std::string& key : c.moves) steps.push_back(moved(key));
    seed::SampleLead made = lead(traits, steps);
    made.lost_reason = c.reason;
    write(made, ++id);
    const std::string of_lead = " WHERE lead_id = " + std::to_string(id) + " AND kind = 'stage' ORDER BY id";
    const Json moves = rows("SELECT body, meta_json FROM activities" + of_lead);
    // The first move starts from "new" whatever the lead's group is, because the history begins at
    // the enquiry.
    EXPECT_EQ(moves[0]["meta"], Json::parse(R"({"from":"new","from_name":"New","to":"lost","to_name":"Lost"})"));
    EXPECT_EQ(moves.back()["body"], c.last_body);
    EXPECT_EQ(one("SELECT lost_reason FROM leads WHERE id = " + std::to_string(id))["lost_reason"], c.stored_reason);
  }
}

TEST_F(SampleHistory, ScoresFollowStageAppWaitingMessageAndQuietDays) {
  const struct {
    const char* name;
    int group;
    bool app;
    bool pending;
    std::optional<Moment> contact_ago;  // none: never contacted
    // Where the name gives a sum, the range is that sum plus or minus 4 for noise: 52 - 24 = 28
    // gives 24 to 32. Each quiet day costs 3, and the odd hour in the third case adds no day.
    std::int64_t low, high;
    const char* temperature;
  } cases[] = {
      {"new, never reached: 58 + 6", 0, false, false, std::nullopt, 60, 68, "warm"},
      {"contacted 8 days ago: 52 - 24", 1, false, false, 8 * kDay, 24, 32, "cold"},
      {"qualified 2 days ago: 64 - 6", 2, false, false, 2 * kDay + kHour, 54, 62, "warm"},
      {"negotiation, app, waiting, today: held at 97", 4, true, true, kHour, 94, 97, "hot"},
      {"lost", seed::STAGE_LOST, true, false, kHour, 4, 13, "cold"},
  };
  // Twenty leads of each kind see twenty different noise draws.
  std::int64_t id = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::LeadTraits traits;
      traits.group = c.group;
      traits.app = c.app;
      traits.pending = c.pending ? std::optional<std::string>("Is the place still free?") : std::nullopt;
      std::vector<seed::SampleStep> steps = {step(Kind::enquiry)};
      // The visit is what counts as contact. Without it the enquiry stands alone, an hour old, and
      // the lead counts as never reached.
      if (c.contact_ago) steps.push_back(step(Kind::visit));
      write(lead(traits, steps, c.contact_ago.value_or(kHour)), ++id);
      const Json row = one("SELECT score, temperature FROM leads WHERE id = " + std::to_string(id));
      EXPECT_GE(row["score"].get<std::int64_t>(), c.low) << row;
      EXPECT_LE(row["score"].get<std::int64_t>(), c.high) << row;
      EXPECT_EQ(row["temperature"], c.temperature) << row;
    }
  }
}

TEST_F(SampleHistory, AFailedWriteStopsTheHistoryWithItsError) {
  // A TEMP trigger belongs to this connection, which the context also writes through, so it makes
  // the missed call's insert fail with a known message.
  test::must(db::execute_batch(
      *conn, "CREATE TEMP TRIGGER no_calls BEFORE INSERT ON calls BEGIN SELECT RAISE(ABORT, 'closed'); END"));
  test::LeadTraits traits;
  seed::SampleStep missed = step(Kind::missed_call);
  missed.outcome = "busy";
  const std::string failed =
      test::error_of(seed::seed_lead_history(ctx, 1, lead(traits, {step(Kind::enquiry), missed})));
  EXPECT_TRUE(failed.starts_with("error: closed")) << failed;
  // The enquiry comes before the failing call, yet no lead row may be left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
}

}  // namespace
