// The desk's insight cards: each kind word for word with its condition, the
// order by tone and the cap of seven, on small desks built for each.
#include <gtest/gtest.h>

#include "db/settings.hpp"
#include "lead_desk.hpp"
#include "lumoai/analyst.hpp"

namespace {

using db::Json;
using test::kDay;

// Builds a complete card, so comparing with it also fails on a missing or an extra field. The
// order of the fields does not matter, since JSON objects are compared by key.
Json card(const char* id, const char* tone, const std::string& title, const std::string& detail, const char* metric,
          const char* label, const char* route) {
  return Json{{"action", {{"label", label}, {"route", route}}},
              {"detail", detail},
              {"id", id},
              {"metric", metric},
              {"title", title},
              {"tone", tone}};
}

struct Insights : test::LeadDesk {
  // The cards are built anew on each call, so a test can change the rows and look again at once.
  Json cards() { return test::must(lumoai::build_nudges(*desk.conn)); }
  std::vector<std::string> ids() {
    std::vector<std::string> kinds;
    for (const Json& c : cards()) kinds.push_back(c["id"]);
    return kinds;
  }
  // Gives null when the desk shows no such card, so comparing with Json() checks for absence. A
  // card cut off by the cap of seven is absent here too.
  Json find(const char* id) {
    for (const Json& c : cards())
      if (c["id"] == id) return c;
    return Json();
  }
  void set(const std::string& sql) { test::must(db::execute_sql(*desk.conn, sql)); }
  // The first `won` leads are enrolled and the others are only contacted. All were created ten
  // days ago, inside the 90 days that the source cards cover. These leads also count towards the
  // other cards, so the enrolled ones show up in the forecast.
  std::int64_t add_source(const char* name, std::int64_t cost, int leads, int won) {
    const std::int64_t id =
        test::must(db::insert_row(*desk.conn, "sources", Json{{"key", name}, {"name", name}, {"monthly_cost", cost}}));
    for (int i = 0; i < leads; ++i)
      put_lead(Json{
          {"source_id", id}, {"stage_id", stage(i < won ? "enrolled" : "contacted")}, {"created_at", at(-10 * kDay)}});
    return id;
  }
};

TEST_F(Insights, ADeskWithNothingToShowHasNoCards) {
  set("UPDATE users SET monthly_enrol_goal = 0");  // no goal: no forecast to measure
  EXPECT_EQ(cards(), Json::array());
}

// The card counts the new leads waiting beyond the target and names the one
// first in line: the oldest, and of two created at the same instant the one
// entered first. A lead already called, however old, and one still within
// the target are not counted.
TEST_F(Insights, TheWaitingCardNamesTheLeadFirstInLine) {
  const std::int64_t called = put_lead(Json{{"full_name", "Called Long Ago"}, {"created_at", at(-3 * 3600)}});
  // Nobody answered, but the attempt alone takes the lead off the waiting list.
  put_call(called, ali_id, "out", -2 * 3600, "no_answer");
  put_lead(Json{{"full_name", "Entered First"}, {"created_at", at(-2 * 3600)}});
  put_lead(Json{{"full_name", "Entered Second"}, {"created_at", at(-2 * 3600)}});
  put_lead(Json{{"full_name", "Just Arrived"}, {"created_at", at(-60)}});
  EXPECT_EQ(find("waiting"), card("waiting", "danger", "2 new leads are waiting for a first call",
                                  "Entered First has waited 2 h. The target is 5 minutes: a lead called in the first "
                                  "five minutes enrols far more often.",
                                  "2 leads", "Open the call queue", "/calls"));
}

TEST_F(Insights, EveryKindOnOneBusyDeskInToneOrderCutToSeven) {
  put_lead(Json{{"full_name", "Aziza Karimova"}, {"created_at", at(-20 * 60)}});
  const std::int64_t farida = put_lead(Json{{"full_name", "Farida"}, {"stage_id", stage("contacted")}});
  // All three come from one family: the card's title counts families and gives 1, while its metric
  // counts messages and gives 3.
  for (int i = 0; i < 3; ++i) put_message(farida, "in", -3600, Json{{"seen", false}});
  for (int i = 0; i < 5; ++i) put_task(farida, ali_id, "call", -3600);
  put_lead(Json{{"full_name", "Gulya Tosheva"},
                {"stage_id", stage("contacted")},
                {"temperature", "hot"},
                {"score", 91},
                {"created_at", at(-10 * kDay)},
                {"last_contact_at", at(-5 * kDay)}});
  // Ads is both the best and the dearest source. It enrols 2 of 5 (40%) against 1 of 10 for Fair,
  // and three months of cost come to 3 000 000 / 2 = 1 500 000 for each enrolment, against 900 000
  // / 1 for Fair.
  add_source("Ads", 1000000, 5, 2);
  add_source("Fair", 300000, 10, 1);
  // The desk's clock stands at 15:00, so these calls fall at 18:10 the day before. The windows
  // from 17:00 and from 18:00 both hold all three calls, and the card names the earlier one.
  for (int i = 0; i < 3; ++i) put_call(farida, ali_id, "out", -kDay + 3 * 3600 + 600, "interested");

  // Two danger cards come first, then three warnings, one success and one primary, which fills the
  // seven places.
  EXPECT_EQ(ids(), (std::vector<std::string>{"waiting", "overdue", "unread", "hot-silent", "forecast", "best-source",
                                             "best-hour"}));
  EXPECT_EQ(find("waiting"), card("waiting", "danger", "1 new lead is waiting for a first call",
                                  "Aziza Karimova has waited 20 min. The target is 5 minutes: a lead called in the "
                                  "first five minutes enrols far more often.",
                                  "1 lead", "Open the call queue", "/calls"));
  EXPECT_EQ(find("overdue"), card("overdue", "danger", "5 follow-ups are overdue",
                                  "5 of them are ali's. A promised call that is not made is the quickest way to lose a "
                                  "family.",
                                  "5", "Open follow-ups", "/tasks"));
  EXPECT_EQ(find("unread"), card("unread", "warning", "1 family is waiting for an answer",
                                 "3 messages from families nobody has read yet. An answer within the hour keeps the "
                                 "conversation alive.",
                                 "3", "Open the inbox", "/inbox"));
  EXPECT_EQ(find("hot-silent"), card("hot-silent", "warning", "1 hot lead has gone quiet",
                                     "No contact for three days or more, starting with Gulya Tosheva (score 91). Hot "
                                     "leads cool within a week.",
                                     "1 lead", "Open leads", "/leads"));
  // The three enrolments are the two from Ads and the one from Fair.
  EXPECT_EQ(find("forecast"), card("forecast", "warning", "Heading for 3 of 36 enrolments this month",
                                   "3 enrolled so far and about 0 more expected from the open pipeline, against the "
                                   "team's goal of 36.",
                                   "3/36", "Open the forecast", "/reports/forecast"));
  EXPECT_EQ(find("best-source"), card("best-source", "success", "Ads brings the families who enrol",
                                      "2 of its 5 leads in the last 90 days enrolled (40%), the best of any source.",
                                      "40%", "Open sources", "/reports/sources"));
  EXPECT_EQ(find("best-hour"), card("best-hour", "primary", "Families answer best at 17:00\u201319:00",
                                    "100% of calls are answered then, against 100% across the day.", "100%",
                                    "Open activity", "/reports/activity"));
  // The eighth card, the dearest source, sorts last and is the one left out.
  set("DELETE FROM leads WHERE full_name = 'Aziza Karimova'");
  // With the waiting card gone only seven cards are left, so the neutral one now has a place.
  EXPECT_EQ(find("dear-source"), card("dear-source", "neutral", "Ads costs the most for each enrolment",
                                      "1 500 000 so'm for each family enrolled over 90 days (2 enrolments from 5 "
                                      "leads). Compare it with the other paid sources before the next budget.",
                                      "1 500 000 so'm", "Open sources", "/reports/sources"));
}

TEST_F(Insights, AWaitingLeadCountsOnlyPastTheTarget) {
  const std::int64_t lead = put_lead(Json{{"full_name", "Nodir"}, {"created_at", at(-4 * 60)}});
  auto created = [&](std::int64_t seconds) {
    set("UPDATE leads SET created_at = '" + at(-seconds) + "' WHERE id = " + std::to_string(lead));
  };
  EXPECT_EQ(find("waiting"), Json());
  // The wait is counted in whole minutes and must exceed the target: 359 seconds is still 5
  // minutes, while 360 seconds makes 6 and brings the card up.
  created(5 * 60 + 59);
  EXPECT_EQ(find("waiting"), Json());
  created(6 * 60);
  EXPECT_EQ(find("waiting")["metric"], "1 lead");
  // The same six-minute wait is within the longer target, so the setting is read each time the
  // cards are built.
  test::must(db::save_setting(*desk.conn, "first_response_minutes", Json(10)));
  EXPECT_EQ(find("waiting"), Json());
  created(11 * 60);
  EXPECT_NE(find("waiting")["detail"].get<std::string>().find("The target is 10 minutes"), std::string::npos);
  // A target that is not a whole number is not rounded: the default of 5 minutes applies.
  test::must(db::save_setting(*desk.conn, "first_response_minutes", Json(7.5)));
  EXPECT_NE(find("waiting")["detail"].get<std::string>().find("The target is 5 minutes"), std::string::npos);
  // A call, or a message from a user, ends the wait; an automatic message does not.
  put_message(lead, "out", -60, Json{{"user_id", nullptr}});
  EXPECT_NE(find("waiting"), Json());
  put_message(lead, "out", -60, Json{{"user_id", ali_id}});
  EXPECT_EQ(find("waiting"), Json());
}

// Silence is measured from the later of the last contact and the last message, and for a lead with
// neither from its creation. The card names the quiet lead with the highest score, here 85. The
// leads to be left out score 95 and more, so letting one in would change the name as well as the
// count.
TEST_F(Insights, TheQuietHotCardCountsOpenReachableHotLeadsSilentForThreeDays) {
  const struct {
    const char* name;
    std::int64_t score;
    Json columns;
    std::optional<std::int64_t> message_at;  // a message of either way, seconds from now
  } leads[] = {
      {"Quiet Since Monday", 80, {{"last_contact_at", at(-5 * kDay)}}, std::nullopt},
      {"Never Reached", 70, Json::object(), std::nullopt},
      {"Wrote Last Week", 85, {{"last_contact_at", at(-5 * kDay)}}, -7 * kDay},
      // Not quiet, or not to be called:
      {"Called Yesterday", 98, {{"last_contact_at", at(-kDay)}}, std::nullopt},
      {"Wrote Yesterday", 99, {{"last_contact_at", at(-5 * kDay)}}, -kDay},
      {"Asked Not To Be Called", 97, {{"do_not_contact", 1}}, std::nullopt},
      {"Enrolled Already", 96, {{"stage_id", stage("enrolled")}}, std::nullopt},
      {"Came In This Morning", 95, {{"created_at", at(-2 * 3600)}}, std::nullopt},
  };
  for (const auto& lead : leads) {
    Json row = {{"full_name", lead.name},
                {"temperature", "hot"},
                {"score", lead.score},
                {"stage_id", stage("contacted")},
                {"created_at", at(-10 * kDay)}};
    // A lead's own columns replace the defaults above, as with the created_at of the lead that
    // came in this morning.
    for (const auto& [key, value] : lead.columns.items()) row[key] = value;
    const std::int64_t id = put_lead(row);
    if (lead.message_at) put_message(id, "in", *lead.message_at, Json{{"seen", true}});
  }
  EXPECT_EQ(find("hot-silent"), card("hot-silent", "warning", "3 hot leads have gone quiet",
                                     "No contact for three days or more, starting with Wrote Last Week (score 85). "
                                     "Hot leads cool within a week.",
                                     "3 leads", "Open leads", "/leads"));
}

TEST_F(Insights, OverdueToneAndHolder) {
  const std::int64_t lead = put_lead(Json{{"full_name", "Farida"}});
  // Four overdue tasks are a warning; the fifth, added below, turns the card to danger.
  for (int i = 0; i < 4; ++i) put_task(lead, vali_id, "call", -3600);
  EXPECT_EQ(find("overdue")["tone"], "warning");
  // This task counts towards the total but not towards the holder's share, so the detail still
  // says 4.
  put_task(lead, 999, "call", -3600);  // nobody's: the holder is still vali
  EXPECT_EQ(find("overdue")["tone"], "danger");
  EXPECT_EQ(find("overdue")["detail"],
            "4 of them are vali's. A promised call that is not made is the quickest way to lose a family.");
  set("UPDATE tasks SET assignee_id = 999");
  // With no known user holding any of the tasks, the sentence about the holder is left out and the
  // card stays.
  EXPECT_EQ(find("overdue")["detail"], "A promised call that is not made is the quickest way to lose a family.");
}

TEST_F(Insights, TheForecastToneFollowsTheProjection) {
  set("UPDATE users SET monthly_enrol_goal = 5 WHERE role = 'agent'");  // goal 10
  set("UPDATE stages SET probability = 50 WHERE key = 'contacted'");
  // The clock is at 11 December, so a stage change a day ago falls in the current month and counts
  // as enrolled so far.
  for (int i = 0; i < 3; ++i) put_lead(Json{{"stage_id", stage("enrolled")}, {"stage_changed_at", at(-kDay)}});
  struct Case {
    int open_leads;  // half an enrolment each
    const char* tone;
    const char* title;
  };
  // The tone follows the rounded projection. Nine open leads give 3 + 4.5 = 7.5, shown as 8, which
  // reaches four fifths of the goal; unrounded it would fall short. Eight give 3 + 4 = 7 and a
  // warning, and fourteen give 3 + 7 = 10, the goal itself.
  const Case cases[] = {{9, "primary", "Heading for 8 of 10 enrolments this month"},
                        {8, "warning", "Heading for 7 of 10 enrolments this month"},
                        {14, "success", "On course for 10 enrolments this month"}};
  int open = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    set("DELETE FROM leads WHERE stage_id = " + std::to_string(stage("contacted")));
    // The contacted leads of the case before were deleted above, so the projection rests on this
    // case's leads and the three enrolled.
    for (open = 0; open < c.open_leads; ++open) put_lead(Json{{"stage_id", stage("contacted")}});
    EXPECT_EQ(find("forecast")["tone"], c.tone);
    EXPECT_EQ(find("forecast")["title"], c.title);
  }
  set("DELETE FROM leads WHERE stage_id = " + std::to_string(stage("contacted")));
  for (open = 0; open < 6; ++open) put_lead(Json{{"stage_id", stage("contacted")}});
  EXPECT_EQ(find("forecast")["tone"], "warning");  // 6 of 10: under four fifths
  set("UPDATE users SET monthly_enrol_goal = 0");
  // Without a goal there is nothing to measure against, so the card goes although leads are still
  // open.
  EXPECT_EQ(find("forecast"), Json());
}

