/*
 * Checks the writers that put automation runs and messages into a sample workspace, and the
 * filling of text templates. The database tests build a Fixture, call a writer with its context
 * and read the tables back as JSON, so that the stored row and the timeline activity beside it are
 * judged together. Because the fate of a sent message is drawn from the context's random
 * generator, one test copies that generator beforehand and replays the draws to learn what should
 * be stored. The template tests need no database and compare strings and ordered lists of keys and
 * values.
 */
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;
using seed::Moment;

constexpr const char* kNow = "2026-12-08T11:53:00Z";

// conn must stay declared before ctx: members are built in that order, and ctx is made from the
// open connection.
struct Fixture {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, *db::parse_instant(kNow));
  // Results come back shaped: a column named steps_json or meta_json appears as a parsed value
  // under steps or meta, and object keys print alphabetically, so the expected texts do not follow
  // the order of the SELECT lists.
  Json rows(const char* sql) { return test::must(db::query_json(*conn, sql)); }
};

TEST(SeedAutomationRun, KeepsOnlyRunsInsideTheLookBack) {
  Fixture f;
  // The bound is inclusive. 2026-12-08T11:53:00Z less 172800 seconds is 2026-12-06T11:53:00Z: a
  // run one second earlier writes neither row and is not an error, while a run exactly on it is
  // kept.
  const Moment start = f.ctx.now - 2 * 86400;
  test::must(seed::seed_automation_run(f.ctx, 2, 7, start - 1, 2, {{"Send an SMS: We missed you", true}}));
  EXPECT_EQ(f.rows("SELECT id FROM automation_runs").size(), 0U);
  EXPECT_EQ(f.rows("SELECT id FROM activities").size(), 0U);
  test::must(seed::seed_automation_run(
      f.ctx, 2, 7, start, 2,
      {{"Send an SMS: We missed you", true}, {"Create a follow-up: Call back after a missed call", false}}));
  const Json runs = f.rows("SELECT automation_id, lead_id, status, steps_json, started_at FROM automation_runs");
  ASSERT_EQ(runs.size(), 1U);
  // A step that was not done gets a null time and the status skipped, yet the run as a whole still
  // ends as done.
  EXPECT_EQ(db::to_json_text(runs[0]),
            R"({"automation_id":2,"lead_id":7,"started_at":"2026-12-06T11:53:00Z","status":"done","steps":[)"
            R"({"at":"2026-12-06T11:53:00Z","label":"Send an SMS: We missed you","status":"done"},)"
            R"({"at":null,"label":"Create a follow-up: Call back after a missed call","status":"skipped"}]})");
  const Json activities =
      f.rows("SELECT lead_id, user_id, kind, direction, title, body, meta_json, created_at FROM activities");
  ASSERT_EQ(activities.size(), 1U);
  // The body counts done steps only, one of the two here, hence the singular form.
  EXPECT_EQ(db::to_json_text(activities[0]),
            R"({"body":"1 step done","created_at":"2026-12-06T11:53:00Z","direction":null,"kind":"automation",)"
            R"("lead_id":7,"meta":{"automation_id":2},"title":"Automation: Missed call follow-up","user_id":null})");
}

