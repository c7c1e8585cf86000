// Campaigns: who a segment selects and who it can reach, saving and its
// refusals, the preview, starting, the batches and the figures.
#include "flow/campaigns.hpp"
#include "db/schema.hpp"
#include "flow_desk.hpp"
#include "support/statement_plans.hpp"
#include "support/workspace_with_outbox.hpp"
#include "sync/sync.hpp"

namespace {

using db::Json;
using test::FlowClock;
using test::FlowDesk;
using test::must;

constexpr const char* kChannelSentence = "invalid: Choose how to send it: the Corvantis app, SMS or e-mail.";

// Four families that differ in every member a segment can filter on; two share a score.
struct SegmentDesk : ::testing::Test {
  FlowClock clock{"2026-12-08T11:53:00Z"};
  FlowDesk desk;

  void SetUp() override {
    must(db::execute_batch(*desk.conn, R"sql(
      INSERT INTO sources (key, name) VALUES ('instagram', 'Instagram'), ('telegram', 'Telegram');
      INSERT INTO courses (name, price) VALUES ('A', 1), ('B', 1), ('C', 1), ('D', 1), ('E', 1);)sql"));
    desk.add_lead("First", {{"score", 90},
                            {"source_id", 1},
                            {"course_id", 3},
                            {"tags", {"vip", "sat"}},
                            {"owner_id", 2},
                            {"temperature", "hot"}});
    desk.add_lead("Second", {{"score", 80},
                             {"stage_id", 2},
                             {"source_id", 2},
                             {"course_id", 4},
                             {"tags", {"sat"}},
                             {"temperature", "warm"},
                             {"app_installed", false},
                             {"last_contact_at", "2026-10-29T11:53:00Z"}});
    desk.add_lead("Third", {{"score", 80},
                            {"course_id", 5},
                            {"owner_id", 1},
                            {"temperature", "cold"},
                            {"last_contact_at", "2026-11-28T11:53:00Z"}});
    desk.add_lead("Fourth", {{"score", 10}, {"stage_id", 2}, {"last_contact_at", "2026-11-08T11:53:00Z"}});
  }

  // The leads a segment selects, on a channel that refuses nobody here.
  Json selected(const Json& segment) {
    const flow::Audience audience = must(flow::segment_audience(*desk.conn, segment, "fax"));
    EXPECT_EQ(audience.matched, static_cast<std::int64_t>(audience.reachable_ids.size()));
    return audience.reachable_ids;
  }
};

TEST_F(SegmentDesk, SelectsByEachMemberInScoreOrder) {
  struct Case {
    const char* name;
    Json segment;
    Json expect;
  };
  const Json everyone{1, 2, 3, 4};
  const Case cases[] = {
      {"empty object", Json::object(), everyone},
      {"null", nullptr, everyone},
      {"a text", "stage_keys", everyone},
      {"an array", Json::array({1}), everyone},
      {"empty stage list", {{"stage_keys", Json::array()}}, everyone},
      {"stage keys as numbers", {{"stage_keys", {1, 2}}}, everyone},
      {"one stage", {{"stage_keys", {"trial"}}}, {2, 4}},
      {"two sources", {{"source_keys", {"instagram", "telegram"}}}, {1, 2}},
      {"a temperature", {{"temperatures", {"hot", 5}}}, {1}},
      {"either tag", {{"tags", {"nope", "sat"}}}, {1, 2}},
      {"courses as texts only", {{"course_ids", {"3", "4"}}}, everyone},
      {"courses with a text between", {{"course_ids", {3, "x", 4}}}, {1, 2}},
      {"courses as fractions", {{"course_ids", {3.0, 4.5}}}, everyone},
      {"an owner", {{"owner_ids", {2}}}, {1}},
      {"without the app", {{"app_installed", false}}, {2}},
      {"with the app", {{"app_installed", true}}, {1, 3, 4}},
      {"app filter null", {{"app_installed", nullptr}}, everyone},
      {"app filter as text", {{"app_installed", "true"}}, everyone},
      {"thirty days quiet", {{"inactive_days", 30}}, {1, 2, 4}},
      {"zero days", {{"inactive_days", 0}}, everyone},
      {"negative days", {{"inactive_days", -5}}, everyone},
      {"fractional days", {{"inactive_days", 30.5}}, everyone},
      {"days beyond the calendar", {{"inactive_days", 9'000'000'000'000'000'000LL}}, {1}},
      {"members together", {{"stage_keys", {"new"}}, {"app_installed", true}, {"inactive_days", 5}}, {1, 3}},
      {"a value with SQL in it", {{"stage_keys", {"new') OR 1=1 --"}}}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selected(c.segment), c.expect);
  }
}

// The campaigns list counts its drafts' audiences together, in one or two walks:
// each count must be what the draft's own audience query gives, whatever the
// other drafts of the walk ask, and a lead without a stage row counts nowhere.
TEST_F(SegmentDesk, CountsManyAudiencesTogetherAsEachAlone) {
  desk.add_lead("Quiet", {{"score", 70}, {"do_not_contact", true}, {"tags", {"sat"}}});
  desk.add_lead("No phone", {{"score", 60}, {"phone", " "}, {"stage_id", 2}, {"owner_id", 2}});
  desk.add_lead("No consent", {{"score", 50}, {"consent_sms", false}, {"consent_email", false}, {"source_id", 1}});
  desk.add_lead("No stage row", {{"score", 95}, {"stage_id", 99}});
  const Json segments[] = {
      Json::object(),
      nullptr,
      {{"stage_keys", {"trial"}}},
      {{"source_keys", {"instagram", "telegram"}}},
      {{"temperatures", {"hot", "cold"}}},
      {{"tags", {"nope", "sat"}}},
      {{"course_ids", {3, "x", 4}}},
      {{"owner_ids", {2}}},
      {{"app_installed", false}},
      {{"inactive_days", 30}},
      {{"stage_keys", {"new"}}, {"app_installed", true}, {"inactive_days", 5}},
      {{"stage_keys", {"new') OR 1=1 --"}}},
  };
  std::vector<flow::AudienceAsk> asks;
  std::vector<std::int64_t> expected;
  for (const char* channel : {"app", "sms", "email", "", "fax"}) {
    for (const Json& segment : segments) {
      asks.push_back({segment, channel});
      expected.push_back(
          static_cast<std::int64_t>(must(flow::segment_audience(*desk.conn, segment, channel)).reachable_ids.size()));
    }
  }
  EXPECT_EQ(must(flow::reachable_counts(*desk.conn, asks)), expected);  // 60 audiences at once
  for (std::size_t i = 0; i < asks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(must(flow::reachable_counts(*desk.conn, std::span(asks).subspan(i, 1))), std::vector{expected[i]});
  }
  // More audiences than one walk takes: the second walk counts the rest alike.
  std::vector<flow::AudienceAsk> doubled = asks;
  doubled.insert(doubled.end(), asks.begin(), asks.end());
  std::vector<std::int64_t> twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(must(flow::reachable_counts(*desk.conn, doubled)), twice);
  EXPECT_EQ(expected[0], 5);  // everyone with a stage row who may be contacted, on the app
}

TEST(Segments, CountsEachExcludedLeadOnceUnderItsFirstReason) {
  FlowDesk desk;
  desk.add_lead("Reachable everywhere", {{"score", 50}});
  desk.add_lead("Asked not to be contacted, no app",
                {{"score", 40}, {"do_not_contact", true}, {"app_installed", false}});
  desk.add_lead("No app", {{"score", 30}, {"app_installed", false}});
  desk.add_lead("No phone or e-mail", {{"score", 20}, {"phone", " "}, {"email", ""}});
  desk.add_lead("No consent", {{"score", 10}, {"consent_sms", false}, {"consent_email", false}});
  struct Case {
    const char* channel;
    Json reachable;
    std::int64_t no_consent, no_app, do_not_contact, no_address;
  };
  const Case cases[] = {
      {"app", {1, 4, 5}, 0, 1, 1, 0},
      {"sms", {1, 3}, 1, 0, 1, 1},
      {"email", {1, 3}, 1, 0, 1, 1},
      {"fax", {1, 3, 4, 5}, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const flow::Audience audience = must(flow::segment_audience(*desk.conn, Json::object(), c.channel));
    EXPECT_EQ(Json(audience.reachable_ids), c.reachable);
    EXPECT_EQ(audience.no_consent, c.no_consent);
    EXPECT_EQ(audience.no_app, c.no_app);
    EXPECT_EQ(audience.do_not_contact, c.do_not_contact);
    EXPECT_EQ(audience.no_address, c.no_address);
    EXPECT_EQ(audience.matched, 5);
  }
}

struct Campaigns : ::testing::Test {
  FlowClock clock{"2026-12-08T11:53:00Z"};
  FlowDesk desk;

  Json save(const Json& campaign) { return desk.data("campaigns.save", {{"campaign", campaign}}); }
  std::string saving(const Json& campaign) { return desk.answer("campaigns.save", {{"campaign", campaign}}); }
  std::int64_t draft(const Json& fields = Json::object()) {
    Json campaign{{"name", "Open day"}, {"channel", "sms"}, {"body", "Come to the open day, {{name}}!"}};
    campaign.update(fields);
    return save(campaign)["id"];
  }
  void set_status(std::int64_t id, const char* status) {
    must(db::execute_sql(*desk.conn, "UPDATE campaigns SET status = ?1 WHERE id = ?2", {status, id}));
  }
  std::string status(std::int64_t id) {
    return must(db::query_text(*desk.conn, "SELECT status FROM campaigns WHERE id = ?1", {id})).value_or("gone");
  }
  void add_families(int n) {
    for (int i = 0; i < n; ++i) desk.add_lead("Family " + std::to_string(i), {{"score", i}});
  }
  void pass() { must(flow::flow_tick(*desk.conn)); }
  // The families the campaign has still to reach from position `from`, in order.
  Json recipients(std::int64_t id, const Json& from = 0) {
    Json ids = Json::array();
    for (const Json& row : desk.rows("SELECT lead_id FROM campaign_recipients WHERE campaign_id = ?1 "
                                     "AND position >= ?2 ORDER BY position",
                                     {id, from.get<std::int64_t>()}))
      ids.push_back(row["lead_id"]);
    return ids;
  }
  // A campaign to 29 families (three a batch) sent by hand: its first job is due.
  struct SentCampaign {
    std::int64_t id;
    std::int64_t job_id;
    Json payload;
    Json audience;
  };
  SentCampaign send_to_29_families() {
    add_families(29);
    const std::int64_t id = draft();
    must(desk.call("campaigns.send", {{"id", id}}));
    const Json job = desk.rows("SELECT id, payload_json FROM jobs")[0];
    return {id, job["id"], job["payload"], recipients(id)};
  }
  Json progress() {
    return desk.rows(
        "SELECT title, body, user_id, data_json FROM events WHERE kind = 'campaign.progress' ORDER BY seq");
  }
};

TEST_F(Campaigns, SaveWithOnlyANameMakesAnAppDraft) {
  const Json saved = desk.data("campaigns.save", {{"campaign", {{"name", "Open day"}}}});
  EXPECT_EQ(saved["channel"], "app");
  EXPECT_EQ(saved["body"], "");
  EXPECT_EQ(saved["segment"], Json::object());
  EXPECT_EQ(saved["status"], "draft");
  EXPECT_EQ(saved["created_by"], 1);
  EXPECT_EQ(saved["created_by_name"], "Boss Bossov");
  EXPECT_EQ(saved["created_at"], "2026-12-08T11:53:00Z");
  EXPECT_EQ(progress(),
            Json::parse(R"([{"title":"Campaign saved","body":"","user_id":null,"data":{"campaign_id":1}}])"));
}

TEST_F(Campaigns, SaveRefusesAndWritesNothing) {
  const std::int64_t id = draft();
  const std::int64_t gone = draft();
  set_status(gone, "sent");
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  const Case cases[] = {
      {"no campaign", Json::object(), "invalid: A campaign was expected."},
      {"campaign as a list", {{"campaign", Json::array()}}, "invalid: A campaign was expected."},
      {"no name", {{"campaign", {{"channel", "sms"}}}}, "invalid: Give the campaign a name."},
      {"name of spaces", {{"campaign", {{"name", "   "}}}}, "invalid: Give the campaign a name."},
      {"channel in capitals", {{"campaign", {{"name", "A"}, {"channel", "SMS"}}}}, kChannelSentence},
      {"channel after a blank", {{"campaign", {{"name", "A"}, {"channel", " sms"}}}}, kChannelSentence},
      {"scheduled without a time",
       {{"campaign", {{"name", "A"}, {"status", "scheduled"}}}},
       "invalid: Choose when the campaign should go out."},
      {"scheduled with an empty time",
       {{"campaign", {{"name", "A"}, {"status", "scheduled"}, {"scheduled_at", ""}}}},
       "invalid: Choose when the campaign should go out."},
      {"body null", {{"campaign", {{"name", "A"}, {"body", nullptr}}}}, "invalid: `body` needs a value."},
      {"a name past any a person writes",
       {{"campaign", {{"name", std::string(301, 'n')}}}},
       "invalid: `name` is longer than 300 characters."},
      {"a body past any channel's",
       {{"campaign", {{"id", id}, {"body", std::string(20'001, 'b')}}}},
       "invalid: `body` is longer than 20000 characters."},
      {"a time that is no instant",
       {{"campaign", {{"name", "A"}, {"status", "scheduled"}, {"scheduled_at", "soon"}}}},
       "invalid: `scheduled_at` must be an instant such as 2026-12-08T11:53:00Z."},
      {"update of a missing campaign",
       {{"campaign", {{"id", 99}, {"name", "A"}}}},
       "not_found: That record no longer exists."},
      {"update of a sent campaign",
       {{"campaign", {{"id", gone}, {"name", "A"}}}},
       "conflict: This campaign has already gone out and cannot be changed."},
  };
  const std::int64_t before = desk.written();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("campaigns.save", c.args), c.expect);
  }
  EXPECT_EQ(desk.written(), before);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaigns"), 2);
  EXPECT_EQ(desk.rows("SELECT name FROM campaigns WHERE id = ?1", {id})[0]["name"], "Open day");
}

TEST_F(Campaigns, AnAudiencePastWhatAPersonPicksIsRefused) {
  const Json many_tags(300'000, "vip");
  std::vector<std::string> tags;
  for (int i = 0; i < 101; ++i) tags.push_back("tag " + std::to_string(i));
  struct Case {
    const char* name;
    Json segment;
    const char* expect;
  };
  const Case cases[] = {
      {"300,000 tags", {{"tags", many_tags}}, "invalid: The audience picks at most 100 tags."},
      {"101 tags", {{"tags", tags}}, "invalid: The audience picks at most 100 tags."},
      {"101 owners", {{"owner_ids", std::vector<int>(101, 1)}}, "invalid: The audience picks at most 100 owners."},
      {"a stage of 301 characters",
       {{"stage_keys", {std::string(301, 's')}}},
       "invalid: The audience names a stage longer than 300 characters."},
  };
  const std::int64_t before = desk.written();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("campaigns.save", {{"campaign", {{"name", "A"}, {"segment", c.segment}}}}), c.expect);
    EXPECT_EQ(desk.answer("campaigns.preview", {{"channel", "sms"}, {"segment", c.segment}}), c.expect);
  }
  EXPECT_EQ(desk.written(), before);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaigns"), 0);
  tags.pop_back();
  EXPECT_EQ(save({{"name", "A"}, {"segment", {{"tags", tags}}}})["segment"]["tags"].size(), 100u);
}

// Stored by an older build: lists that together run past what one statement
// binds (250,000 values) are still counted, on their first values.
TEST_F(Campaigns, StoredAudiencesPastTheBoundsAreStillListed) {
  desk.add_lead("Tagged", {{"tags", {"tag 0"}}});
  for (int campaign = 0; campaign < 3; ++campaign) {
    std::vector<std::string> tags{"tag 0"};
    for (int i = 1; i < 90'000; ++i) tags.push_back("tag " + std::to_string(campaign) + "." + std::to_string(i));
    must(db::execute_sql(*desk.conn,
                         "INSERT INTO campaigns (name, channel, body, segment_json, status, created_by, created_at) "
                         "VALUES ('Old', 'sms', 'Hi', ?1, 'draft', 1, '2026-12-01T00:00:00Z')",
                         {Json{{"tags", tags}}.dump()}));
  }
  const Json listed = desk.data("campaigns.list");
  ASSERT_EQ(listed.size(), 3u);
  for (const Json& campaign : listed) EXPECT_EQ(campaign["stats"]["recipients"], 1);
}

// A save is one transaction: what it wrote before a failure is not kept.
TEST_F(Campaigns, ASaveThatFailsLateStoresNothing) {
  must(db::execute_batch(*desk.conn, R"sql(
    CREATE TRIGGER refuse_progress BEFORE INSERT ON events WHEN NEW.kind = 'campaign.progress'
    BEGIN SELECT RAISE(ABORT, 'disk full'); END;)sql"));
  EXPECT_EQ(saving({{"name", "Open day"}}), "error: disk full");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaigns"), 0);
}

TEST_F(Campaigns, SaveKeepsWhatWasNotSentAndDropsUnknownStatuses) {
  const std::int64_t id = draft({{"segment", 5}, {"status", "sent"}, {"sent_at", "2026-01-01T00:00:00Z"}});
  Json saved = desk.data("campaigns.get", {{"id", id}});
  EXPECT_EQ(saved["segment"], Json::object());
  EXPECT_EQ(saved["status"], "draft");
  EXPECT_EQ(saved["sent_at"], nullptr);

  saved = save({{"id", id}, {"status", "scheduled"}, {"scheduled_at", "2026-12-09T07:00:00+05:00"}});
  EXPECT_EQ(saved["name"], "Open day");
  EXPECT_EQ(saved["status"], "scheduled");
  EXPECT_EQ(saved["scheduled_at"], "2026-12-09T02:00:00Z");
  saved = save({{"id", id}, {"status", "cancelled"}});
  EXPECT_EQ(saved["status"], "scheduled");
  // A time taken away from a scheduled campaign would leave it waiting forever.
  EXPECT_EQ(saving({{"id", id}, {"scheduled_at", nullptr}}), "invalid: Choose when the campaign should go out.");
  saved = save({{"id", id}, {"status", "draft"}, {"scheduled_at", nullptr}});
  EXPECT_EQ(saved["status"], "draft");
  EXPECT_EQ(saved["scheduled_at"], nullptr);
}

TEST_F(Campaigns, ListsNewestFirstWithLiveAudience) {
  add_families(2);
  draft();
  clock.advance(60);
  draft({{"name", "Second"}});
  draft({{"name", "Third"}});
  Json list = desk.data("campaigns.list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Third");
  EXPECT_EQ(list[1]["name"], "Second");
  EXPECT_EQ(list[2]["name"], "Open day");
  EXPECT_EQ(list[0]["stats"],
            Json::parse(R"({"recipients":2,"sent":0,"delivered":0,"read":0,"replied":0,"failed":0})"));
  desk.add_lead("Newcomer");
  EXPECT_EQ(desk.data("campaigns.list")[0]["stats"]["recipients"], 3);
}

// The list counts its drafts together; each must show what it shows alone.
TEST_F(Campaigns, ListedFiguresAreEachCampaignsOwn) {
  add_families(6);
  desk.add_lead("No app", {{"app_installed", false}, {"stage_id", 2}});
  desk.add_lead("Quiet", {{"do_not_contact", true}});
  draft({{"name", "Everyone by SMS"}});
  draft({{"name", "Everyone in the app"}, {"channel", "app"}});
  draft({{"name", "Trial by e-mail"}, {"channel", "email"}, {"segment", {{"stage_keys", {"trial"}}}}});
  draft({{"name", "Scheduled"},
         {"status", "scheduled"},
         {"scheduled_at", "2027-01-01T09:00:00Z"},
         {"segment", {{"app_installed", false}}}});
  const std::int64_t sent = draft({{"name", "Gone out"}});
  must(flow::send_campaign(*desk.conn, sent));
  const Json list = desk.data("campaigns.list");
  ASSERT_EQ(list.size(), 5u);
  Json recipients = Json::array();
  for (const Json& campaign : list) {
    SCOPED_TRACE(db::json_text(campaign["name"]));
    // The list gives each body whole here, and says it cut none.
    Json listed = campaign;
    EXPECT_EQ(listed["cut"], Json::array());
    listed.erase("cut");
    EXPECT_EQ(listed, desk.data("campaigns.get", {{"id", campaign["id"]}}));
    recipients.push_back(campaign["stats"]["recipients"]);
  }
  EXPECT_EQ(recipients, Json::parse("[7, 1, 1, 6, 7]"));
}

TEST_F(Campaigns, PreviewTrimsTheChannelAndShowsTheEightBest) {
  add_families(20);
  desk.add_lead("No app", {{"app_installed", false}, {"score", 99}});
  desk.add_lead("Asked not to", {{"do_not_contact", true}});
  const Json preview = desk.data("campaigns.preview", {{"channel", " app "}, {"segment", Json::object()}});
  EXPECT_EQ(preview["matched"], 22);
  EXPECT_EQ(preview["reachable"], 20);
  EXPECT_EQ(preview["excluded"], Json::parse(R"({"do_not_contact":1,"no_address":0,"no_app":1,"no_consent":0})"));
  ASSERT_EQ(preview["sample"].size(), 8u);
  EXPECT_EQ(preview["sample"][0]["full_name"], "Family 19");
  EXPECT_EQ(preview["sample"][7]["full_name"], "Family 12");
  EXPECT_EQ(preview["sample"][0]["stage_key"], "new");  // whole lead records
  EXPECT_EQ(desk.answer("campaigns.preview", {{"channel", "fax"}}), kChannelSentence);
  EXPECT_EQ(desk.data("campaigns.preview", {{"channel", "sms"}, {"segment", {{"stage_keys", {"none"}}}}})["sample"],
            Json::array());
}

TEST_F(Campaigns, SendRefusesInOrderAndLeavesTheCampaign) {
  add_families(3);
  desk.add_lead("No consent", {{"consent_sms", false}, {"tags", {"quiet"}}});
  const std::int64_t sent = draft(), sending = draft(), cancelled = draft();
  set_status(sent, "sent");
  set_status(sending, "sending");
  set_status(cancelled, "cancelled");
  const std::int64_t email = draft({{"channel", "email"}});
  const std::int64_t blank = draft({{"body", "   "}});
  const std::int64_t nobody = draft({{"segment", {{"tags", {"quiet"}}}}});
  const std::int64_t odd_channel = draft();
  must(db::execute_sql(*desk.conn, "UPDATE campaigns SET channel = 'fax' WHERE id = ?1", {odd_channel}));
  desk.set("channels", Json::parse(R"({"email":{"enabled":false}})"));
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  const Case cases[] = {
      {"no id", Json::object(), "invalid: `id` is required."},
      {"missing", {{"id", 99}}, "not_found: That record no longer exists."},
      {"sent", {{"id", sent}}, "conflict: This campaign has already gone out."},
      {"sending", {{"id", sending}}, "conflict: This campaign has already gone out."},
      {"cancelled", {{"id", cancelled}}, "conflict: This campaign has already gone out."},
      {"odd channel", {{"id", odd_channel}}, kChannelSentence},
      {"e-mail switched off", {{"id", email}}, "invalid: E-mail is switched off in Settings."},
      {"blank body", {{"id", blank}}, "invalid: Write the message first."},
      {"nobody reachable", {{"id", nobody}}, "invalid: Nobody in this audience can be reached on this channel."},
  };
  const std::int64_t before = desk.written();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desk.answer("campaigns.send", c.args), c.expect);
  }
  EXPECT_EQ(desk.written(), before);
  EXPECT_EQ(status(blank), "draft");
}

TEST_F(Campaigns, OnlyALinkedDeskIsHeldToTwoHundred) {
  add_families(201);
  const std::int64_t too_many = draft();
  const std::int64_t two_hundred = draft({{"segment", {{"owner_ids", {2}}}}});
  must(db::execute_sql(*desk.conn, "UPDATE leads SET owner_id = 2 WHERE id > 1"));
  must(db::execute_sql(*desk.conn, "UPDATE sync_control SET active = 1"));
  EXPECT_EQ(desk.answer("campaigns.send", {{"id", too_many}}),
            "invalid: This campaign would reach 201 families; a campaign from this app reaches at most 200 for now. "
            "Narrow the audience.");
  EXPECT_EQ(desk.data("campaigns.send", {{"id", two_hundred}})["status"], "sending");
  must(db::execute_sql(*desk.conn, "UPDATE sync_control SET active = 0"));
  EXPECT_EQ(desk.data("campaigns.send", {{"id", too_many}})["stats"]["recipients"], 201);
}

TEST_F(Campaigns, ABlankBodyTakesTheTemplatesTextAndCountsItsUse) {
  add_families(1);
  must(db::execute_batch(*desk.conn, R"sql(
    INSERT INTO templates (name, channel, subject, body, updated_at) VALUES
      ('Open day', 'email', 'Open day at the centre', 'We open our doors on Saturday.', '2026-12-01T00:00:00Z');)sql"));
  const std::int64_t from_template = draft({{"channel", "email"}, {"body", ""}, {"template_id", 1}});
  const std::int64_t own_body = draft({{"channel", "email"}, {"template_id", 1}, {"subject", " "}});
  must(desk.call("campaigns.send", {{"id", from_template}}));
  must(desk.call("campaigns.send", {{"id", own_body}}));
  const Json rows = desk.rows("SELECT subject, body FROM campaigns ORDER BY id");
  EXPECT_EQ(rows[0]["subject"], "Open day at the centre");
  EXPECT_EQ(rows[0]["body"], "We open our doors on Saturday.");
  EXPECT_EQ(rows[1]["subject"], nullptr);
  EXPECT_EQ(rows[1]["body"], "Come to the open day, {{name}}!");
  EXPECT_EQ(desk.count("SELECT usage_count FROM templates WHERE id = 1"), 2);
}

TEST_F(Campaigns, TwentyNineFamiliesGoOutInTenBatchesOfThree) {
  add_families(29);
  const std::int64_t id = draft();
  const Json started = desk.data("campaigns.send", {{"id", id}});
  EXPECT_EQ(started["status"], "sending");
  EXPECT_EQ(started["stats"],
            Json::parse(R"({"recipients":29,"sent":0,"delivered":0,"read":0,"replied":0,"failed":0})"));
  const Json job = desk.rows("SELECT payload_json, run_at FROM jobs")[0];
  EXPECT_EQ(job["payload"]["batch"], 3);
  EXPECT_EQ(job["payload"]["total"], 29);
  EXPECT_EQ(job["payload"]["next"], 0);
  EXPECT_EQ(recipients(id)[0], 29);  // the highest score first
  EXPECT_EQ(recipients(id).size(), 29u);
  EXPECT_EQ(job["run_at"], "2026-12-08T11:53:00Z");
  for (int second = 0; second < 12; ++second) {
    pass();
    clock.advance(1);
  }
  EXPECT_EQ(status(id), "sent");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE kind = 'campaign_batch'"), 10);
  EXPECT_EQ(desk.count("SELECT COUNT(DISTINCT lead_id) FROM messages WHERE campaign_id = 1"), 29);
  const Json events = progress();
  ASSERT_EQ(events.size(), 12u);  // saved, started, nine on the way, sent
  EXPECT_EQ(events[1]["title"], "Campaign started: Open day");
  EXPECT_EQ(events[1]["body"], "29 recipients");
  EXPECT_EQ(events[1]["data"], Json::parse(R"({"campaign_id":1,"queued":0,"recipients":29})"));
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[2 + i]["title"], "Campaign is going out");
    EXPECT_EQ(events[2 + i]["body"], std::to_string(3 * (i + 1)) + " of 29");
  }
  EXPECT_EQ(events[11]["title"], "Campaign sent: Open day");
  EXPECT_EQ(events[11]["body"], "29 messages");
  EXPECT_EQ(events[11]["user_id"], 1);
  EXPECT_EQ(events[11]["data"], Json::parse(R"({"campaign_id":1,"done":true,"queued":29,"recipients":29})"));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices WHERE title = 'Campaign sent: Open day' AND user_id = 1"), 1);
  EXPECT_EQ(desk.rows("SELECT body FROM messages WHERE lead_id = 29")[0]["body"], "Come to the open day, Family!");
}

// A pass whose batch ends in the next second (on a busy machine) leaves the
// next batch due for the next pass, a second after its own began.
TEST_F(Campaigns, TheNextBatchIsDueASecondAfterThePassThatRanThisOne) {
  add_families(6);  // two families a batch
  const std::int64_t id = draft();
  must(desk.call("campaigns.send", {{"id", id}}));
  const Json first = desk.rows("SELECT id, payload_json FROM jobs")[0];
  clock.advance(1);
  must(flow::run_campaign_batch(*desk.conn, first["id"], first["payload"], "2026-12-08T11:53:00Z"));
  EXPECT_EQ(desk.rows("SELECT run_at FROM jobs WHERE done = 0")[0]["run_at"], "2026-12-08T11:53:01Z");
  pass();  // the next pass, at 11:53:01
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages WHERE campaign_id = ?1", {id}), 4);
}

TEST_F(Campaigns, AStopBetweenBatchesQueuesNothingMore) {
  add_families(6);
  const std::int64_t id = draft();
  must(desk.call("campaigns.send", {{"id", id}}));
  pass();
  EXPECT_EQ(desk.data("campaigns.cancel", {{"id", id}})["status"], "cancelled");
  const std::int64_t events = desk.count("SELECT COUNT(*) FROM events WHERE kind = 'campaign.progress'");
  for (int second = 0; second < 5; ++second) {
    clock.advance(1);
    pass();
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages WHERE campaign_id = 1"), 2);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events WHERE kind = 'campaign.progress'"), events);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE kind = 'campaign_batch' AND done = 0"), 0);
  EXPECT_EQ(desk.rows("SELECT sent_at FROM campaigns")[0]["sent_at"], nullptr);
}

TEST_F(Campaigns, ABatchSizeBelowTwoQueuesOneFamilyAJob) {
  add_families(3);
  const std::int64_t id = draft();
  set_status(id, "sending");
  for (const Json& batch : {Json(0), Json(nullptr)}) {
    SCOPED_TRACE(batch.dump());
    must(flow::run_campaign_batch(*desk.conn, 0,
                                  {{"campaign_id", id}, {"lead_ids", {1, 2, "x", 3}}, {"batch", batch}, {"total", 3}},
                                  "2026-12-08T11:53:00Z"));
  }
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages"), 2);
  const Json rest = desk.rows("SELECT payload_json FROM jobs ORDER BY id DESC LIMIT 1")[0]["payload"];
  EXPECT_EQ(recipients(id, rest["next"]), Json::parse("[2,3]"));
}

TEST_F(Campaigns, AFailedFirstJobLeavesTheCampaignUnstarted) {
  add_families(3);
  const std::int64_t id = draft();
  must(db::execute_batch(*desk.conn,
                         "CREATE TEMP TRIGGER no_jobs BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'full'); END;"));
  EXPECT_NE(desk.answer("campaigns.send", {{"id", id}}).find("error: full"), std::string::npos);
  EXPECT_EQ(status(id), "draft");
  EXPECT_EQ(desk.rows("SELECT stats_json FROM campaigns")[0]["stats"]["recipients"], 0);
}

TEST_F(Campaigns, ABatchWhoseNextJobCannotBeStoredRunsAgainWhole) {
  add_families(6);
  const std::int64_t id = draft();
  must(desk.call("campaigns.send", {{"id", id}}));
  must(db::execute_batch(*desk.conn, R"sql(
    CREATE TEMP TRIGGER no_more_batches BEFORE INSERT ON jobs WHEN NEW.kind = 'campaign_batch'
    BEGIN SELECT RAISE(ABORT, 'full'); END;)sql"));
  pass();
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE kind = 'campaign_batch' AND done = 0"), 1);
  EXPECT_EQ(status(id), "sending");
  must(db::execute_batch(*desk.conn, "DROP TRIGGER no_more_batches"));
  for (int second = 0; second < 4; ++second) {
    clock.advance(1);
    pass();
  }
  EXPECT_EQ(status(id), "sent");
  EXPECT_EQ(desk.count("SELECT COUNT(DISTINCT lead_id) FROM messages WHERE campaign_id = ?1", {id}), 6);
}

// A batch whose messages cannot be stored used to be put back for the next
// pass, every second for as long as the desk ran.
TEST_F(Campaigns, ABatchThatKeepsFailingStopsTheCampaignAndSaysWhy) {
  add_families(6);
  const std::int64_t id = draft();
  must(desk.call("campaigns.send", {{"id", id}}));
  must(db::execute_batch(*desk.conn, R"sql(
    CREATE TEMP TRIGGER no_more_batches BEFORE INSERT ON jobs WHEN NEW.kind = 'campaign_batch'
    BEGIN SELECT RAISE(ABORT, 'disk full'); END;)sql"));
  for (int second = 0; second < 6; ++second) {
    pass();
    clock.advance(1);
  }
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE kind = 'campaign_batch' AND done = 0"), 0);
  const Json last = progress().back();
  EXPECT_EQ(last["title"], "Campaign stopped: Open day");
  // The database's own words stay in the log.
  EXPECT_EQ(last["body"], "Its messages could not be queued.");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(last["data"], Json::parse(R"({"campaign_id":1,"done":true,"failed":true})"));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM notices WHERE title = 'Campaign stopped: Open day' AND user_id = 1"), 1);
  EXPECT_EQ(desk.data("campaigns.get", {{"id", id}})["status"], "failed");
}

// A family's long name filled into every placeholder of the body: the message
// is too long for an SMS once filled, and fails alone with the reason; the
// rest of the campaign goes out.
TEST_F(Campaigns, AMessageTooLongOnceFilledFailsAloneWithItsReason) {
  desk.add_lead(std::string(300, 'L'), {{"score", 2}});
  desk.add_lead("Ali", {{"score", 1}});
  std::string body;
  for (int i = 0; i < 20; ++i) body += "{{full_name}} ";
  const std::int64_t id = draft({{"body", body}});
  must(desk.call("campaigns.send", {{"id", id}}));
  for (int second = 0; second < 3; ++second) {
    pass();
    clock.advance(1);
  }
  EXPECT_EQ(status(id), "sent");
  const Json messages =
      desk.rows("SELECT lead_id, status, error, length(body) AS chars FROM messages ORDER BY lead_id");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["status"], "failed");
  EXPECT_EQ(messages[0]["error"],
            "Filled in for this family, the text would run to 6020 characters, more than the 3000 it may have.");
  EXPECT_EQ(messages[0]["chars"], body.size());
  // The short one is never refused for its length; the sandbox may still
  // fail an automatic SMS now and then, as the operator would.
  const std::string short_ones_error = db::json_text(messages[1]["error"]);
  EXPECT_EQ(short_ones_error.find("Filled in"), std::string::npos) << short_ones_error;
  EXPECT_EQ(messages[1]["chars"], 80);
}

// A large audience goes out at 220 families a batch, a batch a second (the
// pass sends up to 300 messages and takes up to 400 jobs); smaller ones still
// go out in about 14 batches.
TEST_F(Campaigns, BatchesGrowWithTheAudienceUpToTwoHundredAndTwenty) {
  struct Case {
    int families;
    int batch;
  };
  const Case cases[] = {{29, 3}, {560, 40}, {1400, 100}, {3100, 220}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.families);
    must(db::execute_batch(*desk.conn, "DELETE FROM leads; DELETE FROM campaigns; DELETE FROM jobs;"));
    must(db::execute_sql(*desk.conn, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)
      INSERT INTO leads (full_name, phone, stage_id, consent_sms, created_at, updated_at, stage_changed_at)
      SELECT 'Family ' || i, '+998 90 123 45 67', 1, 1, ?2, ?2, ?2 FROM n)sql",
                         {c.families, "2026-12-01T00:00:00Z"}));
    must(desk.call("campaigns.send", {{"id", draft()}}));
    EXPECT_EQ(desk.rows("SELECT payload_json FROM jobs")[0]["payload"]["batch"], c.batch);
  }
}

// A batch that runs long goes out in pieces with the lock given up between
// them (here after every family). Its job stays due until the last piece, so
// a desk stopped in between runs it again from where it was; a campaign
// stopped by a window in a break queues nothing more.
TEST_F(Campaigns, ABatchGoesOutInPiecesBetweenBreaks) {
  struct Case {
    const char* name;
    bool stop_in_first_break;
    std::size_t breaks;
    std::size_t queued;
    std::int64_t progress_events;  // saved and started, then one when the batch ends
  };
  const Case cases[] = {{"carries on", false, 2, 3, 3}, {"stopped in a break", true, 1, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_batch(*desk.conn,
                           "DELETE FROM leads; DELETE FROM campaigns; DELETE FROM jobs; "
                           "DELETE FROM messages; DELETE FROM events;"));
    const auto [id, job_id, payload, audience] = send_to_29_families();
    std::vector<std::int64_t> due_at_breaks;
    const flow::LockBreak pause = [&]() -> db::Connection* {
      due_at_breaks.push_back(desk.count("SELECT COUNT(*) FROM jobs WHERE done = 0"));
      if (c.stop_in_first_break && due_at_breaks.size() == 1) set_status(id, "cancelled");
      return desk.conn.get();
    };
    std::vector<Json> replies;
    flow::PassHolds holds(*desk.conn, pause, replies, std::chrono::milliseconds(0));
    must(flow::run_campaign_batch(holds, job_id, payload, "2026-12-08T11:53:00Z"));
    must(holds.end());
    EXPECT_EQ(due_at_breaks, std::vector<std::int64_t>(c.breaks, 1));
    Json reached = Json::array();
    for (const Json& row : desk.rows("SELECT lead_id FROM messages ORDER BY id")) reached.push_back(row["lead_id"]);
    EXPECT_EQ(reached, Json(std::vector<Json>(audience.begin(), audience.begin() + c.queued)));
    EXPECT_EQ(desk.count("SELECT done FROM jobs WHERE id = ?1", {job_id}), 1);
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events WHERE kind = 'campaign.progress'"), c.progress_events);
  }
}

// A desk that stops in a break between two pieces of a batch (the program
// killed, or its lock poisoned) keeps what the pieces before the break wrote;
// started again, its passes go on from the first family not yet queued, so
// every family of the audience gets one message, in the audience's order.
TEST_F(Campaigns, ADeskStoppedBetweenTwoPiecesOfABatchReachesEveryFamilyOnce) {
  const auto [id, job_id, payload, audience] = send_to_29_families();
  const flow::LockBreak stops = []() -> db::Connection* { return nullptr; };
  std::vector<Json> replies;
  flow::PassHolds holds(*desk.conn, stops, replies, std::chrono::milliseconds(0));
  EXPECT_EQ(test::error_of(flow::run_campaign_batch(holds, job_id, payload, "2026-12-08T11:53:00Z")),
            "error: poisoned lock: another task failed inside");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM messages WHERE campaign_id = ?1", {id}), 1);
  EXPECT_EQ(desk.count("SELECT done FROM jobs WHERE id = ?1", {job_id}), 0) << "the batch is still due";

  for (int second = 0; second < 12; ++second) {
    pass();
    clock.advance(1);
  }
  EXPECT_EQ(status(id), "sent");
  Json reached = Json::array();
  for (const Json& row : desk.rows("SELECT lead_id FROM messages WHERE campaign_id = ?1 ORDER BY id", {id}))
    reached.push_back(row["lead_id"]);
  EXPECT_EQ(reached, audience);
  EXPECT_EQ(recipients(id), Json::array());
}

// A scheduled campaign that the pass starts stores its audience in pieces of
// a few thousand families, with the lock given up between them (here at
// every chance). Whoever holds the lock in a break may change the campaign:
// then it is not started by the pass, and nothing of its pieces is left
// behind, except a start by hand, which stands alone. A channel switched off
// meanwhile stops it in the hold that would mark it, back to draft as when it
// is off at its time.
TEST_F(Campaigns, AScheduledStartStoresItsAudienceInPiecesBetweenBreaks) {
  must(db::execute_batch(*desk.conn, R"sql(
    WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 9000)
    INSERT INTO leads (full_name, phone, stage_id, consent_sms, do_not_contact, score, created_at, updated_at,
                       stage_changed_at)
    SELECT 'Family ' || i, '+998 90 123 45 67', 1, 1, 0, i % 97, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z',
           '2026-12-01T00:00:00Z' FROM k)sql"));
  const Json audience = must(flow::segment_audience(*desk.conn, Json::object(), "sms")).reachable_ids;
  ASSERT_EQ(audience.size(), 9000u);
  struct Case {
    const char* name;
    const char* in_first_break;  // ?1 the campaign; empty for nothing
    const char* status;
    bool started;  // its audience kept whole, its first job and its start announced once
    int breaks = 1;
  };
  const Case cases[] = {
      {"nothing changes", "", "sending", true, 2},
      {"stopped", "UPDATE campaigns SET status = 'cancelled' WHERE id = ?1", "cancelled", false},
      {"edited", "UPDATE campaigns SET body = 'Open day moved, {{name}}' WHERE id = ?1", "scheduled", false},
      {"deleted", "DELETE FROM campaigns WHERE id = ?1", "gone", false},
      {"SMS switched off",
       R"sql(INSERT OR REPLACE INTO settings (key, value_json)
             SELECT 'channels', '{"sms":{"enabled":false}}' WHERE ?1 > 0)sql",
       "draft", false, 2},
      {"sent by hand", "send", "sending", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_batch(*desk.conn,
                           "DELETE FROM campaigns; DELETE FROM jobs; DELETE FROM events; "
                           "DELETE FROM settings WHERE key = 'channels';"));
    const std::int64_t id = draft();
    must(db::execute_sql(
        *desk.conn, "UPDATE campaigns SET status = 'scheduled', scheduled_at = '2026-12-08T11:50:00Z' WHERE id = ?1",
        {id}));
    int breaks = 0;
    const flow::LockBreak pause = [&]() -> db::Connection* {
      if (++breaks == 1 && std::string_view(c.in_first_break) == "send")
        must(desk.call("campaigns.send", {{"id", id}}));
      else if (breaks == 1 && *c.in_first_break)
        must(db::execute_sql(*desk.conn, c.in_first_break, {id}));
      return desk.conn.get();
    };
    std::vector<Json> replies;
    flow::PassHolds holds(*desk.conn, pause, replies, std::chrono::milliseconds(0));
    must(flow::start_due_campaigns(holds, "2026-12-08T11:53:00Z"));
    must(holds.end());
    EXPECT_EQ(breaks, c.breaks);  // 9,000 families in three pieces, unless stopped after the first
    EXPECT_EQ(status(id), c.status);
    EXPECT_EQ(recipients(id), c.started ? audience : Json::array());
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_recipients WHERE position < 0"), 0);
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_send_claims"), 0);  // no start's claim
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs WHERE kind = 'campaign_batch'"), c.started ? 1 : 0);
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events WHERE title = 'Campaign started: Open day'"), c.started ? 1 : 0);
  }
  // A lock that comes back poisoned from a break ends the start there: the
  // campaign still waits, and the pass stops with the refusal.
  must(db::execute_batch(*desk.conn, "DELETE FROM campaigns; DELETE FROM jobs; DELETE FROM events;"));
  const std::int64_t id = draft();
  must(db::execute_sql(*desk.conn,
                       "UPDATE campaigns SET status = 'scheduled', scheduled_at = '2026-12-08T11:50:00Z' WHERE id = ?1",
                       {id}));
  const flow::LockBreak poisoned = []() -> db::Connection* { return nullptr; };
  std::vector<Json> replies;
  flow::PassHolds holds(*desk.conn, poisoned, replies, std::chrono::milliseconds(0));
  EXPECT_EQ(test::error_of(flow::start_due_campaigns(holds, "2026-12-08T11:53:00Z")),
            "error: poisoned lock: another task failed inside");
  EXPECT_EQ(holds.conn_after(), nullptr);
  EXPECT_EQ(status(id), "scheduled");
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM jobs"), 0);
}

