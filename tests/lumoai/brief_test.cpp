/*
 * Checks the brief shown for a lead: the next best action, the summary, the risk and score with
 * their reasons, and the cost of the reads behind them. Most cases store a lead, give it a history
 * of calls, messages and templates, then build the brief and compare it. The order counts, since
 * the history needs the lead's id and the expected template id needs the template to exist. The
 * last two tests look at the SQL that opening a lead runs and at the helper that counts its
 * temporary tables.
 */
#include <functional>

#include "lumoai/lead_desk.hpp"
#include "support/statement_plans.hpp"

namespace test {
namespace {

using db::Json;

// Adds an open stage that has no rule of its own, for the case where none of the earlier rules
// applies.
struct Brief : LeadDesk {
  std::int64_t application = add_stage("application", 7);

  // Ids are looked up by name because each case makes its templates anew. An unknown name gives
  // null, the same as no suggestion.
  Json template_id(const std::string& name) {
    const auto id = must(db::query_opt(*desk.conn, "SELECT id FROM templates WHERE name = ?1", {name}));
    return id ? (*id)["id"] : Json(nullptr);
  }
};

// A lead an hour old that can be written to by the app, so a case states just what differs. Given
// fields replace these defaults; `app_installed` set to false takes the channel away.
Json app_lead(Json fields) {
  Json lead = {{"full_name", "Dilnoza Karimova"}, {"app_installed", true}, {"created_at", LeadDesk::at(-3600)}};
  for (auto& [key, value] : fields.items()) lead[key] = value;
  return lead;
}

// The lead and its history are functions because stage and user ids are known only once the
// fixture exists.
struct ActionCase {
  const char* name;
  std::function<Json(Brief&)> lead;
  std::function<void(Brief&, std::int64_t)> history;
  const char* label;
  const char* kind;
  const char* detail;
  const char* template_name;  // the suggested template, or null for none
};

// For the cases where the lead's own fields decide.
void none(Brief&, std::int64_t) {}

// The number in each name is the rule's place, and the first rule that applies wins. Several cases
// therefore also meet a later rule, to pin the order. Where a rule wants to write, a template for
// the lead's channel is needed in most cases; without one the action falls back to a call.
TEST_F(Brief, NextBestActionRules) {
  const ActionCase cases[] = {
      {"1 do not contact, even when won",
       [](Brief& d) {
         // Enrolled would give rule 2, so this shows that the wish not to be contacted is asked
         // first.
         return app_lead({{"do_not_contact", true}, {"stage_id", d.stage("enrolled")}});
       },
       none, "Leave them be", "task", "They asked not to be contacted. Keep the record; do not call or write.",
       nullptr},
      {"2 won, even with an unread message",
       [](Brief& d) {
         return app_lead({{"stage_id", d.stage("enrolled")}});
       },
       [](Brief& d, std::int64_t id) { d.put_message(id, "in", -60); }, "Confirm the first lesson", "task",
       "Enrolled. Make sure the group, the first lesson and the first payment are confirmed with the family.", nullptr},
      {"3 an unread message on an open lead", [](Brief&) { return app_lead({}); },
       [](Brief& d, std::int64_t id) {
         // Two days old and unread, but not the newest unread message, so it is neither quoted nor
         // used for the channel.
         d.put_message(id, "in", -2 * kDay, Json{{"body", "Old"}, {"channel", "app"}});
         // The newest unread message gives the quote, with its spaces and line break folded, and
         // also the channel: the answer goes by SMS although the lead has the app.
         d.put_message(id, "in", -60, Json{{"body", "  Is there\n a Saturday group?"}, {"channel", "sms"}});
         // Newer still, but already seen, so it is passed over.
         d.put_message(id, "in", -30, Json{{"body", "Seen already"}, {"seen", true}});
       },
       "Answer their message", "sms",
       "They wrote today: \u201cIs there a Saturday group?\u201d. Answer on SMS while it is fresh.", nullptr},
      {"4 lost, a win-back template on the app",
       [](Brief& d) {
         return app_lead({{"stage_id", d.stage("lost")}});
       },
       [](Brief& d, std::int64_t id) {
         d.put_template("Come back", "app", "win_back", 3);
         // Used ten times as often, but for another channel. The lead's channel is settled first
         // and the number of uses compared after that.
         d.put_template("Come back by SMS", "sms", "win_back", 30);
         // Unread, yet the lead is lost, and rule 3 is for open leads.
         d.put_message(id, "in", -60);
       },
       "Send a win-back message", "app",
       "A lost lead often returns when a new group opens. Template \u201c"
       "Come back\u201d, by the Corvantis app.",
       "Come back"},
      {"4 lost without a written channel",
       [](Brief& d) {
         // Without the app there is no way to write to this lead, so the template for the app is
         // no help and the action is a note.
         return app_lead({{"stage_id", d.stage("lost")}, {"app_installed", false}});
       },
       [](Brief& d, std::int64_t) { d.put_template("Come back", "app", "win_back", 3); }, "Leave a note", "task",
       "Lost. Write down what would bring them back, and try again when a new group opens.", nullptr},
      {"5 new and untouched", [](Brief&) { return app_lead({}); }, none, "Call Dilnoza", "call",
       "Call within five minutes: a lead called in the first five minutes enrols far more often.", nullptr},
      {"6 trial: the most used reminder",
       [](Brief& d) {
         return app_lead({{"stage_id", d.trial_stage}});
       },
       [](Brief& d, std::int64_t) {
         // Reminder and trial templates compete together here: nine uses beat five, and the tie at
         // nine goes to Trial B.
         d.put_template("Reminder A", "app", "reminder", 5);
         d.put_template("Trial B", "app", "trial", 9);
         d.put_template("Trial C", "app", "trial", 9);
       },
       "Send the trial reminder", "app",
       "A reminder the day before keeps families from missing the trial lesson. Template \u201cTrial B\u201d, by the "
       "Corvantis app.",
       "Trial B"},
      {"6 trial without a template",
       [](Brief& d) {
         // This lead is written to by the app, so the reminder for SMS does not fit and a call is
         // suggested.
         return app_lead({{"stage_id", d.trial_stage}});
       },
       [](Brief& d, std::int64_t) { d.put_template("Reminder by SMS", "sms", "reminder", 5); }, "Call Dilnoza", "call",
       "Call to confirm the trial lesson's day and time.", nullptr},
      {"7 negotiation, spoke 71 hours ago",
       [](Brief& d) {
         // Without the app but with a phone, so the written channel is SMS.
         return app_lead({{"stage_id", d.negotiation_stage}, {"app_installed", false}, {"phone", "+998901112233"}});
       },
       [](Brief& d, std::int64_t id) {
         d.put_template("Pay now", "sms", "payment", 1);
         // This still counts as the last two days while 73 hours in rule 8 does not. That agrees
         // with counting whole days: 71 / 24 gives 2 and 73 / 24 gives 3.
         d.put_call(id, d.ali_id, "out", -71 * 3600, "callback");
       },
       "Send the payment details", "sms",
       "You spoke in the last two days: send the payment details while the decision is warm. Template \u201cPay "
       "now\u201d, by SMS.",
       "Pay now"},
      {"7 negotiation, spoke lately, no payment template",
       [](Brief& d) {
         // The recent call would allow writing, but there is no payment template to send.
         return app_lead({{"stage_id", d.negotiation_stage}});
       },
       [](Brief& d, std::int64_t id) { d.put_call(id, d.ali_id, "out", -3600, "callback"); }, "Call Dilnoza", "call",
       "Call to agree the start date and the first payment.", nullptr},
      {"8 negotiation, spoke 73 hours ago",
       [](Brief& d) {
         return app_lead({{"stage_id", d.negotiation_stage}});
       },
       [](Brief& d, std::int64_t id) {
         // A fitting template exists, so it is the age of the call that turns the action from
         // writing to calling.
         d.put_template("Pay now", "app", "payment", 1);
         d.put_call(id, d.ali_id, "out", -73 * 3600, "callback");
       },
       "Call Dilnoza", "call", "Call to agree the start date and the first payment: the decision is close.", nullptr},
      {"9 ten days without contact",
       [](Brief& d) {
         // There has been no contact at all, so the ten days are counted from the lead's creation.
         // A template with no uses yet is still good enough.
         return app_lead({{"stage_id", d.stage("contacted")}, {"created_at", LeadDesk::at(-10 * kDay)}});
       },
       [](Brief& d, std::int64_t) { d.put_template("Checking in", "app", "follow_up", 0); }, "Send a follow-up", "app",
       "No contact for 10 days. Template \u201c"
       "Checking in\u201d, by the Corvantis app.",
       "Checking in"},
      {"9 ten days without contact, no template",
       [](Brief& d) {
         return app_lead({{"stage_id", d.stage("contacted")}, {"created_at", LeadDesk::at(-10 * kDay)}});
       },
       none, "Call Dilnoza", "call", "No contact for 10 days: call before the interest is gone.", nullptr},
      {"10 two unanswered calls",
       [](Brief& d) {
         return app_lead({{"stage_id", d.stage("contacted")}});
       },
       [](Brief& d, std::int64_t id) {
         // A template of the general kind "other" will do for this rule when it is for the right
         // channel.
         d.put_template("Other note", "app", "other", 2);
         // "no_answer" and "busy" both count as unanswered, which makes two in a row.
         d.put_call(id, d.ali_id, "out", -7200, "no_answer");
         d.put_call(id, d.ali_id, "out", -3600, "busy");
       },
       "Write before the next call", "app",
       "2 calls in a row went unanswered; a short message first gets the next call picked up. Template \u201cOther "
       "note\u201d, by the Corvantis app.",
       "Other note"},
      {"10 two unanswered calls, no template",
       [](Brief& d) {
         return app_lead({{"stage_id", d.stage("contacted")}});
       },
       [](Brief& d, std::int64_t id) {
         d.put_call(id, d.ali_id, "out", -7200, "no_answer");
         d.put_call(id, d.ali_id, "out", -3600, "busy");
       },
       "Call Dilnoza", "call", "Try again at the hours they answer.", nullptr},
      {"11 new, already written to", [](Brief&) { return app_lead({}); },
       [](Brief& d, std::int64_t id) {
         // One message out is enough for the lead to be no longer untouched, so rule 5 does not
         // apply, although nobody has called yet.
         d.put_message(id, "out", -60, Json{{"user_id", d.ali_id}});
       },
       "Call Dilnoza", "call", "Make the first call and find out the learner's level and goal.", nullptr},
      {"12 contacted",
       [](Brief& d) {
         return app_lead({{"stage_id", d.stage("contacted")}});
       },
       none, "Call Dilnoza", "call", "Call to qualify: the level, the goal and the schedule that suits them.", nullptr},
      {"13 qualified",
       [](Brief& d) {
         return app_lead({{"stage_id", d.stage("qualified")}});
       },
       none, "Call Dilnoza", "call", "Call to offer a date for the free trial lesson.", nullptr},
      {"14 any other open stage",
       [](Brief& d) {
         return app_lead({{"stage_id", d.application}});
       },
       none, "Call Dilnoza", "call", "Call to agree the next step.", nullptr},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A template left from the case before could be suggested in this one. Leads and calls may
    // stay, since each case has a lead of its own.
    must(db::execute_sql(*desk.conn, "DELETE FROM templates"));
    const std::int64_t id = put_lead(c.lead(*this));
    c.history(*this, id);
    // Built after the history, which is what creates the template. The whole object is compared,
    // so a missing or an additional field fails too.
    const Json expected = {{"label", c.label},
                           {"kind", c.kind},
                           {"detail", c.detail},
                           {"template_id", c.template_name ? template_id(c.template_name) : Json(nullptr)}};
    EXPECT_EQ(brief(id)["next_best_action"], expected);
  }
}

struct SummaryCase {
  const char* name;
  std::function<Json(Brief&)> lead;
  std::function<void(Brief&, std::int64_t)> history;
  const char* summary;
};

// The first sentence says who asks, for whom and about what, leaving out what is unknown. The
// second gives the time in the stage and the last contact.
TEST_F(Brief, Summary) {
  const SummaryCase cases[] = {
      {"everything known, nobody in touch",
       [](Brief& d) {
         // All the parts at once: learner, age, course and source. The stage changed a minute ago,
         // which reads as "since today".
         return Json{{"full_name", "Dilnoza Karimova"},
                     {"student_name", "Amir"},
                     {"student_age", 12},
                     {"course_id", d.ielts},
                     {"source_id", d.instagram},
                     {"stage_changed_at", LeadDesk::at(-60)}};
       },
       none,
       "Dilnoza Karimova is asking about IELTS for Amir, 12, and came through Instagram. In New since today; nobody "
       "has been in touch yet."},
      {"no age, our SMS yesterday",
       [](Brief& d) {
         return Json{{"full_name", "Dilnoza"},
                     {"student_name", "Amir"},
                     {"course_id", d.ielts},
                     {"stage_changed_at", LeadDesk::at(-kDay)}};
       },
       [](Brief& d, std::int64_t id) { d.put_message(id, "out", -30 * 3600); },
       "Dilnoza is asking about IELTS for Amir. In New for a day; we wrote yesterday on SMS and have had no answer "
       "since."},
      {"a learner without a course, their app message today",
       [](Brief&) {
         return Json{{"full_name", "Dilnoza"}, {"student_name", "Amir"}, {"stage_changed_at", LeadDesk::at(-5 * kDay)}};
       },
       [](Brief& d, std::int64_t id) {
         d.put_message(id, "in", -60, Json{{"channel", "app"}});
       },
       "Dilnoza is looking for a course for Amir. In New for 5 days; they wrote today on the Corvantis app."},
      {"a course for themself, a call and a message at the same time",
       [](Brief& d) {
         // The stage change lies an hour ahead of the clock and is read as today, not as a
         // negative number of days. No learner is named, so the course is for the lead.
         return Json{{"full_name", "Dilnoza"}, {"course_id", d.maths}, {"stage_changed_at", LeadDesk::at(3600)}};
       },
       [](Brief& d, std::int64_t id) {
         d.put_message(id, "in", -2 * kDay);
         // Same moment as the message above: on a tie the call is the one reported, by the wording
         // of its outcome rather than its key.
         d.put_call(id, d.ali_id, "out", -2 * kDay, "trial_booked");
       },
       "Dilnoza is asking about Maths for themself. In New since today; the last call (2 days ago) ended with "
       "\u201ctrial lesson booked\u201d."},
      {"lost yesterday with a reason",
       [](Brief& d) {
         // The reason is put in brackets with a small first letter. A day and a minute ago is
         // yesterday, and a lost lead gets no "In New for" wording.
         return Json{{"full_name", "Dilnoza"},
                     {"stage_id", d.stage("lost")},
                     {"lost_reason", "Chose another centre"},
                     {"stage_changed_at", LeadDesk::at(-kDay - 60)}};
       },
       none,
       "Dilnoza has not chosen a course yet. Lost yesterday (chose another centre); nobody has been in touch yet."},
      {"enrolled today",
       [](Brief& d) {
         // "soon" is no time and is read as today, so an unreadable date does not make the brief
         // fail.
         return Json{{"full_name", "Dilnoza"}, {"stage_id", d.stage("enrolled")}, {"stage_changed_at", "soon"}};
       },
       none, "Dilnoza has not chosen a course yet. Enrolled today; nobody has been in touch yet."},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = put_lead(c.lead(*this));
    c.history(*this, id);
    EXPECT_EQ(brief(id)["summary"], c.summary);
  }
}

TEST_F(Brief, RiskReasonsAndTheRest) {
  const std::int64_t quiet = put_lead({{"full_name", "Aziz"}, {"created_at", at(-2 * kDay)}});
  // A second apart, so the three calls have a clear order. Three unanswered in a row make the risk
  // high for a lead just two days old.
  for (int k = 0; k < 3; ++k) put_call(quiet, ali_id, "out", -3600 + k, "no_answer");
  EXPECT_EQ(brief(quiet)["risk"], "high");
  // Three days of silence without an unanswered call is medium.
  const std::int64_t three_days = put_lead({{"full_name", "Aziz"}, {"created_at", at(-3 * kDay)}});
  EXPECT_EQ(brief(three_days)["risk"], "medium");
  // A month without contact would weigh heavily on an open lead; a lost one has nothing left to
  // lose, so its risk is low.
  const std::int64_t lost_long_ago =
      put_lead({{"full_name", "Aziz"}, {"stage_id", stage("lost")}, {"created_at", at(-30 * kDay)}});
  EXPECT_EQ(brief(lost_long_ago)["risk"], "low");

  const std::int64_t id = put_lead(
      {{"full_name", "Aziz"}, {"created_at", at(-20 * kDay)}, {"app_installed", true}, {"source_id", instagram}});
  // The referral is recognised by the source's name, so the renaming has to come before the brief
  // is built.
  must(db::execute_sql(*desk.conn, "UPDATE sources SET name = 'Friend' WHERE id = ?1", {instagram}));
  const Json whole = brief(id);
  EXPECT_EQ(whole["reasons"], (Json::array({Json{{"impact", 6}, {"label", "Has the Corvantis app"}},
                                            Json{{"impact", 8}, {"label", "Came by referral"}},
                                            Json{{"impact", -22}, {"label", "No contact for 20 days"}}})));
  // The three impacts add up to 6 + 8 - 22 = -8, so a score of 37 means a start of 45.
  EXPECT_EQ(whole["score"], 37);
  EXPECT_EQ(whole["temperature"], "cold");
  EXPECT_EQ(whole["lead_id"], id);
  EXPECT_EQ(whole["best_time"], "Weekdays 18:00\u201320:00");
  EXPECT_EQ(error_of(lumoai::build_lead_brief(*desk.conn, 999)), "not_found: That record no longer exists.");
}

// Opening a lead runs some twenty small statements, each of which SQLite
// runs afresh every time: none may build a temporary table for it (an IN list
// of more than two outcomes did, in half of the scoring and best-time reads).
TEST_F(Brief, OpeningALeadBuildsNoTemporaryTable) {
  // An old lead in the trial stage with a template and every kind of history below, so that the
  // reads for scoring, the action and the best time all take place.
  const std::int64_t id = put_lead(
      {{"full_name", "Aziz"}, {"stage_id", stage("trial")}, {"app_installed", true}, {"created_at", at(-20 * kDay)}});
  put_template("Trial reminder", "app", "reminder", 2);
  put_call(id, ali_id, "out", -6 * kDay, "callback");
  put_call(id, ali_id, "out", -2 * kDay, "no_answer");
  put_call(id, ali_id, "out", -kDay, "busy");
  // A call without an outcome is still open, so it is not one of the three finished calls counted
  // below.
  put_call(id, ali_id, "out", -3600, std::nullopt);
  put_message(id, "out", -3 * kDay, Json{{"user_id", ali_id}});
  put_message(id, "in", -2 * kDay);
  put_task(id, ali_id, "call", kDay);
  std::vector<std::string> statements;
  {
    // The block ends the trace before the statements are examined, so the checking adds nothing to
    // the list. The texts are kept in a variable outside it.
    const StatementTrace trace(*desk.conn);
    call("leads.get", {{"id", id}}, boss);
    statements = trace.texts();
  }
  const auto reads_calls = std::count_if(statements.begin(), statements.end(), [](const std::string& sql) {
    return sql.find("FROM calls") != std::string::npos;
  });
  // The record's list (its three finished calls, fewer than the list holds,
  // are their own count), the scoring's four reads, the brief's two and the
  // best time's one.
  EXPECT_EQ(reads_calls, 8);
  for (const std::string& sql : statements) EXPECT_EQ(temporary_tables(*desk.conn, sql), 0) << sql;
}

// The test above reads the program, and the program names what the counting
// looks for: each of these statements builds one table as it runs.
TEST_F(Brief, TemporaryTablesAreCountedFromTheProgram) {
  // SQLite compares two values one by one but puts three into a table first, and DISTINCT keeps
  // the values it has seen in one. Sorting uses a sorter, which is not counted as a table, hence
  // the 0 for ORDER BY.
  const struct {
    const char* sql;
    int tables;
  } cases[] = {
      {"SELECT COUNT(*) FROM calls WHERE lead_id = 1 AND outcome IN ('a','b')", 0},
      {"SELECT COUNT(*) FROM calls WHERE lead_id = 1 AND outcome IN ('a','b','c')", 1},
      {"SELECT DISTINCT outcome FROM calls WHERE lead_id = 1", 1},
      {"SELECT id FROM calls WHERE lead_id = 1 ORDER BY outcome", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_tables(*desk.conn, c.sql), c.tables) << c.sql;
}

}  // namespace
}  // namespace test
