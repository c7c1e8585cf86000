/*
 * Checks the call script operations from saving to reading aloud: scripts are saved as leadership,
 * then listed, fetched or chosen for a lead by an agent. Saving gives ids to the lines and refuses
 * malformed values before anything is written. Choosing goes by the purpose that belongs to the
 * lead's stage and fills the placeholders in the answer, never in the stored script. Usage figures
 * are worked out from rows in the calls table, which the tests insert directly.
 */
#include "core/scripts.hpp"
#include "core/leads_desk.hpp"
#include "db/connection.hpp"
#include "support/statement_plans.hpp"

namespace test {
namespace {

using db::Json;

// The lead belongs to ali, so calls made as vali or boss show what happens when the caller is not
// the owner.
struct Scripts : LeadsDesk {
  std::int64_t lead = put_lead({{"full_name", "Dilnoza Karimova"}, {"owner_id", ali_id}});

  // Saves as boss because agents are refused, and returns the script as the operation answers it,
  // with its id and made line ids.
  Json save(Json script) { return call("scripts.save", {{"script", std::move(script)}}, boss); }
  // A null pointer in `outcomes` stands for a call without an outcome yet and is stored as null.
  void put_calls(std::int64_t script, std::initializer_list<const char*> outcomes) {
    for (const char* outcome : outcomes)
      must(db::insert_row(*desk.conn, "calls",
                          Json{{"lead_id", lead},
                               {"user_id", ali_id},
                               {"started_at", "2026-12-10T10:00:00Z"},
                               {"script_id", script},
                               {"outcome", outcome ? Json(outcome) : Json(nullptr)}}));
  }
};

// Usage counts the calls that have an outcome. The rate is the share of good outcomes among
// answered calls, so no_answer and busy stay out of the divisor. In the first case four of five
// calls have an outcome, three of those were answered and one enrolled: 1 / 3 gives 33. Two good
// ones of three give 67, so the rate is rounded to nearest, and with nobody answered it is 0
// instead of a division by zero.
TEST_F(Scripts, UsageFiguresFromFinishedCalls) {
  const struct {
    const char* name;
    std::initializer_list<const char*> outcomes;
    std::int64_t used;
    std::int64_t rate;
  } cases[] = {{"four outcomes", {"enrolled", "not_interested", "no_answer", "callback", nullptr}, 4, 33},
               {"one good of one answered", {"interested", "no_answer"}, 2, 100},
               {"nobody answered", {"no_answer", "busy"}, 2, 0},
               {"two thirds", {"trial_booked", "interested", "callback"}, 3, 67},
               {"no calls", {}, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = save({{"name", c.name}})["id"];
    put_calls(id, c.outcomes);
    const Json script = call("scripts.get", {{"id", id}}, ali);
    EXPECT_EQ(script["usage_count"], c.used);
    EXPECT_EQ(script["success_rate"], c.rate);
  }
}

// The scripts' list reads the usage of every script: on a desk whose calls
// mostly had no script, walking every call took seconds.
TEST_F(Scripts, UsageIsReadFromTheCallsMadeWithAScriptOnly) {
  // The range on script_id leaves out calls whose script is null, and a covering index means that
  // the table rows themselves are not read.
  EXPECT_EQ(plan_of(*desk.conn, std::string(core::SCRIPT_USAGE)),
            "SEARCH calls USING COVERING INDEX calls_script_outcome (script_id>?)");
}

// Ids that are sent are trimmed and kept, and the first line to use one keeps it. A made id
// depends on the line's place: after a kept `s2` the second line becomes `s3`, although `s1` is
// free. A null element still counts as a line and gets an id, while null for the whole list gives
// an empty one.
TEST_F(Scripts, SaveNormalisesStepAndObjectionIds) {
  const struct {
    const char* name;
    Json items;
    std::vector<std::string> ids;
  } cases[] = {{"all missing", Json::array({Json::object(), Json::object(), Json::object()}), {"s1", "s2", "s3"}},
               {"kept then made", Json::array({Json{{"id", "s2"}}, Json::object()}), {"s2", "s3"}},
               {"later duplicate renamed", Json::array({Json::object(), Json{{"id", "s1"}}}), {"s1", "s2"}},
               {"trimmed duplicate", Json::array({Json{{"title", "Greeting"}}, Json{{"id", " s1 "}}}), {"s1", "s2"}},
               {"null element", Json::array({nullptr, Json{{"id", "x"}}}), {"s1", "x"}},
               {"null", nullptr, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json steps = save({{"name", "S"}, {"steps", c.items}})["steps"];
    std::vector<std::string> ids;
    for (const Json& step : steps) ids.push_back(step["id"]);
    EXPECT_EQ(ids, c.ids);
  }
  // Objections are numbered with their own prefix `o`, and a list that was not sent at creation is
  // stored as an empty one.
  const Json kept = save({{"name", "O"}, {"objections", Json::array({Json{{"trigger", "Too far"}}})}});
  EXPECT_EQ(kept["objections"], Json::array({Json{{"id", "o1"}, {"trigger", "Too far"}}}));
  EXPECT_EQ(kept["steps"], Json::array());
}

TEST_F(Scripts, UpdatesKeepWhatIsNotSent) {
  const Json created =
      save({{"name", "First call"}, {"steps", Json::array({Json{{"title", "Hi"}}})}, {"purpose", "first_call"}});
  // Neither field was sent, so these are the defaults of a new script.
  EXPECT_EQ(created["active"], true);
  EXPECT_EQ(created["language"], "en");
  const Json renamed = save({{"id", created["id"]}, {"name", "Renamed"}, {"active", false}});
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["active"], false);
  EXPECT_EQ(renamed["steps"], created["steps"]);
  // Null is not the same as absent: a missing `steps` keeps the stored lines, as the rename above
  // shows, while null clears them.
  EXPECT_EQ(save({{"id", created["id"]}, {"steps", nullptr}})["steps"], Json::array());
  // An unknown id is refused instead of creating a script under that id.
  EXPECT_EQ(error("scripts.save", {{"script", {{"id", 999}, {"name", "X"}}}}, boss),
            "not_found: That record no longer exists.");
}

TEST_F(Scripts, RolesAndRefusals) {
  const std::int64_t id = save({{"name", "Mine"}})["id"];
  const struct {
    const char* name;
    const char* op;
    Json args;
    // Points at the fixture's token strings, so the table can name the caller without copying the
    // token.
    const std::string* token;
    const char* error;
  } cases[] = {
      {"agent saves",
       "scripts.save",
       {{"script", {{"name", "X"}}}},
       &ali,
       "forbidden: Only the centre's leadership can do this."},
      {"agent deletes", "scripts.delete", {{"id", id}}, &ali, "forbidden: Only the centre's leadership can do this."},
      {"blank name", "scripts.save", {{"script", {{"name", "  "}}}}, &boss, "invalid: A script needs a name."},
      {"no script", "scripts.save", Json::object(), &boss, "invalid: A script needs a name."},
      {"get without id", "scripts.get", {{"id", "1"}}, &ali, "invalid: `id` is required."},
      {"get unknown", "scripts.get", {{"id", 999}}, &ali, "not_found: That record no longer exists."},
      {"delete without id", "scripts.delete", Json::object(), &boss, "invalid: `id` is required."},
      {"for_lead without lead", "scripts.for_lead", Json::object(), &ali, "invalid: `lead_id` is required."},
      {"for_lead unknown lead",
       "scripts.for_lead",
       {{"lead_id", 999}},
       &ali,
       "not_found: That record no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.op, c.args, *c.token), c.error);
  }
  // Just the script saved at the top is left, so none of the refused calls stored or deleted
  // anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 1);
  EXPECT_EQ(call("scripts.delete", {{"id", id}}, boss), nullptr);
  // Deleting again is no error, so a repeated request gets the same answer as the first.
  EXPECT_EQ(call("scripts.delete", {{"id", id}}, boss), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 0);
  // With a valid lead but no script at all, the refusal tells the caller where to write one.
  EXPECT_EQ(error("scripts.for_lead", {{"lead_id", lead}}, ali),
            "not_found: There are no call scripts yet. Write one under Templates & scripts.");
}

// A value of the wrong type would be stored as sent (a text in the flag
// column, a number as the language) and break every later read of the script.
TEST_F(Scripts, SaveRefusesValuesOfTheWrongType) {
  // Target of the update cases, which must be refused in the same way as the new scripts.
  const std::int64_t id = save({{"name", "Kept"}})["id"];
  const struct {
    const char* name;
    Json script;
    const char* error;
  } cases[] = {
      {"active as text", {{"name", "A"}, {"active", "x"}}, "invalid: `active` must be true or false."},
      {"language as a number", {{"name", "A"}, {"language", 42}}, "invalid: `language` must be text."},
      {"purpose null", {{"name", "A"}, {"purpose", nullptr}}, "invalid: `purpose` needs a value."},
      {"name as a number", {{"name", 7}}, "invalid: `name` must be text."},
      {"an update with active as a number", {{"id", id}, {"active", 1}}, "invalid: `active` must be true or false."},
      {"an update with purpose null", {{"id", id}, {"purpose", nullptr}}, "invalid: `purpose` needs a value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("scripts.save", {{"script", c.script}}, boss), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 1);
  // SQLite would accept a text in this column, so the stored type is checked as well as the value.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts WHERE active = 1 AND typeof(active) = 'integer'"), 1);
}

// Lines the editor cannot produce, or a blank name, are refused: stored, they
// wiped an edited script's steps or left a script nobody can find by name.
TEST_F(Scripts, SaveRefusesLinesAndNamesTheEditorNeverSends) {
  // Has a step on purpose: if one of the updates below got through, the comparison at the end
  // would show the step lost or changed.
  const std::int64_t id =
      save({{"name", "Kept"}, {"steps", Json::array({Json{{"say", "Hello"}}})}, {"objections", Json::array()}})["id"];
  // In these initialisers a further pair of braces makes a JSON list: {{{"say", 5}}} is a list of
  // one object, and {1, 2} a list of two numbers.
  const struct {
    const char* name;
    Json script;
    const char* error;
  } cases[] = {
      {"steps as text", {{"id", id}, {"steps", "x"}}, "invalid: `steps` must be a list of steps."},
      {"steps as numbers", {{"id", id}, {"steps", {1, 2}}}, "invalid: `steps` must be a list of steps."},
      {"objections as an object",
       {{"id", id}, {"objections", {{"a", 1}}}},
       "invalid: `objections` must be a list of objections."},
      {"say as a number", {{"id", id}, {"steps", {{{"say", 5}}}}}, "invalid: `say` of each step must be text."},
      {"say as an object",
       {{"name", "New"}, {"steps", {{{"say", {{"a", 1}}}}}}},
       "invalid: `say` of each step must be text."},
      {"reply as a list",
       {{"id", id}, {"objections", {{{"reply", {"a"}}}}}},
       "invalid: `reply` of each objection must be text."},
      {"a blanked name", {{"id", id}, {"name", "  "}}, "invalid: A script needs a name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("scripts.save", {{"script", c.script}}, boss), c.error);
  }
  // Reads the script back to show that a refused update changed neither its name nor its steps.
  const Json kept = call("scripts.get", {{"id", id}}, boss);
  EXPECT_EQ(kept["name"], "Kept");
  EXPECT_EQ(kept["steps"], Json::array({Json{{"id", "s1"}, {"say", "Hello"}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 1);
}

TEST_F(Scripts, ListPutsActiveScriptsFirst) {
  const std::int64_t a = save({{"name", "A"}, {"active", false}})["id"];
  const std::int64_t b = save({{"name", "B"}})["id"];
  const std::int64_t c = save({{"name", "C"}})["id"];
  const Json list = call("scripts.list", Json::object(), ali);
  // The switched-off script was saved first and still comes last; the two active ones stay in the
  // order B, C.
  EXPECT_EQ(ids_of(list), (std::vector<std::int64_t>{b, c, a}));
  EXPECT_EQ(list[0]["usage_count"], 0);
}

// The list gives every member of every line as it was kept, in its place,
// and only a text longer than 200 characters cut, whatever else a line holds:
// in a script of a few lines and in one whose lines are cut as they are read.
TEST_F(Scripts, ListCutsOnlyTheLongTextsOfItsLines) {
  // One line holds a value of each JSON type, so a listing that rebuilt lines from known members
  // or turned values into text would differ.
  const Json steps = Json::parse(R"j([
    {"id":"s1","say":"Hello","wait":3,"rate":1.5,"must":true,"skip":false,"note":null,"ask":{"q":["x",2]},"tags":["t"]},
    {"id":"s2","say":"LONG","tip":"Smile"}])j");
  for (const std::size_t long_chars : {250, 20'000}) {
    SCOPED_TRACE(long_chars);
    // The text changes from a to b after 150 characters, so the cut at 200 must leave exactly 50
    // b's. A cut at another place, or the wrong part kept, would show in the comparison.
    const std::string long_say = std::string(150, 'a') + std::string(long_chars - 150, 'b');
    Json stored_steps = steps;
    stored_steps[1]["say"] = long_say;
    const std::int64_t id = save({{"name", "Lines"}, {"steps", stored_steps}})["id"];
    // Written by SQL because scripts.save refuses such a value. The listing must give the same
    // objections as scripts.get even when the column holds no valid JSON.
    must(db::execute_sql(*desk.conn, "UPDATE scripts SET objections_json = 'not a list' WHERE id = ?1", {id}));
    Json listed;
    // The list also holds the script of the earlier round, so the right one is picked by its id.
    for (const Json& script : call("scripts.list", Json::object(), ali))
      if (script["id"] == id) listed = script;
    Json expected = steps;
    // The ellipsis comes on top of the 200 kept characters and is not counted among them.
    expected[1]["say"] = std::string(150, 'a') + std::string(50, 'b') + "…";
    EXPECT_EQ(listed["steps"], expected);
    const Json whole = call("scripts.get", {{"id", id}}, ali);
    EXPECT_EQ(listed["objections"], whole["objections"]);
    // The cut belongs to the list alone; fetching one script gives the full text.
    EXPECT_EQ(whole["steps"][1]["say"], long_say);
  }
}

// Walks through the order of choice: a script asked for by id, then an active one whose purpose
// fits the stage, then another active one, and with none active a switched-off one. Each step adds
// or removes what the next answer depends on, so the order of the statements matters.
TEST_F(Scripts, ForLeadChoosesByStageAndFillsTexts) {
  const std::int64_t qualified = put_lead({{"stage_id", stage("qualified")}});
  const std::int64_t inactive_invite =
      save({{"name", "Old invite"}, {"purpose", "trial_invite"}, {"active", false}})["id"];
  const std::int64_t first =
      save({{"name", "First"},
            {"purpose", "first_call"},
            {"description", "For {{name}}"},
            {"steps", Json::array({Json{{"say", "Hello {{ name }}, {{course}}"}, {"kind", "{{name}}"}}})},
            {"objections", Json::array({Json{{"reply", "{{manager}} here"}, {"tip", 5}}})}})["id"];
  // A qualified lead calls for a trial_invite script, but the only one is switched off, so the
  // active first_call script is given instead.
  EXPECT_EQ(call("scripts.for_lead", {{"lead_id", qualified}}, ali)["id"], first);
  const std::int64_t invite = save({{"name", "Invite"}, {"purpose", "trial_invite"}})["id"];
  EXPECT_EQ(call("scripts.for_lead", {{"lead_id", qualified}}, ali)["id"], invite);
  // Asking for a script by id gives it even when it is switched off.
  EXPECT_EQ(call("scripts.for_lead", {{"lead_id", qualified}, {"script_id", inactive_invite}}, ali)["id"],
            inactive_invite);
  // An id that names no script is not an error here; the choice falls back to the one by stage.
  EXPECT_EQ(call("scripts.for_lead", {{"lead_id", qualified}, {"script_id", 999}}, ali)["id"], invite);

  // Called by vali on ali's lead. Placeholders are filled in `say` and `reply`, while the
  // description, a step's `kind` and the number in `tip` come back as stored.
  const Json filled = call("scripts.for_lead", {{"lead_id", lead}}, vali);
  EXPECT_EQ(filled["id"], first);
  EXPECT_EQ(filled["description"], "For {{name}}");
  EXPECT_EQ(filled["steps"][0]["say"], "Hello Dilnoza, our courses");
  EXPECT_EQ(filled["steps"][0]["kind"], "{{name}}");
  EXPECT_EQ(filled["objections"][0]["reply"], "vali here");
  EXPECT_EQ(filled["objections"][0]["tip"], 5);
  // The filling is done on the answer, so the next lead does not get this contact's name.
  EXPECT_EQ(call("scripts.get", {{"id", first}}, ali)["steps"][0]["say"], "Hello {{ name }}, {{course}}");

  must(db::execute_sql(*desk.conn, "UPDATE scripts SET active = 0"));
  // With every script switched off one is still offered, here the first that was saved, instead of
  // the refusal given when there are none.
  EXPECT_EQ(call("scripts.for_lead", {{"lead_id", lead}}, ali)["id"], inactive_invite);
}

// A script is read aloud by the person calling: its {{manager}} is the caller
// whoever owns the lead, so leadership calling an agent's lead says its own name.
TEST_F(Scripts, ForLeadNamesThePersonCallingAsTheManager) {
  // This differs from core::render_template with a lead and an acting user, where the owner's name
  // wins over the acting user's.
  save({{"name", "Greeting"}, {"steps", Json::array({Json{{"say", "This is {{manager}}"}}})}});
  const std::int64_t nobodys = put_lead({{"full_name", "Kamola"}});
  const struct {
    const char* name;
    std::int64_t lead;
    const std::string* caller;
    const char* said;
  } cases[] = {{"the owner calls", lead, &ali, "This is ali"},
               {"leadership calls an agent's lead", lead, &boss, "This is boss"},
               {"another agent calls", lead, &vali, "This is vali"},
               {"a lead nobody owns", nobodys, &vali, "This is vali"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("scripts.for_lead", {{"lead_id", c.lead}}, *c.caller)["steps"][0]["say"], c.said);
  }
}

// The stage's key is looked at before its kind: contacted gives first_call even with the kind
// lost. A key without a purpose of its own falls back to the kind, so gone_cold with lost gives
// win_back and enrolled with won gives payment. An open stage with such a key has no purpose. Keys
// compare with case, so `New` is not `new`.
TEST_F(Scripts, PurposeByStage) {
  const struct {
    const char* key;
    const char* kind;
    const char* purpose;
  } cases[] = {{"new", "open", "first_call"},
               {"contacted", "lost", "first_call"},
               {"qualified", "open", "trial_invite"},
               {"trial", "open", "follow_up"},
               {"application-ready", "open", "follow_up"},
               {"negotiation", "won", "payment"},
               {"lost", "lost", "win_back"},
               {"gone_cold", "lost", "win_back"},
               {"enrolled", "won", "payment"},
               {"enrolled", "open", nullptr},
               {"custom", "open", nullptr},
               {"New", "open", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.kind);
    const auto purpose = core::script_purpose_for_stage(c.key, c.kind);
    // A null pointer in the table stands for no purpose and must become nullopt, since a
    // std::string cannot be built from null.
    EXPECT_EQ(purpose, c.purpose ? std::optional<std::string>(c.purpose) : std::nullopt);
  }
}

}  // namespace
}  // namespace test