// A desk that stopped while a campaign went out holds its next batch in the
// form that carried the rest of the audience itself: it carries on from there,
// with the same figures and order, and keeps the rest apart from then on.
TEST_F(Campaigns, ABatchJobThatCarriesTheRestOfTheAudienceCarriesOn) {
  add_families(6);
  const std::int64_t id = draft();
  set_status(id, "sending");
  must(db::execute_sql(*desk.conn, "UPDATE campaigns SET stats_json = ?1 WHERE id = ?2",
                       {Json{{"recipients", 6}}.dump(), id}));
  must(flow::enqueue_job(*desk.conn, "campaign_batch", 0,
                         {{"campaign_id", id}, {"lead_ids", {4, 3, 2, 1}}, {"batch", 3}, {"total", 6}}));
  pass();
  EXPECT_EQ(recipients(id), Json::parse("[1]"));
  const Json rest = desk.rows("SELECT payload_json FROM jobs WHERE done = 0")[0]["payload"];
  EXPECT_FALSE(rest.contains("lead_ids"));
  clock.advance(1);
  pass();
  EXPECT_EQ(status(id), "sent");
  EXPECT_EQ(recipients(id), Json::array());
  Json reached = Json::array();
  for (const Json& row : desk.rows("SELECT lead_id FROM messages WHERE campaign_id = ?1 ORDER BY id", {id}))
    reached.push_back(row["lead_id"]);
  EXPECT_EQ(reached, Json::parse("[4,3,2,1]"));
  const Json events = progress();
  ASSERT_EQ(events.size(), 3u);  // saved, on the way, sent
  EXPECT_EQ(events[1]["body"], "5 of 6");
  EXPECT_EQ(events[2]["body"], "6 messages");
  EXPECT_EQ(events[2]["data"], Json::parse(R"({"campaign_id":1,"done":true,"queued":6,"recipients":6})"));
}

