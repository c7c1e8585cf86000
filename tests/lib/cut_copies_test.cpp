// A list may give a long text cut; it marks the row so, the record's own read
// gives the text whole, and an edit of another member keeps it whole. The
// lists that give their texts whole (templates, automations, leads) are edited
// from as they are, and an edit keeps those whole too.
#include <gtest/gtest.h>

#include <string>

#include "db/app.hpp"
#include "db/rows.hpp"
#include "lib/router.hpp"
#include "support/signed_in_desk.hpp"

namespace {

using db::Json;

// `signed_in_desk` ties this token to user 1, the admin `boss`, so the operations below run with
// an admin's rights.
constexpr const char* kToken = "cut-token";

// A text far past every list's cut, its end unlike its start.
std::string long_text(std::size_t chars, char letter) {
  std::string text;
  while (text.size() < chars) text += std::string("Called back about the evening group ") + letter + ". ";
  return text.substr(0, chars - 4) + " end";
}

// Each text has its own letter, so a value that turned up in the wrong member would not compare
// equal.
const std::string kNote = long_text(3'000, 'n');
const std::string kSay = long_text(600, 's');
const std::string kBody = long_text(3'000, 'b');
const std::string kName = long_text(150, 'a');
// An automation's description is kept to 2,000 characters.
const std::string kDescription = long_text(1'500, 'd');

// Where a table has two rows, one is long and the other short, so a list shows both a cut row and
// a whole one. The long one is id 1, except among users, where id 1 is the person signed in and
// the long name belongs to id 2. Rows that others refer to are inserted first: stages and users
// before leads, leads before tasks and calls.
std::string rows() {
  return "INSERT INTO templates (id, name, channel, body, updated_at) VALUES "
         "(1, 'Price list', 'email', '" +
         kBody +
         "', '2026-01-01T00:00:00Z');"
         "INSERT INTO automations (id, name, description, enabled, created_at) VALUES "
         "(1, 'Welcome', '" +
         kDescription +
         "', 0, '2026-01-01T00:00:00Z');"
         "INSERT INTO users (id, username, password_hash, full_name, role, created_at) VALUES "
         "(1, 'boss', 'x', 'Dilnoza', 'admin', '2026-01-01T00:00:00Z');"
         "INSERT INTO users (id, username, password_hash, full_name, role, active, created_at) VALUES "
         "(2, 'gone', 'x', '" +
         kName +
         "', 'agent', 0, '2026-01-01T00:00:00Z');"
         "INSERT INTO stages (id, key, name, position, kind) VALUES (1, 'new', 'New', 0, 'open');"
         "INSERT INTO sources (id, key, name, active) VALUES (1, 'flyers', '" +
         kName +
         "', 0), (2, 'web', 'Web', 1);"
         "INSERT INTO courses (id, name, active) VALUES (1, '" +
         kName +
         "', 0), (2, 'IELTS', 1);"
         "INSERT INTO leads (id, full_name, phone, stage_id, note, created_at, updated_at, stage_changed_at) VALUES "
         "(1, 'Madina', '+998901234567', 1, '" +
         kNote +
         "', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z');"
         "INSERT INTO tasks (id, lead_id, assignee_id, title, due_at, note, created_at) VALUES "
         "(1, 1, 1, 'Call back', '2026-12-05T00:00:00Z', '" +
         kNote +
         "', '2026-12-01T00:00:00Z'),"
         "(2, 1, 1, 'Short one', '2026-12-06T00:00:00Z', 'brief', '2026-12-01T00:00:00Z');"
         "INSERT INTO scripts (id, name, steps_json, updated_at) VALUES (1, 'First call', "
         "'[{\"id\":\"s1\",\"title\":\"Greet\",\"say\":\"" +
         kSay +
         "\"}]', '2026-01-01T00:00:00Z'),"
         "(2, 'Short', '[{\"id\":\"s1\",\"title\":\"Hi\",\"say\":\"Hello\"}]', '2026-01-01T00:00:00Z');"
         "INSERT INTO campaigns (id, name, channel, body, created_at) VALUES "
         "(1, 'Spring', 'sms', '" +
         kBody +
         "', '2026-01-01T00:00:00Z'), (2, 'Short', 'sms', 'Hi', '2026-01-01T00:00:00Z');"
         "INSERT INTO notices (id, user_id, kind, title, body, created_at) VALUES "
         "(1, NULL, 'message.received', 'Madina replied', '" +
         kBody +
         "', '2026-12-02T00:00:00Z'), (2, 1, 'task.changed', 'A follow-up for you', 'From Aziz', "
         "'2026-12-01T00:00:00Z');"
         "INSERT INTO calls (id, lead_id, user_id, started_at, ended_at, duration_sec, outcome, notes) VALUES "
         "(1, 1, 1, '2026-12-02T00:00:00Z', '2026-12-02T00:05:00Z', 300, 'callback', '" +
         kNote + "'), (2, 1, 1, '2026-12-01T00:00:00Z', '2026-12-01T00:01:00Z', 60, 'busy', 'No answer yet');";
}

// One record type, followed from its list to its own read and through an edit. The texts are found
// by JSON pointers, and an empty pointer stands for the whole answer, as with lists that are a
// bare array. `listed` starts at the row, `whole` at the answer of `read_op`.
struct Case {
  const char* name;
  const char* list_op;
  Json list_args;
  const char* rows;     // where the list answer holds its rows
  const char* listed;   // the text within the row
  const char* cut;      // the member the row names as cut, or none
  const char* read_op;  // the record's own read
  Json read_args;
  const char* whole;  // the text within the record
  // Points at one of the long texts above, so it serves both as the source of the row and as the
  // expected value.
  const std::string* text;
  const char* save_op;  // an edit of another member, or none for a record no one edits
  // Must name the record and a member other than the long one. The long text is left out on
  // purpose, since the test is about what a save does with members it was not given.
  Json save_args;
};

// The first three cases have no `cut` member, as their lists give the text whole. Templates and
// automations have no read of their own here, so the list is read again and the text taken from
// its row 0. A lead's follow-ups use `leads.get` as the list, since the tasks come inside that
// answer.
const Case kCases[] = {
    {"templates",
     "templates.list",
     Json::object(),
     "",
     "/body",
     nullptr,
     "templates.list",
     Json::object(),
     "/0/body",
     &kBody,
     "templates.save",
     {{"template", {{"id", 1}, {"name", "Prices"}}}}},
    {"automations",
     "automations.list",
     Json::object(),
     "",
     "/description",
     nullptr,
     "automations.list",
     Json::object(),
     "/0/description",
     &kDescription,
     "automations.save",
     {{"automation", {{"id", 1}, {"name", "Hello"}}}}},
    {"leads",
     "leads.list",
     Json::object(),
     "/items",
     "/note",
     nullptr,
     "leads.get",
     {{"id", 1}},
     "/lead/note",
     &kNote,
     "leads.update",
     {{"id", 1}, {"patch", {{"full_name", "Madina Karimova"}}}}},
    {"follow-ups",
     "tasks.list",
     {{"scope", "all"}},
     "",
     "/note",
     "note",
     "tasks.get",
     {{"id", 1}},
     "/note",
     &kNote,
     "tasks.update",
     {{"id", 1}, {"patch", {{"title", "Call again"}}}}},
    {"a lead's follow-ups",
     "leads.get",
     {{"id", 1}},
     "/tasks",
     "/note",
     "note",
     "tasks.get",
     {{"id", 1}},
     "/note",
     &kNote,
     "tasks.update",
     {{"id", 1}, {"patch", {{"due_at", "2026-12-20T10:00:00Z"}}}}},
    {"scripts",
     "scripts.list",
     Json::object(),
     "",
     "/steps/0/say",
     "steps",
     "scripts.get",
     {{"id", 1}},
     "/steps/0/say",
     &kSay,
     "scripts.save",
     {{"script", {{"id", 1}, {"name", "First call, again"}}}}},
    {"campaigns",
     "campaigns.list",
     Json::object(),
     "",
     "/body",
     "body",
     "campaigns.get",
     {{"id", 1}},
     "/body",
     &kBody,
     "campaigns.save",
     {{"campaign", {{"id", 1}, {"name", "Spring, again"}}}}},
    {"sources",
     "catalog.get",
     Json::object(),
     "/sources",
     "/name",
     "name",
     "catalog.item",
     {{"table", "sources"}, {"id", 1}},
     "/name",
     &kName,
     "catalog.save_source",
     {{"source", {{"id", 1}, {"monthly_cost", 500}}}}},
    {"courses",
     "catalog.get",
     Json::object(),
     "/courses",
     "/name",
     "name",
     "catalog.item",
     {{"table", "courses"}, {"id", 1}},
     "/name",
     &kName,
     "catalog.save_course",
     {{"course", {{"id", 1}, {"price", 500}}}}},
    {"people",
     "users.list",
     Json::object(),
     "",
     "/full_name",
     "full_name",
     "catalog.item",
     {{"table", "users"}, {"id", 2}},
     "/full_name",
     &kName,
     "users.save",
     {{"user", {{"id", 2}, {"daily_call_goal", 12}}}}},
    {"notices",
     "notices.list",
     Json::object(),
     "",
     "/body",
     "body",
     "notices.get",
     {{"id", 1}},
     "/body",
     &kBody,
     "notices.read",
     {{"id", 1}}},
    {"the calls history",
     "calls.list",
     {{"limit", 500}},
     "",
     "/notes",
     "notes",
     "calls.get",
     {{"id", 1}},
     "/notes",
     &kNote,
     nullptr,
     Json()},
};

// Returns a reference into `rows`, so the answer it came from has to outlive the result. A row
// without an id counts as null and is passed over.
const Json& row_of(const Json& rows, std::int64_t id) {
  for (const Json& row : rows)
    if (row.value("id", Json()) == Json(id)) return row;
  // Static, so that the reference stays valid after the return. The failure is recorded without
  // ending the test, and the caller goes on with a null row.
  static const Json kNone;
  ADD_FAILURE() << "no row " << id;
  return kNone;
}

std::int64_t id_in(const Json& args) {
  // Cases that read through a list carry no id and mean row 1. The two branches differ in kind, so
  // the expression yields a temporary, which the reference keeps alive until the function returns.
  const Json& id = args.contains("id") ? args["id"] : Json(1);
  return id.get<std::int64_t>();
}

// Compares bytes: the ellipsis takes three in UTF-8. A text that is nothing but the ellipsis does
// not count as cut, and neither does a value that is not a string.
bool ends_cut(const Json& text) {
  const std::string ellipsis = "…";
  const std::string value = text.is_string() ? text.get<std::string>() : "";
  return value.size() > ellipsis.size() &&
         value.compare(value.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
}

TEST(CutCopies, AListMarksWhatItCutAndTheRecordStaysWholeAfterAnEdit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new desk for each case, so that one case's edit cannot change what another reads. Both
    // follow-up cases, for example, edit task 1.
    auto app = test::signed_in_desk(rows(), {{kToken, 1}});
    const Json listed = test::must(lib::dispatch_op(app, c.list_op, c.list_args, kToken));
    const Json& row = row_of(listed[Json::json_pointer(c.rows)], id_in(c.read_args));
    if (c.cut) {
      EXPECT_TRUE(ends_cut(row[Json::json_pointer(c.listed)]));
      // The mark names the row's own member, not the place of the text inside it: a script cut at
      // `/steps/0/say` is marked `steps`. The array has to hold that one name and nothing else.
      EXPECT_EQ(row["cut"], Json::array({c.cut}));
    } else {
      EXPECT_EQ(row[Json::json_pointer(c.listed)], *c.text);
    }

    const Json read = test::must(lib::dispatch_op(app, c.read_op, c.read_args, kToken));
    EXPECT_EQ(read[Json::json_pointer(c.whole)], *c.text);
    // Calls have no edit in the table, so their case ends with the whole read.
    if (!c.save_op) continue;
    test::must(lib::dispatch_op(app, c.save_op, c.save_args, kToken));
    // Read afresh from the desk and not taken from the save's answer, so it shows what was really
    // stored. A save that wrote back the cut copy, or emptied the member it was not given, would
    // fail here.
    const Json after = test::must(lib::dispatch_op(app, c.read_op, c.read_args, kToken));
    EXPECT_EQ(after[Json::json_pointer(c.whole)], *c.text);
  }
}

// Each row says whether it was cut, the ones given whole with an empty list,
// and the list written straight from its statement says the same.
TEST(CutCopies, ARowGivenWholeSaysSo) {
  // One desk serves all the cases here, because nothing in this test edits a record.
  auto app = test::signed_in_desk(rows(), {{kToken, 1}});
  for (const Case& c : kCases) {
    if (!c.cut) continue;
    SCOPED_TRACE(c.name);
    const Json listed = test::must(lib::dispatch_op(app, c.list_op, c.list_args, kToken));
    for (const Json& row : listed[Json::json_pointer(c.rows)]) {
      // Skips the row with the long text, which the test above covers. What remains are the short
      // rows, such as task 2 with its note `brief`.
      if (row.value("id", Json()) == Json(id_in(c.read_args))) continue;
      EXPECT_EQ(row["cut"], Json::array()) << row.dump();
    }
    // Asks for the same list again in the form meant for writing out. Both answers are turned into
    // JSON text before they are compared, so any difference in the marks or in the cut texts
    // shows.
    const Json written = test::must(lib::dispatch_op(app, c.list_op, c.list_args, kToken, db::ReplyUse::written_out));
    EXPECT_EQ(db::to_json_text(written), db::to_json_text(listed));
  }
}

// Separates three refusals: no id given is `invalid`, an id with no record is `not_found`, and no
// session is `unauthorized`.
TEST(CutCopies, TheReadsOfOneRecordRefuseWhatTheyCannotRead) {
  auto app = test::signed_in_desk(rows(), {{kToken, 1}});
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "tasks.get", Json::object(), kToken)), "invalid: `id` is required.");
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "tasks.get", {{"id", 99}}, kToken)),
            "not_found: That record no longer exists.");
  // Stage 1 does exist in the rows, so the refusal is about the table. This read takes the table's
  // name from the caller and has to keep to the three it allows.
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "catalog.item", {{"table", "stages"}, {"id", 1}}, kToken)),
            "invalid: Only people, sources and courses are read here.");
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "catalog.item", {{"table", "users"}, {"id", 99}}, kToken)),
            "not_found: That record no longer exists.");
  const Json person = test::must(lib::dispatch_op(app, "catalog.item", {{"table", "users"}, {"id", 2}}, kToken));
  // The row does have a hash in the database, so its absence here shows that the read leaves it
  // out.
  EXPECT_FALSE(person.contains("password_hash"));
  // Uses an id that exists, so the missing session is the only reason left to refuse.
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "tasks.get", {{"id", 1}}, std::nullopt)),
            "unauthorized: Sign in to continue.");
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "notices.get", Json::object(), kToken)), "invalid: `id` is required.");
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "notices.get", {{"id", 99}}, kToken)),
            "not_found: That record no longer exists.");
  EXPECT_EQ(test::error_of(lib::dispatch_op(app, "notices.get", {{"id", 1}}, std::nullopt)),
            "unauthorized: Sign in to continue.");
}

}  // namespace
