// Edits refuse values whose type does not fit the column they would be written
// to, naming the field, and write nothing when they refuse.
#include "core/leads_desk.hpp"

namespace {

using db::Json;

// `args` holds the complete arguments of the operation, not just the field under test, and
// `expect` is the complete error text with its kind in front. `name` only labels a failure.
struct Case {
  const char* name;
  Json args;
  const char* expect;
};

// The task stores the id of `lead`, so `lead` has to stay declared above it. Both belong to Ali,
// which lets the tests edit them as an agent.
struct FieldTypes : test::LeadsDesk {
  std::int64_t lead = put_lead({{"full_name", "Aziza"}, {"owner_id", ali_id}});
  std::int64_t task = test::must(db::insert_row(*desk.conn, "tasks",
                                                Json{{"lead_id", lead},
                                                     {"assignee_id", ali_id},
                                                     {"title", "Call back"},
                                                     {"due_at", "2026-12-12T10:00:00Z"},
                                                     {"created_at", "2026-12-01T00:00:00Z"}}));
  std::int64_t tpl = test::must(db::insert_row(
      *desk.conn, "templates",
      Json{{"name", "Hello"}, {"channel", "sms"}, {"body", "Hi"}, {"updated_at", "2026-12-01T00:00:00Z"}}));

  // Puts the full contents of eight tables into one text. Ordering by rowid keeps the text the
  // same as long as nothing is written, and including `events` means that a refused edit which
  // still announced itself would show up. A table that a new edit writes to should be added here,
  // or its changes go unnoticed.
  std::string snapshot() {
    std::string all;
    for (const char* table : {"leads", "tasks", "stages", "sources", "courses", "templates", "users", "events"})
      all += db::to_json_text(rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) + "\n";
    return all;
  }
  // Runs one operation through a list of bad arguments. The snapshot is taken once, before the
  // first case, and compared after each one, so once something has been written the later cases
  // fail as well: the first failing case is the one to look at.
  void expect_refusals(const char* op, const std::vector<Case>& cases, const std::string& token) {
    const std::string before = snapshot();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(error(op, c.args, token), c.expect);
      EXPECT_EQ(snapshot(), before);
    }
  }
};

TEST_F(FieldTypes, LeadEdits) {
  // Wraps the fields in the shape `leads.update` takes, aimed at the fixture's lead.
  const auto patch = [&](Json fields) { return Json{{"id", lead}, {"patch", std::move(fields)}}; };
  // The checks are strict about the JSON type and convert nothing. 1 is not a flag, and 3.0 is not
  // a whole number because it is held as floating point. 18446744073709551615 is the largest
  // unsigned 64-bit number and does not fit a signed column. A list of tags is refused for a
  // single element that is not text. Null gets its own message, "needs a value", on columns that
  // cannot hold it. In the last case `note` is valid, but the unchanged snapshot shows that it was
  // not written either.
  expect_refusals(
      "leads.update",
      {
          {"flag as text", patch({{"do_not_contact", "yes"}}), "invalid: `do_not_contact` must be true or false."},
          {"flag as 1", patch({{"consent_sms", 1}}), "invalid: `consent_sms` must be true or false."},
          {"value as text", patch({{"value", "abc"}}), "invalid: `value` must be a whole number."},
          {"value with a fraction", patch({{"value", 3.0}}), "invalid: `value` must be a whole number."},
          {"value past 64 bits", patch({{"value", 18446744073709551615ULL}}),
           "invalid: `value` must be a whole number."},
          {"age in words", patch({{"student_age", "ten"}}), "invalid: `student_age` must be a whole number."},
          {"course id as text", patch({{"course_id", "2"}}), "invalid: `course_id` must be a whole number."},
          {"tags as text", patch({{"tags", "notalist"}}), "invalid: `tags` must be a list of texts."},
          {"tags with a number", patch({{"tags", {"a", 1}}}), "invalid: `tags` must be a list of texts."},
          {"school as a number", patch({{"school", 5}}), "invalid: `school` must be text."},
          {"phone as a number", patch({{"phone", 998901234567}}), "invalid: `phone` must be text."},
          {"call-back as a number", patch({{"next_action_at", 5}}),
           "invalid: `next_action_at` must be an instant such as 2026-12-08T11:53:00Z."},
          {"note null", patch({{"note", nullptr}}), "invalid: `note` needs a value."},
          {"value null", patch({{"value", nullptr}}), "invalid: `value` needs a value."},
          {"tags null", patch({{"tags", nullptr}}), "invalid: `tags` needs a value."},
          {"a good field does not carry a bad one", patch({{"note", "ok"}, {"do_not_contact", "yes"}}),
           "invalid: `do_not_contact` must be true or false."},
      },
      ali);
  // Nullable columns take null, and the right types are written.
  const Json reply =
      call("leads.update", patch({{"school", nullptr}, {"student_age", 10}, {"do_not_contact", true}}), ali);
  // The reply carries the values as stored, and the flag comes back as a boolean, not as 1.
  EXPECT_EQ(reply["student_age"], 10);
  EXPECT_EQ(reply["do_not_contact"], true);
}

