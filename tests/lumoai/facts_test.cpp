/*
 * Checks the JSON that lead_facts_json gives about one lead, first for a bare lead and then for
 * one with notes and follow-up tasks. Each test writes its rows through the LeadDesk helpers and
 * put_activity, then reads them back through facts(), so the rows must be in place before that
 * call. Times are offsets in seconds from the desk's clock, which lets phrases such as "today" be
 * compared exactly.
 */
#include "lumoai/lead_desk.hpp"

namespace test {
namespace {

using db::Json;

struct Facts : LeadDesk {
  Json facts(std::int64_t id) {
    const auto found = lumoai::lead_facts_json(*desk.conn, id);
    EXPECT_TRUE(found.has_value());
    return found.value_or(Json());
  }
  void put_activity(std::int64_t lead, std::int64_t created, const std::string& body,
                    std::optional<std::int64_t> user) {
    must(db::insert_row(*desk.conn, "activities",
                        Json{{"lead_id", lead},
                             {"user_id", user ? Json(*user) : Json(nullptr)},
                             {"kind", "note"},
                             {"title", "Note"},
                             {"body", body},
                             {"created_at", at(created)}}));
  }
};

TEST_F(Facts, ABareLead) {
  // An empty stage_changed_at must still give a stage age: 0 days, and "since today" in the
  // summary.
  const std::int64_t id = put_lead({{"full_name", "Aziz"}, {"stage_changed_at", ""}, {"created_at", at(-60)}});
  const Json facts = this->facts(id);
  for (const char* key : {"course", "source", "learner", "learner_age", "owner"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(facts[key], nullptr);
  }
  EXPECT_EQ(facts["name"], "Aziz");
  EXPECT_EQ(facts["stage"], "New");
  EXPECT_EQ(facts["days_in_stage"], 0);
  EXPECT_EQ(facts["recent"], Json::array());
  EXPECT_EQ(facts["promised"], Json::array());
  EXPECT_EQ(facts["link"], "/leads?lead=" + std::to_string(id));
  EXPECT_EQ(facts["enquired"], "today");
  EXPECT_EQ(facts["next_best_action"], "Call Aziz");
  EXPECT_EQ(facts["rules_summary"],
            "Aziz has not chosen a course yet. In New since today; nobody has been in touch yet.");
  EXPECT_EQ(facts["monthly_fee"], "0 so'm");
  EXPECT_EQ(lumoai::lead_facts_json(*desk.conn, 999), std::nullopt);
}

TEST_F(Facts, RecentNotesAndPromises) {
  const std::int64_t id = put_lead({{"full_name", "Aziz"}, {"stage_changed_at", at(-36 * 3600)}, {"value", 900000}});
  // The body runs to 504 characters and is cut to 160: 159 of the x's and an ellipsis.
  put_activity(id, -3 * kDay, std::string(300, 'x') + "\n\n  " + std::string(200, 'y'), ali_id);
  put_activity(id, -60, "Called back", std::nullopt);
  for (int k = 0; k < 10; ++k) put_task(id, ali_id, "call", (k + 1) * 3600);
  // The task entered last, due in ten hours, loses its due time. It then heads the three promises
  // kept out of ten, with a null due.
  must(db::execute_sql(*desk.conn, "UPDATE tasks SET due_at = '' WHERE id = (SELECT MAX(id) FROM tasks)"));
  const Json facts = this->facts(id);
  // 36 hours is a day and a half, and only whole days count.
  EXPECT_EQ(facts["days_in_stage"], 1);
  EXPECT_EQ(facts["monthly_fee"], "900 000 so'm");
  ASSERT_EQ(facts["recent"].size(), 2u);
  EXPECT_EQ(facts["recent"][0], (Json{{"note", "Called back"}, {"what", "Note"}, {"when", "today"}, {"who", nullptr}}));
  EXPECT_EQ(facts["recent"][1]["note"], std::string(159, 'x') + "\u2026");
  EXPECT_EQ(facts["recent"][1]["who"], "ali Full");
  EXPECT_EQ(facts["recent"][1]["when"], "3 days ago");
  // The clock is 15:00 on the centre's clock on 11 December: due an hour and two hours from now.
  EXPECT_EQ(facts["promised"], (Json::array({Json{{"due", nullptr}, {"what", "Follow up"}},
                                             Json{{"due", "11 Dec 16:00"}, {"what", "Follow up"}},
                                             Json{{"due", "11 Dec 17:00"}, {"what", "Follow up"}}})));
}

}  // namespace
}  // namespace test