TEST_F(Insights, SourcesNeedFiveLeadsAndTwoDifferentCosts) {
  // All four leads enrolled, a rate of 100%, yet the source is too small to be named.
  add_source("Alpha", 600000, 4, 4);  // never the best: four leads
  EXPECT_EQ(find("best-source"), Json());
  EXPECT_EQ(find("dear-source"), Json());  // only one cost
  add_source("Beta", 1000000, 5, 1);
  // Gamma ties with Beta on the rate but has 10 leads and 2 enrolments against 5 and 1, and it is
  // named although Beta comes first by name. As it costs nothing, the dearest source is chosen
  // between Beta, at 3 000 000 for one enrolment, and Alpha, at 1 800 000 / 4 = 450 000.
  add_source("Gamma", 0, 10, 2);  // the same 20%, later in name order
  EXPECT_EQ(find("best-source")["title"], "Gamma brings the families who enrol");
  EXPECT_EQ(find("dear-source")["title"], "Beta costs the most for each enrolment");
}

// Tones are matched exactly: "Danger" and "danger " do not rank as danger. They end up behind the
// neutral card, as does the card with no tone, in the order they were added. A and C share a tone
// and show that the sort is stable.
TEST(InsightOrder, ToneRanksKeepTheBuildOrderAmongEquals) {
  std::vector<Json> cards;
  // The first element spells out the pair type so that the others can be plain braces.
  for (auto [id, tone] : {std::pair{"A", "warning"},
                          {"B", "danger"},
                          {"C", "warning"},
                          {"D", "success"},
                          {"E", "neutral"},
                          {"F", "primary"},
                          {"G", "Danger"},
                          {"H", "danger "}})
    cards.push_back(Json{{"id", id}, {"tone", tone}});
  cards.push_back(Json{{"id", "I"}});
  lumoai::sort_cards_by_tone(cards);
  std::string order;
  // The ids are single letters, so the whole order can be compared as one string.
  for (const Json& c : cards) order += c["id"].get<std::string>();
  EXPECT_EQ(order, "BACDFEGHI");
}

}  // namespace