TEST_F(FieldTypes, FollowUpEdits) {
  const auto patch = [&](Json fields) { return Json{{"id", task}, {"patch", std::move(fields)}}; };
  // Both id columns refuse the wrong type, but they differ on null: a task must have an assignee,
  // while its lead is optional.
  expect_refusals(
      "tasks.update",
      {
          {"kind as a number", patch({{"kind", 3}}), "invalid: `kind` must be text."},
          {"priority as a flag", patch({{"priority", true}}), "invalid: `priority` must be text."},
          {"assignee as text", patch({{"assignee_id", "2"}}), "invalid: `assignee_id` must be a whole number."},
          {"assignee null", patch({{"assignee_id", nullptr}}), "invalid: `assignee_id` needs a value."},
          {"lead with a fraction", patch({{"lead_id", 1.5}}), "invalid: `lead_id` must be a whole number."},
          {"note null", patch({{"note", nullptr}}), "invalid: `note` needs a value."},
          {"note as a list", patch({{"note", {"a"}}}), "invalid: `note` must be text."},
      },
      ali);
  // Null is a real edit here: it detaches the task from its lead.
  EXPECT_EQ(call("tasks.update", patch({{"lead_id", nullptr}}), ali)["lead_id"], nullptr);
}

TEST_F(FieldTypes, CatalogSaves) {
  // Edits need the id of an existing stage, so the one called `new` is looked up first.
  const std::int64_t new_stage = stage("new");
  // The first three cases edit an existing stage. The last has no id and so asks for a new one,
  // which shows that creating goes through the same type check as editing and leaves no half-made
  // stage behind. These saves run as the boss, because the catalog is closed to agents and the
  // role refusal would hide the one about the type.
  expect_refusals(
      "catalog.save_stage",
      {
          {"probability as text",
           {{"stage", {{"id", new_stage}, {"probability", "50"}}}},
           "invalid: `probability` must be a whole number."},
          {"hours with a fraction",
           {{"stage", {{"id", new_stage}, {"sla_hours", 1.5}}}},
           "invalid: `sla_hours` must be a whole number."},
          {"colour null", {{"stage", {{"id", new_stage}, {"color", nullptr}}}}, "invalid: `color` needs a value."},
          {"a new stage's colour as a number",
           {{"stage", {{"name", "Interview"}, {"color", 7}}}},
           "invalid: `color` must be text."},
      },
      boss);
  // Sources follow the same pattern: two edits of an existing source, then a new one without an
  // id.
  expect_refusals("catalog.save_source",
                  {
                      {"cost as text",
                       {{"source", {{"id", instagram}, {"monthly_cost", "x"}}}},
                       "invalid: `monthly_cost` must be a whole number."},
                      {"active as text",
                       {{"source", {{"id", instagram}, {"active", "yes"}}}},
                       "invalid: `active` must be true or false."},
                      {"a new source's kind as a number",
                       {{"source", {{"name", "Radio"}, {"kind", 2}}}},
                       "invalid: `kind` must be text."},
                  },
                  boss);
  // `duration_months` cannot be cleared with null, and a price given as a word is refused rather
  // than read as 0.
  expect_refusals(
      "catalog.save_course",
      {
          {"price with a fraction",
           {{"course", {{"id", ielts}, {"price", 1.5}}}},
           "invalid: `price` must be a whole number."},
          {"months null",
           {{"course", {{"id", ielts}, {"duration_months", nullptr}}}},
           "invalid: `duration_months` needs a value."},
          {"level as a number", {{"course", {{"id", ielts}, {"level", 3}}}}, "invalid: `level` must be text."},
          {"a new course's price as text",
           {{"course", {{"name", "Chess"}, {"price", "free"}}}},
           "invalid: `price` must be a whole number."},
      },
      boss);
}

