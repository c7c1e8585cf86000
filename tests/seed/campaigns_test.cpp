/*
 * Checks what seed_campaigns leaves in a fresh workspace at a fixed moment: the campaign rows, the
 * outgoing messages to each audience and the replies that come back. Every test builds its own
 * Fixture, hands the seeder a list of leads and reads the tables back as JSON. An empty list pins
 * the campaign rows, six hand-made leads pin the audience rules, and 300 matching leads let the
 * stored figures be compared with counts over the messages table.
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

// 16:53 at the centre, five hours ahead of UTC. The dates expected below are worked out from this
// instant and its weekday, so moving it means working them out again.
constexpr const char* kNow = "2026-12-08T11:53:00Z";  // a Tuesday

struct Fixture {
  // Must stay declared before ctx: members are initialised in declaration order, and ctx is built
  // from *conn.
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, *db::parse_instant(kNow));
  Json rows(const char* sql) { return test::must(db::query_json(*conn, sql)); }
  // Moments count seconds, so this steps back in plain 24-hour days, Sundays included, unlike the
  // working days used for the sends.
  Moment days_ago(int days) const { return ctx.now - days * 86400; }
};

TEST(SeedCampaigns, WritesTheFiveCampaignsInTheirStates) {
  Fixture f;
  // With no leads the campaigns are still written, three of them as sent, and their figures stay
  // zero.
  test::must(seed::seed_campaigns(f.ctx, {}));
  const Json campaigns = f.rows(
      "SELECT id, name, channel, subject, template_id, segment_json, status, created_by, stats_json FROM campaigns "
      "ORDER BY id");
  // Object keys come out in alphabetical order whatever the SELECT order, and the two _json
  // columns appear parsed, under names without that suffix.
  EXPECT_EQ(
      db::to_json_text(campaigns),
      R"([{"channel":"app","created_by":1,"id":1,"name":"New IELTS group starts Monday",)"
      R"("segment":{"app_installed":true,"course_ids":[2,3],"stage_keys":["new","contacted","qualified","trial","negotiation","enrolled"]},)"
      R"("stats":{"delivered":0,"failed":0,"read":0,"recipients":0,"replied":0,"sent":0},"status":"sent",)"
      R"("subject":"A new IELTS group starts Monday","template_id":13},)"
      R"({"channel":"sms","created_by":1,"id":2,"name":"Winter camp: early bird",)"
      R"("segment":{"stage_keys":["contacted","qualified","trial","negotiation"]},)"
      R"("stats":{"delivered":0,"failed":0,"read":0,"recipients":0,"replied":0,"sent":0},"status":"sent",)"
      R"("subject":null,"template_id":null},)"
      R"({"channel":"email","created_by":1,"id":3,"name":"Open day invitation",)"
      R"("segment":{"stage_keys":["new","contacted","qualified","trial","negotiation"]},)"
      R"("stats":{"delivered":0,"failed":0,"read":0,"recipients":0,"replied":0,"sent":0},"status":"sent",)"
      R"("subject":"Open day at Tavrin Academy this Saturday","template_id":null},)"
      R"({"channel":"app","created_by":1,"id":4,"name":"Bring a friend: 10% off",)"
      R"("segment":{"app_installed":true,"stage_keys":["enrolled"]},)"
      R"("stats":{"delivered":0,"failed":0,"read":0,"recipients":0,"replied":0,"sent":0},"status":"scheduled",)"
      R"("subject":"Bring a friend: 10% off","template_id":12},)"
      R"({"channel":"sms","created_by":2,"id":5,"name":"Win back: lost in autumn",)"
      R"("segment":{"inactive_days":30,"stage_keys":["lost"]},)"
      R"("stats":{"delivered":0,"failed":0,"read":0,"recipients":0,"replied":0,"sent":0},"status":"draft",)"
      R"("subject":null,"template_id":11}])");
  const Json bodies = f.rows("SELECT body FROM campaigns ORDER BY id");
  // Campaign 3 has no template, so its text is pinned here. Placeholders stay unfilled in the
  // campaign row and are filled lead by lead in the messages.
  EXPECT_EQ(
      bodies[2]["body"],
      "Dear {{name}},\n\nThis Saturday at 11:00 we open our doors: meet the teachers, sit in on a lesson and take "
      "a free level test.\n\nBring {{student}} and a friend.\n\n{{centre}}, {{branch}}");
  // Ids start at 1 and the array at 0, so template_id 11 is entry 10, and template_id 12 below is
  // entry 11.
  EXPECT_EQ(bodies[4]["body"], seed::SAMPLE_TEMPLATES[10].body);
  EXPECT_EQ(bodies[3]["body"], seed::SAMPLE_TEMPLATES[11].body);

  const Json times = f.rows("SELECT id, sent_at, scheduled_at, created_at FROM campaigns ORDER BY id");
  // Sent 3, 8 and 5 working days back, in the centre's working hours, created three hours before.
  constexpr const char* kSentDays[] = {"2026-12-04", "2026-11-28", "2026-12-02"};
  // Counting back from Tuesday the 8th without Sundays: one is Monday the 7th, two is Saturday the
  // 5th, three is Friday the 4th. Eight crosses a second Sunday and lands on 28 November.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    const Moment sent = *db::parse_instant(times[i]["sent_at"].get<std::string>());
    EXPECT_EQ(db::format_instant(sent + seed::kLocalOffset).substr(0, 10), kSentDays[i]);
    // Only the range is fixed, not the minute: 550 is 09:10 and 1198 is 19:58, local time.
    EXPECT_GE(seed::local_minute(sent), 9 * 60 + 10);
    EXPECT_LE(seed::local_minute(sent), 19 * 60 + 58);
    EXPECT_EQ(times[i]["created_at"], db::format_instant(sent - 3 * 3600));
    EXPECT_TRUE(times[i]["scheduled_at"].is_null());
  }
  const Moment scheduled = *db::parse_instant(times[3]["scheduled_at"].get<std::string>());
  EXPECT_EQ(db::format_instant(scheduled + seed::kLocalOffset).substr(0, 10), "2026-12-10");
  // A scheduled send has a narrower window than a past one: 600 is 10:00 and 1079 is 17:59.
  EXPECT_GE(seed::local_minute(scheduled), 600);
  EXPECT_LE(seed::local_minute(scheduled), 1079);
  EXPECT_TRUE(times[3]["sent_at"].is_null());
  // Counted from now, not from the scheduled time: 26 hours back here, 50 hours back for the
  // draft.
  EXPECT_EQ(times[3]["created_at"], "2026-12-07T09:53:00Z");
  EXPECT_TRUE(times[4]["sent_at"].is_null() && times[4]["scheduled_at"].is_null());
  EXPECT_EQ(times[4]["created_at"], "2026-12-06T09:53:00Z");
}

TEST(SeedCampaigns, ReachesTheAudienceThatExistedOnTheSendDay) {
  Fixture f;
  // A lead's id is its position plus one, and course 1 means course id 2. Group is an index into
  // the stages: 0 new, 1 contacted, 2 qualified, 5 enrolled, 6 lost.
  std::vector<seed::SampleLead> leads = {
      test::make_lead({.group = 5, .course = 1, .app = true, .times = {f.days_ago(40)}}),  // 1: IELTS, enrolled later
      test::make_lead({.group = 6, .course = 2, .app = true, .times = {f.days_ago(40)}}),  // 2: IELTS but lost
      test::make_lead({.group = 2, .course = 0, .sms = true, .email = "a.b@mail.uz", .times = {f.days_ago(30)}}),  // 3
      test::make_lead({.group = 0, .email = "c.d@mail.uz", .times = {f.days_ago(1)}}),  // 4: arrived after every send
      test::make_lead({.group = 1, .course = 2, .app = true, .sms = false, .times = {f.days_ago(20)}}),  // 5
      test::make_lead({.group = 0, .sms = true, .times = {f.days_ago(20)}}),  // 6: new: no SMS campaign
  };
  test::must(seed::seed_campaigns(f.ctx, leads));
  const Json messages = f.rows(
      "SELECT campaign_id, lead_id, created_at, user_id, template_id, subject, body FROM messages WHERE direction = "
      "'out' ORDER BY id");
  std::map<std::int64_t, std::vector<std::int64_t>> reached;
  for (const Json& m : messages) reached[m["campaign_id"].get<std::int64_t>()].push_back(m["lead_id"]);
  // Campaign 1 wants the app and course id 2 or 3. Its segment includes enrolled but not lost,
  // which keeps lead 1 and drops lead 2.
  EXPECT_EQ(reached[1], (std::vector<std::int64_t>{1, 5}));
  // Lead 5 is at a fitting stage but has SMS off; lead 6 has SMS but is still new.
  EXPECT_EQ(reached[2], (std::vector<std::int64_t>{3}));
  // Lead 4 has an email too, but arrived on 7 December, after the send on the 2nd.
  EXPECT_EQ(reached[3], (std::vector<std::int64_t>{3}));
  const Json sent = f.rows("SELECT sent_at FROM campaigns WHERE id = 1");
  const Moment sent_at = *db::parse_instant(sent[0]["sent_at"].get<std::string>());
  EXPECT_EQ(messages[0]["created_at"], db::format_instant(sent_at));
  // Recipients follow each other two seconds apart, the first at the send moment itself.
  EXPECT_EQ(messages[1]["created_at"], db::format_instant(sent_at + 2));
  EXPECT_EQ(messages[0]["user_id"], 1);
  EXPECT_EQ(messages[0]["template_id"], 13);
  EXPECT_EQ(messages[0]["subject"], "A new IELTS group starts Monday");
  EXPECT_EQ(messages[0]["body"],
            "Dilfuza, a new IELTS group starts this Monday at Tavrin Academy: three evenings a week, ten learners at "
            "most. Three places are left. Answer here to reserve one for Madina.");
  const Json activity = f.rows("SELECT title FROM activities WHERE kind = 'email' AND direction = 'out'");
  ASSERT_EQ(activity.size(), 1U);
  EXPECT_EQ(activity[0]["title"], "Campaign: Open day invitation");
}

TEST(SeedCampaigns, FiguresMatchTheMessagesWritten) {
  Fixture f;
  std::vector<seed::SampleLead> leads;
  // i % 4 spreads the leads over contacted to negotiation and i % 2 over course ids 2 and 3, so
  // each lead fits all three segments. Sixty days back is also before the earliest send, hence 300
  // recipients every time.
  for (int i = 0; i < 300; ++i) {
    leads.push_back(test::make_lead({.group = 1 + i % 4,
                                     .course = 1 + i % 2,
                                     .app = true,
                                     .sms = true,
                                     .email = "x.y@mail.uz",
                                     .times = {f.days_ago(60)}}));
  }
  test::must(seed::seed_campaigns(f.ctx, leads));
  std::int64_t replies_seen = 0;
  for (std::int64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    const Json stats =
        test::must(db::query_one(*f.conn, "SELECT stats_json, channel FROM campaigns WHERE id = ?1", {id}));
    const auto count = [&](const char* status) {
      return test::must(
          db::query_i64(*f.conn, "SELECT COUNT(*) FROM messages WHERE campaign_id = ?1 AND status = ?2", {id, status}));
    };
    const Json& s = stats["stats"];
    EXPECT_EQ(s["recipients"], 300);
    EXPECT_EQ(s["failed"], count("failed"));
    EXPECT_EQ(s["read"], count("read"));
    // A message has one status but the figures are cumulative: 200 read and 70 delivered rows must
    // give delivered 270.
    EXPECT_EQ(s["delivered"], count("read") + count("delivered"));
    EXPECT_EQ(s["sent"], 300 - count("failed"));
    if (stats["channel"] == "email") {
      EXPECT_EQ(s["replied"], 0);
    } else {
      EXPECT_GT(s["replied"], 5);
      EXPECT_LT(s["replied"], 60);
      replies_seen += s["replied"].get<std::int64_t>();
    }
  }
  const Json replies = f.rows(
      "SELECT channel, body, seen, campaign_id, user_id, subject, created_at FROM messages WHERE direction = 'in'");
  // Ties the replied figures of the app and SMS campaigns to real incoming rows, so neither side
  // can change alone.
  EXPECT_EQ(static_cast<std::int64_t>(replies.size()), replies_seen);
  for (const Json& reply : replies) {
    EXPECT_NE(reply["channel"], "email");
    EXPECT_TRUE(reply["campaign_id"].is_null());
    EXPECT_TRUE(reply["user_id"].is_null());
    EXPECT_TRUE(reply["subject"].is_null());
    EXPECT_TRUE(reply["seen"].get<bool>());
  }
}

}  // namespace