TEST(SeedAutomationRun, CountsTheStepsDoneInTheBody) {
  struct Case {
    std::int64_t automation;
    std::vector<seed::RunStepPlan> steps;
    const char* title;
    const char* body;
  };
  // The title follows the automation id, not the step labels, so "a" and "b" will do as labels.
  // The body says "step" for one and "steps" for the other counts, zero included, and an empty
  // step list is accepted.
  const Case kCases[] = {
      {4,
       {{"Send to the Corvantis app: After the trial lesson", true}},
       "Automation: After the trial lesson",
       "1 step done"},
      {3, {{"a", true}, {"b", false}, {"c", true}}, "Automation: Trial lesson booked", "2 steps done"},
      {6, {{"a", false}, {"b", false}}, "Automation: Welcome to the family", "0 steps done"},
      {5, {{"a", true}, {"b", true}, {"c", true}}, "Automation: No reply for three days", "3 steps done"},
      {1, {}, "Automation: Welcome a new lead", "0 steps done"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // A new workspace for each case keeps index 0 below pointing at that case's own row.
    Fixture f;
    test::must(seed::seed_automation_run(f.ctx, c.automation, 1, f.ctx.now - 60, 4, c.steps));
    const Json activity = f.rows("SELECT title, body FROM activities")[0];
    EXPECT_EQ(activity["title"], c.title);
    EXPECT_EQ(activity["body"], c.body);
    // The run is done even when each of its steps was skipped or it had none.
    EXPECT_EQ(f.rows("SELECT status FROM automation_runs")[0]["status"], "done");
  }
}

// Sets only the lead, time, channel and text; the direction, the seen flag and the references keep
// their defaults, and a test can override single fields on the result.
seed::SampleMessage outgoing(std::string channel, Moment at) {
  seed::SampleMessage message;
  message.lead_id = 3;
  message.at = at;
  message.channel = std::move(channel);
  message.body = "Hello";
  return message;
}

TEST(InsertSampleMessage, AnIncomingMessageDrawsNothingAndIsReceived) {
  Fixture f;
  seed::SampleMessage reply;
  reply.lead_id = 3;
  reply.at = f.ctx.now - 600;
  reply.channel = "app";
  reply.inbound = true;
  reply.seen = false;
  reply.body = "Is Saturday still possible?";
  // If the copy and the context's generator give the same next number after the insert, the insert
  // drew nothing.
  seed::SampleRng before = f.ctx.rng;
  const std::int64_t id = test::must(seed::insert_sample_message(f.ctx, reply));
  EXPECT_EQ(f.ctx.rng.next_u64(), before.next_u64());
  const Json message = f.rows("SELECT * FROM messages")[0];
  EXPECT_EQ(message["id"], id);
  EXPECT_EQ(message["direction"], "in");
  EXPECT_EQ(message["status"], "received");
  EXPECT_FALSE(message["seen"].get<bool>());
  // A reply has no sending times at all, not even send_at.
  for (const char* column : {"send_at", "sent_at", "delivered_at", "read_at", "subject", "user_id", "error"}) {
    EXPECT_TRUE(message[column].is_null()) << column;
  }
  // The activity carries the reply's own moment: 600 seconds before 11:53 is 11:43.
  const Json activity = f.rows("SELECT kind, direction, title, body, meta_json, created_at FROM activities")[0];
  EXPECT_EQ(
      db::to_json_text(activity),
      R"({"body":"Is Saturday still possible?","created_at":"2026-12-08T11:43:00Z","direction":"in","kind":"app",)"
      R"("meta":{"automation_id":null,"campaign_id":null,"message_id":1,"subject":null},"title":"Reply in the Corvantis app"})");
}

TEST(InsertSampleMessage, AnOutgoingMessageTakesItsRollAndItsReadDelay) {
  Fixture f;
  for (int i = 0; i < 50; ++i) {
    // The copy foretells the two draws in the order the insert takes them, first the roll and then
    // the delay in minutes. Swapping them, or skipping the delay for a message that is not read,
    // would shift the draws that follow.
    seed::SampleRng ahead = f.ctx.rng;
    const double roll = ahead.fraction53();
    const std::int64_t delay = ahead.between(1, 44);
    // Times run from 24 to 73 hours ago, so even a delay of 44 minutes ends before now and no read
    // is held back.
    const Moment at = f.ctx.now - 86400 - i * 3600;
    const std::int64_t id = test::must(seed::insert_sample_message(f.ctx, outgoing("email", at)));
    EXPECT_EQ(f.ctx.rng.next_u64(), ahead.next_u64()) << "exactly the roll and the delay";
    const Json m = test::must(db::query_one(*f.conn, "SELECT * FROM messages WHERE id = ?1", {id}));
    EXPECT_EQ(m["send_at"], db::format_instant(at));
    // For e-mail a roll under 0.03 fails, one from there up to 0.48 is read, and the rest stay
    // delivered. A roll of 0.30 with a delay of 10 gives sent at +2 seconds, delivered at +4 and
    // read at +600, each counted from at.
    if (roll < 0.03) {
      EXPECT_EQ(m["status"], "failed");
      EXPECT_EQ(m["error"], "The mailbox rejected the message.");
      EXPECT_TRUE(m["sent_at"].is_null());
      EXPECT_TRUE(m["delivered_at"].is_null());
    } else {
      EXPECT_EQ(m["sent_at"], db::format_instant(at + 2));
      EXPECT_EQ(m["delivered_at"], db::format_instant(at + 4));
      EXPECT_EQ(m["status"], roll < 0.48 ? "read" : "delivered");
      if (roll < 0.48) {
        EXPECT_EQ(m["read_at"], db::format_instant(at + delay * 60));
      }
    }
  }
}

TEST(InsertSampleMessage, EachChannelHasItsOwnOutcomesAndTitles) {
  Fixture f;
  struct Case {
    const char* channel;
    const char* failure;
    const char* title;
    bool can_be_read;
  };
  // telegram shares the failure text and the title of sms and, like it, is never marked read.
  constexpr Case kCases[] = {
      {"sms", "The operator did not accept the number.", "SMS sent", false},
      {"telegram", "The operator did not accept the number.", "SMS sent", false},
      {"app", "The Corvantis app is not signed in on any of the family's phones.", "Message to the Corvantis app",
       true},
      {"email", "The mailbox rejected the message.", "E-mail sent", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.channel);
    std::map<std::string, int> statuses;
    for (int i = 0; i < 400; ++i) {
      const std::int64_t id = test::must(seed::insert_sample_message(f.ctx, outgoing(c.channel, f.ctx.now - 86400)));
      const Json m = test::must(db::query_one(*f.conn, "SELECT status, error FROM messages WHERE id = ?1", {id}));
      ++statuses[m["status"]];
      if (m["status"] == "failed") {
        EXPECT_EQ(m["error"], c.failure);
      }
      // The activity is found through the message id in its meta, since the messages of the four
      // channels pile up in one workspace.
      const Json a = test::must(db::query_one(
          *f.conn, "SELECT title FROM activities WHERE json_extract(meta_json, '$.message_id') = ?1", {id}));
      EXPECT_EQ(a["title"], c.title);
    }
    // count leaves the map alone, whereas indexing it with "read" would add the missing key.
    EXPECT_EQ(statuses.count("read") > 0, c.can_be_read);
    EXPECT_GT(statuses["delivered"], 0);
    // count gives 0 or 1 for each key, so a zero sum means no message was left in one of these
    // statuses.
    EXPECT_EQ(statuses.count("sent") + statuses.count("queued") + statuses.count("sending"), 0U);
  }
}

TEST(InsertSampleMessage, AReadThatWouldLieInTheFutureLeavesItDelivered) {
  Fixture f;
  int read = 0;
  for (int i = 0; i < 200; ++i) {
    // Written one minute ago: every read moment (1 to 44 minutes later) but the first lies ahead.
    const std::int64_t id = test::must(seed::insert_sample_message(f.ctx, outgoing("app", f.ctx.now - 60)));
    const Json m = test::must(db::query_one(*f.conn, "SELECT status, read_at FROM messages WHERE id = ?1", {id}));
    if (m["status"] == "read") ++read;
  }
  // Only a delay of 1 minute, which ends exactly at now, can still be read. Even if each roll
  // asked for a read, about 200 / 44, or fewer than five, would pass, so 20 leaves ample room.
  EXPECT_LT(read, 20);
}

TEST(InsertSampleMessage, CarriesItsReferencesIntoTheRowAndTheActivity) {
  Fixture f;
  seed::SampleMessage message = outgoing("email", f.ctx.now - 86400);
  message.subject = "Open day";
  message.template_id = 4;
  message.automation_id = 3;
  message.campaign_id = 2;
  message.user_id = 5;
  // A title set on the message replaces the channel's own, which for e-mail would be "E-mail
  // sent".
  message.title = "Campaign: Open day invitation";
  const std::int64_t id = test::must(seed::insert_sample_message(f.ctx, message));
  const Json m =
      f.rows("SELECT lead_id, user_id, subject, template_id, automation_id, campaign_id, seen FROM messages")[0];
  EXPECT_EQ(
      db::to_json_text(m),
      R"({"automation_id":3,"campaign_id":2,"lead_id":3,"seen":true,"subject":"Open day","template_id":4,"user_id":5})");
  const Json a = f.rows("SELECT user_id, title, meta_json FROM activities")[0];
  EXPECT_EQ(a["user_id"], 5);
  EXPECT_EQ(a["title"], "Campaign: Open day invitation");
  // Subject, automation and campaign are repeated in the activity's meta; the template id stays in
  // the message row only.
  EXPECT_EQ(db::to_json_text(a["meta"]),
            R"({"automation_id":3,"campaign_id":2,"message_id":)" + std::to_string(id) + R"(,"subject":"Open day"})");
}

TEST(InsertSampleMessage, AFailedWriteReturnsItsErrorAndWritesNoActivity) {
  Fixture f;
  // The trigger makes any insert into messages fail with a known text, which the result must hand
  // back.
  test::must(db::execute_batch(
      *f.conn, "CREATE TRIGGER no_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'full'); END"));
  const auto result = seed::insert_sample_message(f.ctx, outgoing("sms", f.ctx.now - 600));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "error: full");
  EXPECT_EQ(f.rows("SELECT id FROM activities").size(), 0U);
}

