/*
 * Compares the sample automations with a written-out table, row by row and in order, and checks
 * the builders that make their actions. Triggers and actions are compared as JSON text, so an
 * added, missing or renamed member fails as surely as a changed value. The order matters beyond
 * the list itself, because default names are looked up by position.
 */
#include <gtest/gtest.h>

#include "db/rows.hpp"
#include "seed/sample.hpp"

namespace {

using db::to_json_text;

TEST(SeedAutomations, ListsTheSevenInOrderWithEveryParameter) {
  const auto automations = seed::seed_automations();
  // An ASSERT, because the loop below uses the same index for the table, which has seven rows.
  ASSERT_EQ(automations.size(), 7U);
  struct Expect {
    const char* name;
    bool enabled;
    const char* trigger;
    const char* actions;
    int runs;
    int days;
  };
  // Members stand in alphabetical order, as the JSON text writes them, while actions keep the
  // order of the list. Delays are in minutes: 43200 is 30 days of 1440 minutes, as the last row's
  // name says. That row is switched off and has no runs, and its -1 stands where the others have
  // the days since their last run; 0 there means today.
  const Expect kExpect[] = {
      {"Welcome a new lead", true, R"({"type":"lead_created"})",
       R"([{"strategy":"round_robin","type":"assign_owner"},)"
       R"({"channel":"app","delay_minutes":0,"template_id":1,"type":"send_message"},)"
       R"({"channel":"sms","delay_minutes":1,"template_id":2,"type":"send_message"},)"
       R"({"due_in_hours":0,"kind":"call","title":"Call the new lead","type":"create_task"}])",
       148, 0},
      {"Missed call follow-up", true, R"({"type":"missed_call"})",
       R"([{"channel":"sms","delay_minutes":2,"template_id":9,"type":"send_message"},)"
       R"({"due_in_hours":2,"kind":"call","title":"Call back after a missed call","type":"create_task"}])",
       61, 0},
      {"Trial lesson booked", true, R"({"stage_key":"trial","type":"stage_changed"})",
       R"([{"channel":"app","delay_minutes":0,"template_id":3,"type":"send_message"},)"
       R"({"channel":"email","delay_minutes":0,"template_id":4,"type":"send_message"},)"
       R"({"due_in_hours":24,"kind":"trial","title":"Prepare the trial lesson","type":"create_task"}])",
       44, 0},
      {"After the trial lesson", true, R"({"stage_key":"negotiation","type":"stage_changed"})",
       R"([{"channel":"app","delay_minutes":60,"template_id":7,"type":"send_message"}])", 31, 0},
      {"No reply for three days", true, R"({"hours":72,"type":"no_reply"})",
       R"([{"channel":"sms","delay_minutes":0,"template_id":10,"type":"send_message"},)"
       R"({"due_in_hours":4,"kind":"call","title":"Call: no reply for three days","type":"create_task"}])",
       19, 2},
      {"Welcome to the family", true, R"({"stage_key":"enrolled","type":"stage_changed"})",
       R"([{"channel":"app","delay_minutes":0,"template_id":15,"type":"send_message"},)"
       R"({"channel":"email","delay_minutes":0,"template_id":14,"type":"send_message"},)"
       R"({"tag":"student","type":"add_tag"}])",
       46, 0},
      {"Win back after 30 days", false, R"({"stage_key":"lost","type":"stage_changed"})",
       R"([{"channel":"sms","delay_minutes":43200,"template_id":11,"type":"send_message"}])", 0, -1},
  };
  for (std::size_t i = 0; i < automations.size(); ++i) {
    SCOPED_TRACE(kExpect[i].name);
    EXPECT_EQ(automations[i].name, kExpect[i].name);
    EXPECT_EQ(automations[i].enabled, kExpect[i].enabled);
    EXPECT_EQ(to_json_text(automations[i].trigger), kExpect[i].trigger);
    EXPECT_EQ(to_json_text(automations[i].actions), kExpect[i].actions);
    EXPECT_EQ(automations[i].runs_count, kExpect[i].runs);
    EXPECT_EQ(automations[i].last_run_days_ago, kExpect[i].days);
    // Names are numbered from 1, so index 0 is automation 1.
    EXPECT_EQ(seed::default_automation_name(static_cast<std::int64_t>(i) + 1), kExpect[i].name);
  }
  EXPECT_EQ(automations[0].description,
            "Every new enquiry gets an owner, a welcome in the Corvantis app and by SMS, and a call on the owner's "
            "list.");
  EXPECT_EQ(automations[4].description,
            "A family that has not answered for three days gets a gentle SMS, and the owner a call to make.");
  // Numbers are whole numbers, never written with a fraction.
  EXPECT_TRUE(automations[4].trigger["hours"].is_number_integer());
  // One past the last automation gives an empty name, not an error.
  EXPECT_EQ(seed::default_automation_name(8), "");
}

TEST(ActionBuilders, WriteEveryMemberIncludingZeros) {
  // The arguments are channel, template and delay. A delay of 0 must still be written, not left
  // out as a default.
  EXPECT_EQ(to_json_text(seed::send_message_action("sms", 9, 0)),
            R"({"channel":"sms","delay_minutes":0,"template_id":9,"type":"send_message"})");
  EXPECT_EQ(to_json_text(seed::create_task_action("Call the new lead", "call", 0)),
            R"({"due_in_hours":0,"kind":"call","title":"Call the new lead","type":"create_task"})");
}

}  // namespace
