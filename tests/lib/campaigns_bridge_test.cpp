// Campaigns and the sample world through the real executable: the preview's
// counts, a campaign going out in batches under the engine's own tick, the
// refusals, a scheduled start and its fall-back, and each kind of pulse.
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "support/disk_workspace.hpp"
#include "support/running_bridge.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using db::Json;

// 29 families reachable by SMS and three that are not, in the sample workspace;
// Ali is an agent, Boss an admin; new enquiries get their owner by round robin.
std::string families_sql() {
  // Ids follow the insert order: stage 1 is `new`, user 1 is Ali, and the three families that
  // cannot be reached by SMS are leads 1 to 3. Each of the three fails for one reason only, so the
  // preview's figures can be told apart.
  std::string sql = R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open'), ('won', 'Enrolled', 1, 'won');
    INSERT INTO sources (key, name, kind) VALUES ('instagram', 'Instagram', 'social');
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('ali', 'x', 'Ali Aliyev', 'agent', '2026-12-01T00:00:00Z'),
      ('boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z');
    INSERT INTO settings (key, value_json) VALUES ('is_demo', 'true');
    INSERT INTO automations (name, enabled, trigger_json, actions_json, created_at) VALUES
      ('Welcome', 1, '{"type":"lead_created"}', '[{"type":"assign_owner","strategy":"round_robin"}]',
       '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, phone, stage_id, owner_id, score, consent_sms, do_not_contact, created_at,
                       updated_at, stage_changed_at) VALUES
      ('Quiet Family', '+998901111111', 1, 1, 50, 1, 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('No Consent', '+998901111112', 1, 1, 50, 0, 0, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
      ('No Phone', '', 1, 1, 50, 1, 0, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');
  )sql";
  // Adding `i` to 1000 keeps four digits at the end, so the phones run from +998902001000 to
  // +998902001028, all distinct and of equal length. These families become leads 4 to 32.
  for (int i = 0; i < 29; ++i) {
    sql +=
        "INSERT INTO leads (full_name, phone, stage_id, owner_id, score, consent_sms, created_at, updated_at, "
        "stage_changed_at) VALUES ('Family " +
        std::to_string(i) + "', '+99890200" + std::to_string(1000 + i) + "', 1, 1, " + std::to_string(i) +
        ", 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');\n";
  }
  return sql;
}

// Requests go out as Ali unless a test passes another token, as the reply pulse does with Boss's.
struct CampaignsBridge : test::RunningBridge {
  CampaignsBridge()
      : RunningBridge(
            test::disk_workspace("crm-campaigns-bridge", families_sql(), {{"ali-token", 1}, {"boss-token", 2}}),
            "ali-token") {}

  std::int64_t save(const Json& campaign) { return data("campaigns.save", {{"campaign", campaign}})["id"]; }

  // Polls the campaign until it has the status, or gives up after `limit`.
  std::string wait_for_status(std::int64_t id, const std::string& status, std::chrono::seconds limit) {
    // Holds the last status seen and is returned even when time runs out, so a failed comparison
    // shows where the campaign got stuck.
    std::string now;
    test::wait_until(
        [&] {
          return (now = data("campaigns.get", {{"id", id}})["status"].get<std::string>()) == status;
        },
        limit, 200ms);
    return now;
  }
};

// Checks that the exclusion reasons do not overlap: a family that fails on several counts is put
// under one of them, so the reachable and the excluded add up to the matched.
TEST_F(CampaignsBridge, PreviewCountsEveryMatchedFamilyOnce) {
  struct Case {
    const char* channel;
    Json segment;
    Json expect;  // matched, reachable, no_consent, no_app, do_not_contact, no_address
  };
  // By SMS, 32 = 29 + 1 + 1 + 1. For the app and e-mail the do-not-contact family is counted under
  // that reason alone, leaving 31 of 32 without the app or an address. Nobody is in the `won`
  // stage, so the last case is all zeros.
  const Case cases[] = {
      {"sms", Json::object(), {32, 29, 1, 0, 1, 1}},
      {"app", Json::object(), {32, 0, 0, 31, 1, 0}},
      {"email", {{"stage_keys", {"new"}}}, {32, 0, 0, 0, 1, 31}},
      {"sms", {{"stage_keys", {"won"}}}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.segment.dump());
    const Json preview = data("campaigns.preview", {{"channel", c.channel}, {"segment", c.segment}});
    const Json& excluded = preview["excluded"];
    EXPECT_EQ(Json({preview["matched"], preview["reachable"], excluded["no_consent"], excluded["no_app"],
                    excluded["do_not_contact"], excluded["no_address"]}),
              c.expect);
    EXPECT_EQ(preview["matched"].get<int>(), preview["reachable"].get<int>() + excluded["no_consent"].get<int>() +
                                                 excluded["no_app"].get<int>() + excluded["do_not_contact"].get<int>() +
                                                 excluded["no_address"].get<int>());
    // The sample stops at eight: 29 reachable families show 8, and none reachable shows an empty
    // list.
    EXPECT_EQ(preview["sample"].size(), std::min<std::size_t>(preview["reachable"].get<std::size_t>(), 8));
  }
}

TEST_F(CampaignsBridge, TwentyNineFamiliesGetTheirSmsInBatchesOfThree) {
  const std::int64_t id = save({{"name", "Open day"}, {"channel", "sms"}, {"body", "Open day on Saturday!"}});
  const Json started = data("campaigns.send", {{"id", id}});
  EXPECT_EQ(started["status"], "sending");
  EXPECT_EQ(started["stats"]["recipients"], 29);
  EXPECT_EQ(wait_for_status(id, "sent", 90s), "sent");
  // Batches of three give nine progress events, "3 of 29" up to "27 of 29". The tenth batch has
  // the two families left and is announced by "Campaign sent" instead, so it adds no tenth event
  // here.
  const Json going = rows("SELECT body FROM events WHERE title = 'Campaign is going out' ORDER BY seq");
  ASSERT_EQ(going.size(), 9u);
  for (std::size_t i = 0; i < going.size(); ++i) EXPECT_EQ(going[i]["body"], std::to_string(3 * (i + 1)) + " of 29");
  const Json sent = rows("SELECT body, user_id, data_json FROM events WHERE title = 'Campaign sent: Open day'");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "29 messages");
  EXPECT_EQ(sent[0]["user_id"], 1);
  // `rows` gives a `_json` column back parsed and without its suffix, so `data_json` is read as
  // `data`.
  EXPECT_EQ(sent[0]["data"]["done"], true);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM notices WHERE title = 'Campaign sent: Open day'")[0]["n"], 1);
  // Counts distinct families, so a family left out would show as fewer than 29. The campaign is
  // number 1 because it is the first one saved in this test's fresh workspace.
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT lead_id) AS n FROM messages WHERE campaign_id = 1")[0]["n"], 29);
  EXPECT_EQ(data("campaigns.get", {{"id", id}})["stats"]["recipients"], 29);
}