// The families a campaign will no longer reach are not kept: a stopped
// campaign drops them at its next batch, a deleted one (as a reset deletes
// every campaign) with its row.
TEST_F(Campaigns, TheRestOfTheAudienceGoesWithAStoppedOrDeletedCampaign) {
  struct Case {
    const char* name;
    const char* stop;
  };
  const Case cases[] = {{"stopped", "UPDATE campaigns SET status = 'cancelled'"}, {"deleted", "DELETE FROM campaigns"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(db::execute_batch(*desk.conn, "DELETE FROM leads; DELETE FROM campaigns; DELETE FROM jobs;"));
    add_families(6);
    const std::int64_t id = draft();
    must(desk.call("campaigns.send", {{"id", id}}));
    pass();
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_recipients"), 4);
    must(db::execute_batch(*desk.conn, c.stop));
    clock.advance(1);
    pass();
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_recipients"), 0);
  }
}

TEST_F(Campaigns, CancelAndDeleteFollowTheStatus) {
  const std::int64_t id = draft();
  EXPECT_EQ(desk.answer("campaigns.cancel", {{"id", id}}),
            "invalid: Only a campaign that is scheduled or going out can be stopped.");
  set_status(id, "sending");
  EXPECT_EQ(desk.answer("campaigns.delete", {{"id", id}}), "conflict: Stop the campaign before deleting it.");
  EXPECT_EQ(desk.data("campaigns.cancel", {{"id", id}})["status"], "cancelled");
  EXPECT_EQ(progress().back()["title"], "Campaign stopped");
  EXPECT_EQ(desk.answer("campaigns.delete", {{"id", id}}), "null");
  EXPECT_EQ(status(id), "gone");
  EXPECT_EQ(desk.answer("campaigns.delete", {{"id", id}}), "not_found: That record no longer exists.");
  EXPECT_EQ(desk.answer("campaigns.get", {{"id", "1"}}), "invalid: `id` is required.");
}

TEST_F(Campaigns, FiguresOfACampaignThatWentOutComeFromItsMessages) {
  const std::int64_t first = desk.add_lead("First"), second = desk.add_lead("Second");
  const std::int64_t id = draft();
  must(db::execute_sql(
      *desk.conn, "UPDATE campaigns SET status = 'sent', stats_json = '{\"recipients\":12,\"sent\":1}' WHERE id = ?1",
      {id}));
  EXPECT_EQ(desk.data("campaigns.get", {{"id", id}})["stats"],
            Json::parse(R"({"recipients":12,"sent":1,"delivered":0,"read":0,"replied":0,"failed":0})"));
  const char* statuses[] = {"sent", "sent", "delivered", "delivered", "delivered",
                            "read", "read", "read",      "read",      "failed"};
  for (int i = 0; i < 10; ++i) {
    Json message{{"campaign_id", id}, {"status", statuses[i]}};
    if (i < 9) message["sent_at"] = "2026-12-08T11:00:00Z";
    desk.add_message(first, message);
  }
  // Refused by the operator after it left: failed, and so not sent as well; a
  // queued one is neither yet.
  desk.add_message(second, {{"campaign_id", id}, {"status", "failed"}, {"sent_at", "2026-12-08T11:00:00Z"}});
  desk.add_message(second, {{"campaign_id", id}, {"status", "queued"}});
  for (const std::int64_t lead : {first, first, second})
    desk.add_message(lead, {{"campaign_id", id}, {"direction", "in"}, {"status", "received"}});
  EXPECT_EQ(desk.data("campaigns.get", {{"id", id}})["stats"],
            Json::parse(R"({"recipients":12,"sent":9,"delivered":7,"read":4,"replied":2,"failed":2})"));
  must(db::execute_sql(*desk.conn, "UPDATE campaigns SET stats_json = '{\"recipients\":3}'"));
  EXPECT_EQ(desk.data("campaigns.get", {{"id", id}})["stats"]["recipients"], 12);
}

TEST_F(Campaigns, AScheduledCampaignStartsAtItsTimeOrFallsBackToDraft) {
  add_families(2);
  const Json at_noon{{"status", "scheduled"}, {"scheduled_at", "2026-12-08T12:00:00Z"}};
  const std::int64_t reachable = draft(at_noon);
  Json nobody = at_noon;
  nobody["segment"] = {{"stage_keys", {"trial"}}};
  const std::int64_t unreachable = draft(nobody);
  pass();
  EXPECT_EQ(status(reachable), "scheduled");
  clock.advance(7 * 60);
  pass();
  EXPECT_EQ(status(reachable), "sending");
  EXPECT_EQ(status(unreachable), "draft");
  clock.advance(1);
  pass();
  EXPECT_EQ(status(reachable), "sent");
  EXPECT_EQ(desk.rows("SELECT scheduled_at FROM campaigns WHERE id = ?1", {reachable})[0]["scheduled_at"],
            "2026-12-08T12:00:00Z");
}

// The tick reads a due campaign's audience before it takes the lock; the pass
// takes that reading only while the campaign still asks for the same audience.
TEST_F(Campaigns, AScheduledStartTakesTheAudienceReadAheadOnlyWhileItStillApplies) {
  add_families(3);
  const Json at_noon{{"status", "scheduled"}, {"scheduled_at", "2026-12-08T12:00:00Z"}};
  const std::int64_t unchanged = draft(at_noon);
  const std::int64_t narrowed = draft(at_noon);
  const std::int64_t stopped = draft(at_noon);
  clock.advance(7 * 60);
  const auto ready = must(flow::read_due_audiences(*desk.conn, db::now_iso()));
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(ready[0].reachable_ids.size(), 3u);

  desk.add_lead("Arrived meanwhile", {{"score", 99}});
  save({{"id", narrowed}, {"segment", {{"stage_keys", {"trial"}}}}});
  set_status(stopped, "draft");
  must(flow::flow_tick(*desk.conn, flow::ReadAhead{ready, std::nullopt}));

  EXPECT_EQ(status(unchanged), "sending");
  EXPECT_EQ(desk.rows("SELECT stats_json FROM campaigns WHERE id = ?1", {unchanged})[0]["stats"]["recipients"], 3);
  EXPECT_EQ(status(narrowed), "draft");  // read again: nobody is in the trial stage
  EXPECT_EQ(status(stopped), "draft");
}

// A workspace from before the claims had their own table kept a start's
// claim as a recipient before the audience (position -1, the claim's number
// as its lead): it opens with the claim carried over and that row gone, and
// a deleted campaign takes its claim with it.
TEST_F(Campaigns, AnOlderWorkspacesClaimIsCarriedOverOnOpen) {
  const std::int64_t claimed = draft();
  const std::int64_t plain = draft();
  must(db::execute_batch(*desk.conn, R"sql(
    DROP TRIGGER campaign_recipients_gone;
    DROP TABLE campaign_send_claims;
    CREATE TRIGGER campaign_recipients_gone AFTER DELETE ON campaigns BEGIN
      DELETE FROM campaign_recipients WHERE campaign_id = OLD.id;
    END;)sql"));
  must(db::execute_sql(*desk.conn,
                       "INSERT INTO campaign_recipients (campaign_id, position, lead_id) VALUES "
                       "(?1, -1, 7), (?1, 0, 5), (?1, 1, 6), (?2, 0, 5)",
                       {claimed, plain}));
  test::migrate_with_outbox(*desk.conn);
  EXPECT_EQ(desk.rows("SELECT campaign_id, claim FROM campaign_send_claims"),
            Json::parse("[{\"campaign_id\": " + std::to_string(claimed) + ", \"claim\": 7}]"));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_recipients WHERE position < 0"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_recipients"), 3);
  must(db::execute_sql(*desk.conn, "DELETE FROM campaigns WHERE id = ?1", {claimed}));
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_send_claims"), 0);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM campaign_recipients"), 1);
}

}  // namespace