TEST(RenderTemplate, ReplacesExactPlaceholdersOnly) {
  // Pairs are filled one after another in list order. name is finished before course brings in its
  // value, so the placeholder inside that value survives; the reversed list further down fills it.
  const seed::TemplateVars vars = {{"name", "Dilfuza"}, {"student", "Madina"}, {"course", "{{name}}'s course"}};
  struct Case {
    const char* text;
    const char* expect;
  };
  // A key must match exactly: an inner space, another letter case or an unknown key leaves the
  // text as it was.
  constexpr Case kCases[] = {
      {"{{student}} and {{student}}", "Madina and Madina"},
      {"{{ student}} {{Student}} {{teacher}}", "{{ student}} {{Student}} {{teacher}}"},
      {"{{course}}", "{{name}}'s course"},  // a later key's placeholder in a value stays
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(seed::render_template(c.text, vars), c.expect);
  }
  EXPECT_EQ(seed::render_template("{{course}}", {{"course", "{{name}}"}, {"name", "Dilfuza"}}), "Dilfuza")
      << "a value holding a placeholder of a later key is filled too";
  EXPECT_EQ(seed::render_template("{{name}}", {}), "{{name}}");
}

TEST(LeadTemplateVars, GivesTheEightValuesInOrder) {
  // The list is compared as a sequence, so the order counts as well as the values, and manager has
  // to stay last for the back() check below.
  seed::SampleLead lead = test::make_lead({.owner = 1, .course = 5});
  const seed::TemplateVars vars = seed::lead_template_vars(lead);
  const seed::TemplateVars expected = {{"name", "Dilfuza"},
                                       {"full_name", "Dilfuza Karimova"},
                                       {"student", "Madina"},
                                       {"course", "SAT Prep"},
                                       {"price", "1 100 000 so'm"},
                                       {"centre", "Tavrin Academy"},
                                       {"branch", "Chilonzor branch"},
                                       {"manager", "Jasur"}};
  EXPECT_EQ(vars, expected);
  // Without an owner the manager's name falls back to a phrase that has to read well in the middle
  // of a sentence.
  lead.owner.reset();
  EXPECT_EQ(seed::lead_template_vars(lead).back().second, "your manager");
}

}  // namespace