TEST_F(FieldTypes, TemplateSaves) {
  // Takes the fields by value so that it can add the id, which turns the save into an edit of the
  // fixture's template. The case for a new template below spells out its arguments instead, since
  // it must not carry an id.
  const auto with_id = [&](Json fields) {
    fields["id"] = tpl;
    return Json{{"template", std::move(fields)}};
  };
  // An empty list is refused for `language` just like any other value that is not text; it does
  // not count as leaving the field out.
  expect_refusals(
      "templates.save",
      {
          {"name as a number", with_id({{"name", 5}}), "invalid: `name` must be text."},
          {"body null", with_id({{"body", nullptr}}), "invalid: `body` needs a value."},
          {"subject as a number", with_id({{"subject", 5}}), "invalid: `subject` must be text."},
          {"language as a list", with_id({{"language", Json::array()}}), "invalid: `language` must be text."},
          {"a new template's category as a number",
           {{"template", {{"name", "A"}, {"channel", "sms"}, {"body", "B"}, {"category", 1}}}},
           "invalid: `category` must be text."},
      },
      ali);
}

TEST_F(FieldTypes, TeamSaves) {
  // Adds Vali's id, so each case edits an existing account and needs to name only the field under
  // test.
  const auto person = [&](Json fields) {
    fields["id"] = vali_id;
    return Json{{"user", std::move(fields)}};
  };
  // For the two goals a wrong type and a number out of range give the same message, which states
  // the range. 5000, 1001 and -1 miss the range, while 3.0 and the text "10" miss the type.
  expect_refusals("users.save",
                  {
                      {"goal too high", person({{"daily_call_goal", 5000}}),
                       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
                      {"goal below zero", person({{"daily_call_goal", -1}}),
                       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
                      {"goal with a fraction", person({{"daily_call_goal", 3.0}}),
                       "invalid: `daily_call_goal` must be a whole number from 0 to 1000."},
                      {"goal as text", person({{"monthly_enrol_goal", "10"}}),
                       "invalid: `monthly_enrol_goal` must be a whole number from 0 to 1000."},
                      {"enrolment goal past 1000", person({{"monthly_enrol_goal", 1001}}),
                       "invalid: `monthly_enrol_goal` must be a whole number from 0 to 1000."},
                      {"name as a number", person({{"full_name", 5}}), "invalid: `full_name` must be text."},
                      {"title null", person({{"title", nullptr}}), "invalid: `title` needs a value."},
                      {"phone as a number", person({{"phone", 998}}), "invalid: `phone` must be text."},
                  },
                  boss);
  // Both ends of the range are allowed: 1000 for calls and 0 for enrolments are accepted in one
  // save.
  EXPECT_EQ(call("users.save", person({{"daily_call_goal", 1000}, {"monthly_enrol_goal", 0}}), boss)["daily_call_goal"],
            1000);
}

}  // namespace
