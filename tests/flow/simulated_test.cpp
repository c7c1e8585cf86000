// The sample world on its own: enquiries, missed calls and replies on demand,
// and the tick's paced activity.
#include <regex>

#include "flow/campaigns.hpp"
#include "flow_desk.hpp"

namespace {

using db::Json;
using test::FlowClock;
using test::FlowDesk;
using test::must;

// Surnames stand in the form without the final `a`; `expect_well_named` takes that letter off a
// woman's surname before it looks here.
constexpr const char* kSurnames[] = {"Karimov",  "Rahimov",  "Yusupov", "Abdullayev", "Tursunov", "Nazarov",
                                     "Ismoilov", "Xolmatov", "Saidov",  "Mirzayev",   "Qodirov",  "Usmonov",
                                     "Normatov", "Hamidov",  "Sobirov", "Olimov"};
constexpr const char* kWomenAndGirls[] = {"Dilfuza",  "Nargiza", "Gulnora", "Shahnoza", "Mohira", "Zulfiya",
                                          "Feruza",   "Redura",  "Malika",  "Barno",    "Lola",   "Umida",
                                          "Saida",    "Dildora", "Sevinch", "Madina",   "Zarina", "Mubina",
                                          "Shahzoda", "Asal",    "Laylo",   "Iroda",    "Kamila", "Soliha"};

// The elements are `const char*` but `name` is a `std::string`, so `std::find` compares the text
// and not the pointers. The match is exact, capitals included.
bool listed(const auto& list, const std::string& name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// A person's name: a listed first name and the surname in the form the first name asks for.
void expect_well_named(const std::string& full_name) {
  SCOPED_TRACE(full_name);
  const auto blank = full_name.find(' ');
  // Without a blank, `blank + 1` would wrap round to 0 and the whole name would pass for the
  // surname. ASSERT leaves this function only; the calling test goes on with its next check.
  ASSERT_NE(blank, std::string::npos);
  const std::string first = full_name.substr(0, blank), surname = full_name.substr(blank + 1);
  // A listed first name asks for the longer surname: "Dilfuza Nazarova" must end in `a`, and
  // "Nazarov" must be in the list. A first name outside the list is itself not checked, but its
  // surname must then be listed exactly as it stands.
  if (listed(kWomenAndGirls, first)) {
    ASSERT_EQ(surname.back(), 'a');
    EXPECT_TRUE(listed(kSurnames, surname.substr(0, surname.size() - 1)));
  } else {
    EXPECT_TRUE(listed(kSurnames, surname));
  }
}

// Members are built in the order they are declared, so the clock stands at 11:53:00 before the
// desk is made, and it outlives the desk. Expected times in the tests are written out against this
// instant.
struct SampleDesk : ::testing::Test {
  FlowClock clock{"2026-12-08T11:53:00Z"};
  FlowDesk desk;
  // The id that the insert in `SetUp` has to receive. It holds as long as the desk starts with two
  // users, 1 the admin and 2 an agent; one more user there would shift it.
  std::int64_t vali = 3;

  void SetUp() override {
    // The tests count on the ids given here: the online source and the course are both 1, and the
    // walk-in source is 2. The price comes back as the value of a new enquiry.
    must(db::execute_batch(*desk.conn, R"sql(
      INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
        ('vali', 'x', 'Vali Valiyev', 'agent', '2026-12-01T00:00:00Z');
      INSERT INTO sources (key, name, kind) VALUES ('instagram', 'Instagram', 'social'), ('walkin', 'Walk-in', 'offline');
      INSERT INTO courses (name, price) VALUES ('English', 600000);)sql"));
    // `demo.pulse` refuses to work while this setting is false, so the tests below need it in
    // place before they start.
    desk.set("is_demo", true);
  }
  // For pulses that must succeed, as the result goes through `must`. Tests of a refusal use
  // `desk.answer`, which gives the error as text.
  Json pulse(const char* kind, std::int64_t user) { return must(desk.call("demo.pulse", {{"kind", kind}}, user)); }
  Json lead(std::int64_t id) { return desk.rows("SELECT * FROM leads WHERE id = ?1", {id})[0]; }
  // Gives an empty optional when the key has no row, which lets `ActivityComesAtItsMoment` tell a
  // missing moment from a stored one.
  std::optional<Json> stored(const char* key) { return db::stored_setting(*desk.conn, key); }
};

// Some cases break two rules at once to fix the order of the checks: outside the sample with no
// kind, the answer is about the workspace. A kind of blanks counts as missing, while capitals or a
// blank inside make it an unknown kind.
TEST_F(SampleDesk, PulseRefusals) {
  struct Case {
    const char* name;
    Json args;
    std::optional<std::int64_t> user;
    bool sample;
    const char* expect;
  };
  const Case cases[] = {
      {"not signed in", {{"kind", "lead"}}, std::nullopt, true, "unauthorized: Sign in to continue."},
      {"not the sample, no kind", Json::object(), 2, false, "invalid: This only works in the sample workspace."},
      {"no kind", Json::object(), 2, true, "invalid: `kind` is required."},
      {"blank kind", {{"kind", "  "}}, 2, true, "invalid: `kind` is required."},
      {"kind in capitals",
       {{"kind", "Lead"}},
       2,
       true,
       "invalid: Choose what should happen: a lead, a reply or a missed call."},
      {"kind with a blank inside",
       {{"kind", "missed call"}},
       2,
       true,
       "invalid: Choose what should happen: a lead, a reply or a missed call."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, since one of them turns the sample off and the next needs it on.
    desk.set("is_demo", c.sample);
    EXPECT_EQ(desk.answer("demo.pulse", c.args, c.user), c.expect);
  }
  // One count after the loop is enough: a lead written by any refused call would still be there.
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM leads"), 0);
}

TEST_F(SampleDesk, AnAgentsEnquiryComesToThemAndAnAdminsGoesInTurn) {
  // The sample's welcome automation gives each new enquiry its owner by round robin.
  must(db::execute_sql(*desk.conn, R"sql(
    INSERT INTO automations (name, enabled, trigger_json, actions_json, created_at)
    VALUES ('Welcome', 1, '{"type":"lead_created"}', '[{"type":"assign_owner","strategy":"round_robin"}]',
            '2026-12-01T00:00:00Z'))sql"));
  // With the turn last at agent 2, round robin would hand the next enquiry to agent 3. An enquiry
  // that stays with 2 therefore shows that asking for it decided the owner, not the automation.
  desk.set("rr_last_agent", 2);
  const Json mine = pulse(" lead ", 2);  // Ali asks; blanks around the kind are trimmed
  EXPECT_EQ(lead(mine["lead_id"])["owner_id"], 2);
  // The agent's own enquiry must not use up a turn, or the next agent in line would be passed
  // over.
  EXPECT_EQ(*stored("rr_last_agent"), 2);
  const Json next = pulse("lead", 1);  // the admin leaves the turn where it was
  EXPECT_EQ(lead(next["lead_id"])["owner_id"], vali);
  // The admin's enquiry does take a turn: the pointer goes from 2 to 3 together with the owner.
  EXPECT_EQ(*stored("rr_last_agent"), vali);
  const Json created = lead(mine["lead_id"]);
  EXPECT_EQ(mine["title"], created["full_name"].get<std::string>() + " enquired via Instagram");
  EXPECT_EQ(created["stage_id"], 1);
  EXPECT_EQ(created["course_id"], 1);
  // Nobody typed this value; it is the price of the course picked for the enquiry.
  EXPECT_EQ(created["value"], 600000);
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM events WHERE kind = 'lead.created'"), 2);
}

TEST_F(SampleDesk, EnquiriesFollowTheNamingRules) {
  // Twelve digits after the plus: 998, one of nine two-digit prefixes, then seven more.
  // `regex_match` has to cover the whole text, so a blank or an extra digit fails.
  const std::regex phone(R"(\+998(90|91|93|94|95|97|98|99|88)\d{7})");
  // The enquiries are drawn at random, so one would show a single combination; sixty give both
  // kinds of contact a good chance to turn up.
  for (int i = 0; i < 60; ++i) {
    const flow::SamplePulse made = must(flow::simulate_new_lead(*desk.conn));
    const Json enquiry = lead(*made.lead_id);
    SCOPED_TRACE(enquiry.dump());
    EXPECT_TRUE(std::regex_match(enquiry["phone"].get<std::string>(), phone));
    expect_well_named(enquiry["full_name"]);
    const std::int64_t age = enquiry["student_age"];
    // The age cannot tell the two kinds apart, as 16 and 17 fit both ranges. The kind of contact
    // decides which rules apply.
    if (enquiry["contact_kind"] == "parent") {
      expect_well_named(enquiry["student_name"]);
      EXPECT_GE(age, 7);
      EXPECT_LE(age, 17);
      // The note calls the child by first name only, so the expected text is built from the first
      // word of the stored name and the stored age.
      const std::string child = db::first_word(enquiry["student_name"].get<std::string>());
      EXPECT_EQ(enquiry["note"], "Asked about English for " + child + ", " + std::to_string(age) + ".");
    } else {
      EXPECT_EQ(enquiry["contact_kind"], "student");
      // A student who writes in person is the lead, so the separate name stays null rather than
      // repeating `full_name`.
      EXPECT_EQ(enquiry["student_name"], nullptr);
      EXPECT_GE(age, 16);
      EXPECT_LE(age, 25);
      EXPECT_EQ(enquiry["note"], "Asked about English: evening groups.");
    }
    EXPECT_EQ(enquiry["source_id"], 1);  // a walk-in never enquires online
  }
}

TEST_F(SampleDesk, AnEnquiryWithoutSourceOrCourse) {
  // Rows that are switched off count as absent: with nothing active to pick, the enquiry must
  // still be made, with null for both ids.
  must(db::execute_batch(*desk.conn, "UPDATE sources SET active = 0; UPDATE courses SET active = 0;"));
  const flow::SamplePulse made = must(flow::simulate_new_lead(*desk.conn));
  const Json enquiry = lead(*made.lead_id);
  // The title leaves out the whole " via ..." part instead of ending in an empty source name.
  EXPECT_EQ(made.title, enquiry["full_name"].get<std::string>() + " enquired");
  EXPECT_EQ(enquiry["source_id"], nullptr);
  EXPECT_EQ(enquiry["course_id"], nullptr);
  // The course name is replaced by general words. Only that piece is looked for, because the rest
  // of the note depends on the kind of contact.
  EXPECT_NE(enquiry["note"].get<std::string>().find("the courses"), std::string::npos);
}

TEST_F(SampleDesk, AMissedCallLandsOnTheAgentsOwnLead) {
  // Just one of the three leads can be chosen: the first belongs to user 1, and the third has no
  // phone, although its score of 99 would put it ahead if score were all that counted.
  desk.add_lead("Zarina Saidova", {{"owner_id", 1}});
  const std::int64_t own = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  desk.add_lead("Ali without a phone", {{"owner_id", 2}, {"phone", ""}, {"score", 99}});
  // Repeated so that a lucky pick cannot pass: five pulses must all land on the same lead.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pulse("missed_call", 2)["lead_id"], own);
  const Json call = desk.rows("SELECT * FROM calls")[0];
  EXPECT_EQ(call["user_id"], 2);
  EXPECT_EQ(call["direction"], "in");
  EXPECT_EQ(call["outcome"], "no_answer");
  // An unanswered call has no length, so its start and its end below are the same instant.
  EXPECT_EQ(call["duration_sec"], 0);
  EXPECT_EQ(call["started_at"], "2026-12-08T11:53:00Z");
  EXPECT_EQ(call["ended_at"], "2026-12-08T11:53:00Z");
  const Json activity = desk.rows("SELECT title, body, user_id, meta_json FROM activities WHERE kind = 'call'")[0];
  EXPECT_EQ(activity["title"], "Missed call");
  // The activity on the lead uses the first name, while the event and its notice give the full
  // name.
  EXPECT_EQ(activity["body"], "Aziza called and nobody picked up.");
  // Nobody on the staff did this, so the activity has no user, although the call row itself is
  // booked to the agent.
  EXPECT_EQ(activity["user_id"], nullptr);
  // The column `meta_json` comes back parsed under the name `meta`. The call id is 1 because the
  // first of the five activities is read.
  EXPECT_EQ(activity["meta"], Json::parse(R"({"call_id":1,"duration_sec":0,"outcome":"no_answer"})"));
  const Json event = desk.rows("SELECT title, body, user_id, lead_id FROM events WHERE kind = 'call.finished'")[0];
  EXPECT_EQ(event["title"], "Missed call from Aziza Karimova");
  EXPECT_EQ(event["body"], "Nobody picked up. Call back as soon as you can.");
  EXPECT_EQ(event["user_id"], nullptr);
  // A null user addresses the notice to everyone, and each of the five pulses leaves one of its
  // own.
  EXPECT_EQ(
      desk.count("SELECT COUNT(*) FROM notices WHERE user_id IS NULL AND title = 'Missed call from Aziza Karimova'"),
      5);
}

TEST_F(SampleDesk, AMissedCallOnAnUnownedLeadIsTheCallersAndNeedsAPhone) {
  // The same refusal is expected with no lead at all and with a lead that has an empty phone, so
  // neither case may slip through as a call.
  EXPECT_EQ(desk.answer("demo.pulse", {{"kind", "missed_call"}}, 1), "invalid: There is no open lead who could call.");
  desk.add_lead("No phone", {{"phone", ""}});
  EXPECT_EQ(desk.answer("demo.pulse", {{"kind", "missed_call"}}, 1), "invalid: There is no open lead who could call.");
  const std::int64_t unowned = desk.add_lead("Dilfuza Nazarova");
  EXPECT_EQ(pulse("missed_call", 1), Json({{"lead_id", unowned}, {"title", "Missed call from Dilfuza Nazarova"}}));
  // The lead has no owner to book the call to, so it goes to the user who asked for the pulse.
  EXPECT_EQ(desk.rows("SELECT user_id FROM calls")[0]["user_id"], 1);
}

TEST_F(SampleDesk, AReplyAnswersTheNewestMessageAndTellsEveryone) {
  const std::int64_t family = desk.add_lead("Aziza Karimova", {{"owner_id", 2}});
  // The campaign must exist before the message, which refers to it by the id 1.
  must(db::execute_batch(*desk.conn,
                         "INSERT INTO campaigns (name, channel, created_at) VALUES ('Open day', 'sms', 'x')"));
  desk.add_message(family, {{"body", "Our prices for the new term"}, {"campaign_id", 1}, {"status", "sent"}});
  const Json reply = pulse("reply", 2);
  EXPECT_EQ(reply, Json({{"lead_id", family}, {"title", "Aziza Karimova replied"}}));
  const Json incoming = desk.rows("SELECT channel, campaign_id, seen FROM messages WHERE direction = 'in'")[0];
  // The reply takes campaign and channel from the message it answers, so that it can be counted
  // for the campaign.
  EXPECT_EQ(incoming["campaign_id"], 1);
  EXPECT_EQ(incoming["channel"], "sms");
  // Comparing the whole list also proves that a single event was written, and its null user means
  // it is for everyone.
  EXPECT_EQ(desk.rows("SELECT user_id FROM events WHERE kind = 'message.received'"),
            Json::parse(R"([{"user_id":null}])"));
  // An unread reply waits for the staff: the family has nothing more to answer, and
  // with no other open lead nobody can write first either.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET do_not_contact = 1"));
  EXPECT_EQ(desk.answer("demo.pulse", {{"kind", "reply"}}, 2), "invalid: There is no open lead who could write.");
}

TEST_F(SampleDesk, WithNothingToAnswerAFamilyWritesFirst) {
  // The installed app decides the channel of a first message, which is why "app" is expected below
  // and not "sms".
  const std::int64_t family = desk.add_lead("Aziza Karimova", {{"app_installed", true}});
  desk.add_message(family, {{"channel", "email"}, {"status", "read"}});  // e-mail is never answered this way
  const Json reply = pulse("reply", 1);
  EXPECT_EQ(reply["lead_id"], family);
  const Json incoming = desk.rows("SELECT channel, campaign_id, body FROM messages WHERE direction = 'in'")[0];
  EXPECT_EQ(incoming["channel"], "app");
  // With no message being answered there is no campaign to carry over.
  EXPECT_EQ(incoming["campaign_id"], nullptr);
  const std::string body = incoming["body"];
  // The opening line is picked from three, so the test accepts any of them and prints the text if
  // it is none.
  EXPECT_TRUE(body == "Hello, are there places left in the evening group?" ||
              body == "Good afternoon. Can we come and see the centre tomorrow?" ||
              body == "Hello. Until what time are you open today?")
      << body;
}

// What a sample family does changes its lead as anything done by hand does: the
// lead is scored again.
TEST_F(SampleDesk, ASampleReplyOrMissedCallScoresTheLeadAgain) {
  for (const char* kind : {"reply", "missed_call"}) {
    SCOPED_TRACE(kind);
    // The earlier families neither write nor call again.
    must(db::execute_sql(*desk.conn, "UPDATE leads SET do_not_contact = 1, phone = ''"));
    const std::int64_t family =
        desk.add_lead("Aziza Karimova", {{"owner_id", 2}, {"score", 1}, {"temperature", "stale"}});
    EXPECT_EQ(pulse(kind, 2)["lead_id"], family);
    const Json scored = lead(family);
    EXPECT_NE(scored["score"], 1);
    EXPECT_TRUE(scored["temperature"] == "hot" || scored["temperature"] == "warm" || scored["temperature"] == "cold")
        << scored["temperature"];
  }
}

struct SampleTick : SampleDesk {
  // One tick by hand. Time stands still between calls unless a test moves it, so the stored moment
  // alone decides what happens.
  void pass() { must(flow::flow_tick(*desk.conn)); }
};

TEST_F(SampleTick, ActivityComesAtItsMoment) {
  struct Case {
    const char* name;
    bool activity;
    std::optional<Json> moment;
    bool enquiry;
    // Whether the pass must write a new `sim_next_at`. It can do so without an enquiry, as when
    // the moment is missing or too long past.
    bool moved;
  };
  // The clock stands at 11:53:00. A moment reached by up to 300 seconds still brings its enquiry;
  // at 301 it is dropped and just a new moment is set, so a desk that was closed for long does not
  // act on an old plan.
  const Case cases[] = {
      {"activity off", false, std::nullopt, false, false},
      {"no moment yet", true, std::nullopt, false, true},
      {"a moment of the wrong type", true, Json(5), false, true},
      {"ahead", true, Json("2026-12-08T11:53:01Z"), false, false},
      {"exactly now", true, Json("2026-12-08T11:53:00Z"), true, true},
      {"300 seconds late", true, Json("2026-12-08T11:48:00Z"), true, true},
      {"301 seconds late", true, Json("2026-12-08T11:47:59Z"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the moment left by the case before, so that a case without one really starts with
    // no row.
    must(db::execute_batch(*desk.conn, "DELETE FROM settings WHERE key = 'sim_next_at'"));
    desk.set("demo_activity", c.activity);
    if (c.moment) desk.set("sim_next_at", *c.moment);
    // Leads pile up from case to case, so the change is measured and not the total.
    const std::int64_t leads = desk.count("SELECT COUNT(*) FROM leads");
    pass();
    EXPECT_EQ(desk.count("SELECT COUNT(*) FROM leads") - leads, c.enquiry ? 1 : 0);
    const auto after = stored("sim_next_at");
    if (c.moved) {
      ASSERT_TRUE(after && after->is_string());
      // The next moment lies 90 to 150 seconds after now. Comparing as text works because both
      // times have the same fixed-width UTC form.
      EXPECT_GE(after->get<std::string>(), "2026-12-08T11:54:30Z");
      EXPECT_LE(after->get<std::string>(), "2026-12-08T11:55:30Z");
    } else {
      // Left exactly as it was: still absent with activity off, still one second ahead when the
      // moment has not come.
      EXPECT_EQ(after, c.moment);
    }
  }
}

TEST_F(SampleTick, AFullFirstStageTakesNoMoreEnquiries) {
  // The limit is 24 leads in the first stage. With 23 there and one in stage 2, the first pass
  // still adds one; if the lead further along counted too, that pass would already find the desk
  // full.
  for (int i = 0; i < 23; ++i) desk.add_lead("Waiting " + std::to_string(i));
  desk.add_lead("Further along", {{"stage_id", 2}});
  desk.set("demo_activity", true);
  desk.set("sim_next_at", "2026-12-08T11:53:00Z");
  pass();
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM leads WHERE stage_id = 1"), 24);
  // The first pass moved the moment on, so it has to be set back; otherwise the second pass would
  // add nothing merely because it was too early.
  desk.set("sim_next_at", "2026-12-08T11:53:00Z");
  pass();
  EXPECT_EQ(desk.count("SELECT COUNT(*) FROM leads WHERE stage_id = 1"), 24);
}

}  // namespace
