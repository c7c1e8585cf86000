/*
 * Checks what the desk suggests while calling or writing to a lead: the best time to call, the
 * next words of a script and the permitted written channel. The best-time cases place calls at
 * offsets from a stopped clock, ask for the suggestion and compare the whole text. A separate test
 * repeats this on a workspace file, where the desk's window is kept between questions. The advice
 * cases store a script and an open call before asking, while the channel is worked out from a
 * lead's JSON alone.
 */
#include <functional>

#include "support/disk_workspace.hpp"

#include "lumoai/lead_desk.hpp"

namespace test {
namespace {

using db::Json;

// Saturday 2026-12-05 00:00 on the centre's clock, as an offset from the desk's clock.
constexpr std::int64_t kSaturday = -6 * kDay - 15 * 3600;
// A weekday: Tuesday 2026-12-08 00:00 on the centre's clock.
constexpr std::int64_t kTuesday = kSaturday + 3 * kDay;
constexpr std::int64_t kHour = 3600;

// `other` is a second lead whose calls shape the desk's window but are none of `lead_id`'s own.
struct BestTime : LeadDesk {
  std::int64_t lead_id = put_lead({{"full_name", "Dilnoza"}});
  std::int64_t other = put_lead({{"full_name", "Other"}});

  std::string best() { return must(lumoai::intel::best_time_to_call(*desk.conn, lead_id)); }
  // The time is an offset in seconds from the stopped clock, so the day constants above can be
  // added to hours directly. The outcome "interested" is one that counts as answered.
  void answered(std::int64_t lead, std::int64_t local) { put_call(lead, ali_id, "out", local, "interested"); }
};

struct BestTimeCase {
  const char* name;
  std::function<void(BestTime&)> calls;
  const char* best;
};

// A lead's own answered calls pick a two-hour window by their number, the earliest on a tie. They
// also pick weekends when more than half of them fall there. Without any, the desk's calls decide,
// and without enough of those the default is weekdays from 18:00 to 20:00.
TEST_F(BestTime, Edges) {
  const BestTimeCase cases[] = {
      {"no calls anywhere", [](BestTime&) {}, "Weekdays 18:00\u201320:00"},
      {"answered calls all on Saturdays",
       [](BestTime& d) {
         d.answered(d.lead_id, kSaturday + 18 * kHour);
         d.answered(d.lead_id, kSaturday + 19 * kHour);
       },
       "Weekends 18:00\u201320:00"},
      {"two weekend calls of four answered are weekdays",
       [](BestTime& d) {
         // Two of four is exactly half, which is not enough for weekends. The hours of all days
         // are pooled: 10, 10, 10 and 11 put four calls in the window from 10:00.
         d.answered(d.lead_id, kSaturday + 10 * kHour);
         d.answered(d.lead_id, kSaturday + kDay + 10 * kHour);
         d.answered(d.lead_id, kTuesday + 10 * kHour);
         d.answered(d.lead_id, kTuesday + kDay + 11 * kHour);
       },
       "Weekdays 10:00\u201312:00"},
      {"three weekend calls of five answered are weekends",
       [](BestTime& d) {
         // Three of five is more than half. The hours are 9, 10, 11, 9 and 9, so the window from
         // 09:00 holds four calls and the one from 10:00 two.
         for (int k = 0; k < 3; ++k) d.answered(d.lead_id, kSaturday + (9 + k) * kHour);
         d.answered(d.lead_id, kTuesday + 9 * kHour);
         d.answered(d.lead_id, kTuesday + 9 * kHour + 60);
       },
       "Weekends 09:00\u201311:00"},
      {"an answered call whose start cannot be read still counts against the weekend",
       [](BestTime& d) {
         d.answered(d.lead_id, kSaturday + 10 * kHour);
         d.answered(d.lead_id, kSaturday + kDay + 10 * kHour);
         d.answered(d.lead_id, kTuesday + 11 * kHour);
         // "soon" replaces the start. The call has no hour to add to a window but still belongs to
         // the total, so weekends have two of four rather than two of three.
         d.put_call(d.lead_id, d.ali_id, "out", 0, "callback", Json{{"started_at", "soon"}});
       },
       "Weekdays 10:00\u201312:00"},
      {"unanswered weekend calls count for neither",
       [](BestTime& d) {
         d.answered(d.lead_id, kSaturday + 10 * kHour);
         d.answered(d.lead_id, kTuesday + 11 * kHour);
         d.answered(d.lead_id, kTuesday + 12 * kHour);
         // Counting these four would make weekends five of seven; without them they are one of
         // three. The answered hours 10, 11 and 12 tie the windows from 10:00 and 11:00, and the
         // earlier one wins.
         for (int k = 0; k < 4; ++k) d.put_call(d.lead_id, d.ali_id, "out", kSaturday + (9 + k) * kHour, "no_answer");
       },
       "Weekdays 10:00\u201312:00"},
      {"Friday 21:30 UTC is Saturday on the centre's clock",
       [](BestTime& d) {
         d.answered(d.lead_id, kSaturday + 13 * kHour);
         // It falls at 02:30 on Saturday, making weekends two of two; read in UTC it would be a
         // Friday and only one of two. Its hour gives no window in the night: the 13:00 call
         // decides, and 12:00 to 14:00 is the earliest window holding it.
         d.answered(d.lead_id, kSaturday + 2 * kHour + 30 * 60);  // Friday 21:30 UTC
       },
       "Weekends 12:00\u201314:00"},
      {"on a tie the earlier window",
       [](BestTime& d) {
         // Windows begin on each hour, so 09:00 to 11:00 already holds the 10:00 call and comes
         // before the windows around 13:00.
         d.answered(d.lead_id, kTuesday + 10 * kHour);
         d.answered(d.lead_id, kTuesday + 13 * kHour);
       },
       "Weekdays 09:00\u201311:00"},
      {"the window with the most answered calls wins",
       [](BestTime& d) {
         d.answered(d.lead_id, kTuesday + 8 * kHour);
         d.answered(d.lead_id, kTuesday + 14 * kHour);
         d.answered(d.lead_id, kTuesday + 15 * kHour);
         // Two unanswered calls at 20:00 must not outweigh or tie with the two answered from
         // 14:00.
         d.put_call(d.lead_id, d.ali_id, "out", kTuesday + 20 * kHour, "no_answer");
         d.put_call(d.lead_id, d.ali_id, "out", kTuesday + 20 * kHour, "busy");
       },
       "Weekdays 14:00\u201316:00"},
      {"without answered calls of its own, the desk's best window",
       [](BestTime& d) {
         d.put_call(d.lead_id, d.ali_id, "out", kTuesday + 12 * kHour, "no_answer");
         for (int k = 0; k < 3; ++k) d.answered(d.other, kTuesday + 17 * kHour + k);
         // The desk is judged by the share answered, not the number. From 16:00 to 18:00 three of
         // four were answered, from 17:00 to 19:00 three of three, so the later window wins
         // although both hold three answered calls. Around 10:00 it is one of four.
         d.put_call(d.other, d.ali_id, "out", kTuesday + 16 * kHour, "no_answer");
         for (int k = 0; k < 3; ++k) d.put_call(d.other, d.ali_id, "out", kTuesday + 10 * kHour + k, "no_answer");
         d.answered(d.other, kTuesday + 10 * kHour + 5);
       },
       "Weekdays 17:00\u201319:00"},
      {"the desk needs three calls in a window",
       [](BestTime& d) {
         // Both calls were answered and share the window from 08:00, but two are too few, so the
         // default stands.
         d.answered(d.other, kTuesday + 8 * kHour);
         d.answered(d.other, kTuesday + 9 * kHour);
       },
       "Weekdays 18:00\u201320:00"},
  };
  for (const BestTimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one workspace, and a call left from the case before would shift the next
    // one's window.
    must(db::execute_sql(*desk.conn, "DELETE FROM calls"));
    c.calls(*this);
    EXPECT_EQ(best(), c.best);
  }
}

// The desk's window is kept a while for a workspace file; a new call is seen at once.
TEST(DeskWindow, ANewCallIsSeenAtOnceOnAWorkspaceFile) {
  // With the clock stopped, a kept window cannot grow old during the test: a changed answer has to
  // come from noticing the new calls.
  FixedClock clock{"2026-12-11T10:00:00Z"};
  const auto folder = disk_workspace("crm-desk-window", R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open');
    INSERT INTO users (username, password_hash, full_name, role, created_at)
      VALUES ('ali', 'x', 'Ali', 'agent', '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, stage_id, created_at, updated_at, stage_changed_at)
      VALUES ('Quiet', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),
             ('Other', 1, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');)sql",
                                     {});
  auto conn = must(db::open_connection((folder / "crm.db").string()));
  // The calls go to lead 2, so lead 1 has none of its own and gets the desk's window.
  const auto answered_at = [&](const char* instant) {
    must(db::execute_sql(
        *conn, "INSERT INTO calls (lead_id, user_id, started_at, outcome) VALUES (2, 1, ?1, 'interested')", {instant}));
  };
  EXPECT_EQ(must(lumoai::intel::best_time_to_call(*conn, 1)), "Weekdays 18:00\u201320:00");
  // 04:00 UTC is 09:00 on the centre's clock. The windows from 08:00 and 09:00 both hold the three
  // calls, and the earlier is given.
  for (const char* at : {"2026-12-08T04:00:00Z", "2026-12-08T04:10:00Z", "2026-12-08T04:20:00Z"}) answered_at(at);
  EXPECT_EQ(must(lumoai::intel::best_time_to_call(*conn, 1)), "Weekdays 08:00\u201310:00");
  must(db::execute_sql(*conn, "DELETE FROM calls"));
  // The table again holds three calls, so a check on their number alone would miss the change and
  // repeat 08:00. Now 07:00 UTC is 12:00 local, and the earliest window holding it starts at
  // 11:00.
  for (const char* at : {"2026-12-08T07:00:00Z", "2026-12-08T07:10:00Z", "2026-12-08T07:20:00Z"}) answered_at(at);
  EXPECT_EQ(must(lumoai::intel::best_time_to_call(*conn, 1)), "Weekdays 11:00\u201313:00");
}

struct Advice : LeadDesk {
  std::int64_t lead_id = put_lead({{"full_name", "Dilnoza"}});

  // The call has no outcome, so it is still going on, with its script and the ids of the steps
  // already covered.
  std::int64_t call_with(Json steps, Json done) {
    const std::int64_t script = put_script("Script", "first_call", true, std::move(steps));
    return put_call(lead_id, ali_id, "out", 0, std::nullopt, {{"script_id", script}, {"steps_done", std::move(done)}});
  }
  // No words means that nothing was heard yet; no advice means there is nothing to suggest.
  std::optional<std::string> advice(std::int64_t call, std::optional<std::string> words) {
    return must(lumoai::script_step_advice(*desk.conn, call, words));
  }
};

Json step(const char* id, const char* kind, const char* title, const char* expects = "") {
  return Json{{"id", id}, {"kind", kind}, {"title", title}, {"expects", expects}};
}

// A known objection in the words comes before the script, and the objections have an order of
// their own. Otherwise the first step not yet covered is suggested, phrased by its kind.
TEST_F(Advice, ObjectionsAndScriptSteps) {
  // The advice lowers the first letter and ends with a single full stop: "Book the trial..."
  // becomes "book the trial." and the level's own stop is not doubled.
  const Json steps = Json::array({step("s1", "say", "Greet"), step("s2", "ask", "Level", "The learner's level."),
                                  step("s3", "listen", "Goal"), step("s4", "close", "Book the trial...")});
  // In the first case "think" stands earlier in the sentence, but price is the stronger rule, and
  // capitals do not matter. Words are matched inside others, so "farm" counts as "far". Covered
  // ids that are no strings or name no step, such as 3 and "x", are ignored, which leaves the
  // first step open.
  struct Case {
    const char* name;
    Json done;
    std::optional<std::string> words;
    const char* advice;
  } cases[] = {
      {"think and price: price first", Json::array({"s1"}), "I need to THINK, the price is high",
       "Stay on value first: small groups, a free trial lesson, then the price."},
      {"far inside farm", Json::array(), "we live on a farm", "Name the nearest branch and offer the online group."},
      {"talk to my husband", Json::array(), "I will talk to my husband",
       "Agree a time to call back today, so the decision does not drift."},
      {"evening", Json::array(), "Only evenings",
       "Offer the evening and the weekend groups: one of them usually fits."},
      {"the child refuses", Json::array(), "He refuses to go",
       "Suggest the free trial lesson, so the child decides after trying it."},
      {"another centre", Json::array(), "She studies elsewhere already",
       "Ask what they like there, then offer a free level check to compare."},
      {"no known word: the next ask step", Json::array({"s1"}), "\u0414\u043e\u0440\u043e\u0433\u043e",
       "Next, ask about the learner's level."},
      {"no words: the first step", Json::array({3, "x"}), std::nullopt, "Next: greet."},
      {"a listen step falls back to its title", Json::array({"s1", "s2"}), std::nullopt, "Next, listen for goal."},
      {"a close step", Json::array({"s1", "s2", "s3"}), std::nullopt, "Time to close: book the trial."},
      {"every step covered", Json::array({"s1", "s2", "s3", "s4"}), std::nullopt,
       "Every step is covered: agree the next step and end the call."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advice(call_with(steps, c.done), c.words), std::optional<std::string>(c.advice));
  }
}

// A call without a script, a call that does not exist and a script without steps all give no
// advice rather than an error.
TEST_F(Advice, NothingToSayWithoutAScript) {
  const std::int64_t bare = put_call(lead_id, ali_id, "out", 0, std::nullopt);
  EXPECT_EQ(advice(bare, "hello"), std::nullopt);
  EXPECT_EQ(advice(999, std::nullopt), std::nullopt);
  EXPECT_EQ(advice(call_with(Json::array(), Json::array()), std::nullopt), std::nullopt);
}

// The order decides: a wish not to be contacted beats the app, the app beats SMS, and SMS beats
// e-mail. A phone without consent does not end the search, so e-mail still gets its turn. Consent
// must be the boolean true; the number 1 is not taken for it.
TEST(WrittenChannel, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    Json lead;
    std::optional<std::string> channel;
  } cases[] = {
      {"do not contact with the app", {{"do_not_contact", true}, {"app_installed", true}}, std::nullopt},
      {"the app", {{"app_installed", true}, {"phone", "+998"}, {"consent_sms", true}}, "app"},
      {"phone with consent",
       {{"phone", "+998"}, {"consent_sms", true}, {"email", "a@b.uz"}, {"consent_email", true}},
       "sms"},
      {"phone without consent, e-mail with",
       {{"phone", "+998"}, {"consent_sms", false}, {"email", "a@b.uz"}, {"consent_email", true}},
       "email"},
      {"consent given as 1 is no consent", {{"phone", "+998"}, {"consent_sms", 1}}, std::nullopt},
      {"nothing", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lumoai::intel::lead_written_channel(c.lead), c.channel);
  }
}

}  // namespace
}  // namespace test