namespace {

struct CampaignReadPlans : Campaigns {};

// A campaign's figures count its messages from an index of campaign messages
// alone, never by walking every message of the workspace.
TEST_F(CampaignReadPlans, FiguresAreCountedFromTheCampaignIndex) {
  const std::int64_t id = draft();
  set_status(id, "sent");
  desk.add_message(desk.add_lead("Aziza"), {{"campaign_id", id}});
  const auto plans = test::plans_while(*desk.conn, "FROM messages WHERE campaign_id", [&] {
    desk.data("campaigns.get", {{"id", id}});
  });
  ASSERT_EQ(plans.size(), 2u);  // its messages out, the families that replied
  EXPECT_EQ(test::plan_faults(plans, {{"messages_campaign"}}, {"messages"}), std::vector<std::string>());
}

// A batch of a campaign going out reads its slice of the audience, drops what
// it queued and finds the end of what is left by one seek each in the kept
// audience's key, however many families are still to reach.
TEST_F(CampaignReadPlans, ABatchSeeksItsSliceOfTheAudience) {
  add_families(29);
  desk.data("campaigns.send", {{"id", draft()}});
  const auto plans = test::plans_while(*desk.conn, "FROM campaign_recipients WHERE campaign_id", [&] { pass(); });
  ASSERT_EQ(plans.size(), 3u);  // the slice, the queued dropped, the end of the rest
  EXPECT_EQ(test::plan_faults(plans, {}, {"campaign_recipients"}), std::vector<std::string>());
  for (const test::StatementPlan& statement : plans) {
    SCOPED_TRACE(statement.sql);
    const bool by_position = statement.sql.find("position <") != std::string::npos;
    EXPECT_THAT(statement.plan, ::testing::HasSubstr(by_position ? "(campaign_id=? AND position" : "(campaign_id=?)"));
  }
}

// The audience of every lead, the preview's and the list's common case, is
// read in its order from one index alone: no sort, no visit of the lead rows.
TEST_F(CampaignReadPlans, TheWholeAudienceIsWalkedFromItsIndex) {
  const auto plans = test::plans_while(*desk.conn, "FROM leads l",
                                       [&] { must(flow::segment_audience(*desk.conn, Json::object(), "sms")); });
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(test::plan_faults(plans, {{"leads_audience"}, {"l"}}, {"leads"}), std::vector<std::string>());
  EXPECT_THAT(plans[0].plan, ::testing::HasSubstr("COVERING INDEX leads_audience"));
}

}  // namespace