TEST_F(CampaignsBridge, Refusals) {
  const std::int64_t draft = save({{"name", "Draft"}, {"channel", "sms"}, {"body", "Hi"}});
  // Saving without a body is allowed; the missing message is only refused when the campaign is
  // sent.
  const std::int64_t blank = save({{"name", "Blank"}, {"channel", "sms"}});
  // No seeded family has the app, so this audience matches families but reaches none of them.
  const std::int64_t nobody = save({{"name", "Nobody"}, {"channel", "app"}, {"body", "Hi"}});
  const std::int64_t going = save({{"name", "Going"}, {"channel", "sms"}, {"body", "Hi"}});
  data("campaigns.send", {{"id", going}});
  // Stopped at once, before its ten batches could finish.
  EXPECT_EQ(error("campaigns.delete", {{"id", going}}), "conflict: Stop the campaign before deleting it.");
  // From here on `going` is cancelled, and the cases below rely on that: a stopped campaign can be
  // neither sent again nor edited.
  EXPECT_EQ(data("campaigns.cancel", {{"id", going}})["status"], "cancelled");
  struct Case {
    const char* op;
    Json args;
    const char* expect;
  };
  // The saves cover a campaign that is not an object, a name of spaces only, a channel in the
  // wrong letter case, and a scheduled status with no time. Id 99 is never created.
  const Case cases[] = {
      {"campaigns.send", {{"id", going}}, "conflict: This campaign has already gone out."},
      {"campaigns.save",
       {{"campaign", {{"id", going}, {"name", "Renamed"}}}},
       "conflict: This campaign has already gone out and cannot be changed."},
      {"campaigns.cancel", {{"id", draft}}, "invalid: Only a campaign that is scheduled or going out can be stopped."},
      {"campaigns.send", {{"id", blank}}, "invalid: Write the message first."},
      {"campaigns.send", {{"id", nobody}}, "invalid: Nobody in this audience can be reached on this channel."},
      {"campaigns.save", {{"campaign", "Open day"}}, "invalid: A campaign was expected."},
      {"campaigns.save", {{"campaign", {{"name", " "}}}}, "invalid: Give the campaign a name."},
      {"campaigns.save",
       {{"campaign", {{"name", "A"}, {"channel", "Sms"}}}},
       "invalid: Choose how to send it: the Corvantis app, SMS or e-mail."},
      {"campaigns.save",
       {{"campaign", {{"name", "A"}, {"status", "scheduled"}}}},
       "invalid: Choose when the campaign should go out."},
      {"campaigns.get", {{"id", 99}}, "not_found: That record no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + std::string(" ") + c.args.dump());
    EXPECT_EQ(error(c.op, c.args), c.expect);
  }
  // Deleting comes last because the cases above still need the campaign. The same call was refused
  // while it was going out and is accepted now that it is stopped.
  EXPECT_EQ(data("campaigns.delete", {{"id", going}}), nullptr);
}

TEST_F(CampaignsBridge, AScheduledCampaignStartsAtItsTimeOrGoesBackToDraft) {
  // Two seconds ahead, so the campaigns are saved as scheduled and come due while the test waits,
  // with the engine and not a request starting them.
  const std::string soon = db::format_instant(db::now_seconds() + 2);
  const std::int64_t reachable =
      save({{"name", "Soon"}, {"channel", "sms"}, {"body", "Hi"}, {"status", "scheduled"}, {"scheduled_at", soon}});
  const std::int64_t unreachable =
      save({{"name", "Nobody"}, {"channel", "app"}, {"body", "Hi"}, {"status", "scheduled"}, {"scheduled_at", soon}});
  const std::int64_t later = save({{"name", "Later"},
                                   {"channel", "sms"},
                                   {"body", "Hi"},
                                   {"status", "scheduled"},
                                   {"scheduled_at", "2099-01-01T00:00:00Z"}});
  EXPECT_EQ(wait_for_status(reachable, "sent", 90s), "sent");
  // The campaign was saved as scheduled, so `draft` can only be reached by the engine trying to
  // start it and finding nobody to send to.
  EXPECT_EQ(wait_for_status(unreachable, "draft", test::kGenerousDeadline), "draft");
  // Checked after both due campaigns have been dealt with, so the engine has been at work by then
  // and has left this one alone for its date.
  EXPECT_EQ(data("campaigns.get", {{"id", later}})["status"], "scheduled");
  EXPECT_EQ(data("campaigns.get", {{"id", reachable}})["scheduled_at"], soon);
}

TEST_F(CampaignsBridge, EachPulseWithItsTextsAndOwner) {
  const Json lead = data("demo.pulse", {{"kind", "lead"}});
  const Json made = data("leads.get", {{"id", lead["lead_id"]}})["lead"];
  // Instagram is the only source in the workspace, which makes the title predictable; the name is
  // made up by the pulse, so it is read back from the lead.
  EXPECT_EQ(lead["title"], made["full_name"].get<std::string>() + " enquired via Instagram");
  // The Welcome automation assigns the owner. Ali is the only agent, Boss being an admin, so round
  // robin can only pick user 1, and `rr_last_agent` records that choice for the next turn.
  EXPECT_EQ(made["owner_id"], 1);
  EXPECT_EQ(rows("SELECT value_json FROM settings WHERE key = 'rr_last_agent'")[0]["value"], 1);

  const Json call = data("demo.pulse", {{"kind", "missed_call"}});
  const Json called = data("leads.get", {{"id", call["lead_id"]}})["lead"];
  EXPECT_EQ(call["title"], "Missed call from " + called["full_name"].get<std::string>());
  EXPECT_EQ(called["owner_id"], 1);
  EXPECT_EQ(rows("SELECT body FROM events WHERE kind = 'call.finished'")[0]["body"],
            "Nobody picked up. Call back as soon as you can.");

  // Sent as Boss to show that the event does not take the user who asked for the pulse: its
  // `user_id` stays null, as the message comes from the family.
  const Json reply = data("demo.pulse", {{"kind", "reply"}}, "boss-token");
  const Json replied = data("leads.get", {{"id", reply["lead_id"]}})["lead"];
  EXPECT_EQ(reply["title"], replied["full_name"].get<std::string>() + " replied");
  const Json received = rows("SELECT user_id, body FROM events WHERE kind = 'message.received'");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["user_id"], nullptr);
  // An unknown kind is refused with a text that names the three accepted ones.
  EXPECT_EQ(error("demo.pulse", {{"kind", "visit"}}),
            "invalid: Choose what should happen: a lead, a reply or a missed call.");
}

}  // namespace
