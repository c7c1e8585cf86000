/*
 * Drives a live call through its operations (start, say, objection, finish, cancel, list, get) and
 * checks both the reply and what the database then holds. A call counts as open while its outcome
 * is null. Lines said meanwhile wait as rows of call_lines, which insight::load_call joins to the
 * transcript, and the finish moves them into the call's own row. LiveCall stores one lead and one
 * script, which CallRoom and OpenLines build on to test the size bounds and the writes. Time moves
 * where a test sets the clock, so line offsets can be compared as exact seconds.
 */
#include <functional>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/settings.hpp"
#include "insight/calls_desk.hpp"
#include "insight/live.hpp"
#include "lumoai/lumoai.hpp"

namespace test {
namespace {

using db::Json;

// Members are initialised in the order they are written, and `script` is stored from `steps` and
// `objections`, so it has to stay below both of them.
struct LiveCall : CallsDesk {
  std::int64_t lead = put_lead({{"full_name", "Dilnoza Karimova"}, {"owner_id", ali_id}});
  // The two steps cover both outcomes of saying one: s1 has text and a client's answer padded with
  // spaces, while s2 is blank and can be done without leaving a line in the transcript.
  Json steps = Json::array({Json{{"id", "s1"}, {"say", "Hello {{name}}"}, {"client_says", "  Yes, hello  "}},
                            Json{{"id", "s2"}, {"say", "  "}}});
  // The stray spaces matter: o1's trigger is expected back with its trailing space, while o2's tip
  // comes back trimmed. o1 has a reply and no tip, o2 a tip and an empty reply, so each takes a
  // different path in calls.objection.
  Json objections =
      Json::array({Json{{"id", "o1"}, {"trigger", "Too expensive "}, {"reply", "For {{name}}: it pays off"}},
                   Json{{"id", "o2"}, {"trigger", "Far away"}, {"reply", ""}, {"tip", "  Offer online  "}}});
  std::int64_t script = put_script("First call", "first_call", true, steps, objections);

  // Fills in the fixture's lead only when the caller named none, so a test can start on another
  // lead through the same helper. It goes through calls_ok, so it suits starts that must succeed;
  // refused ones use calls_error or `calls`.
  Json start(const std::string& token, Json args = Json::object()) {
    if (!args.contains("lead_id")) args["lead_id"] = lead;
    return calls_ok("calls.start", args, token);
  }
  // The call as the engine reads it back, with the lines said while it is open.
  Json stored_call(std::int64_t id) { return must(insight::load_call(*desk.conn, id)); }
};

// The caller's first call is on another lead, which shows that taking over goes by the person and
// not by the lead. The old call is deleted rather than finished, and starting leaves no activity
// or event behind.
TEST_F(LiveCall, StartPicksTheScriptAndTakesOverTheCallersOpenCall) {
  const std::int64_t other_lead = put_lead({});
  const Json first = start(ali, {{"lead_id", other_lead}});
  const Json call = start(ali, {{"take_over", true}});
  EXPECT_EQ(call["script_id"], script);
  EXPECT_EQ(call["script_name"], "First call");
  EXPECT_EQ(call["steps_total"], 2);
  EXPECT_EQ(call["steps_done"], Json::array());
  EXPECT_EQ(call["transcript"], Json::array());
  EXPECT_EQ(call["outcome"], nullptr);
  EXPECT_EQ(call["started_at"], "2026-12-11T10:00:00Z");
  EXPECT_EQ(call["lead_name"], "Dilnoza Karimova");
  EXPECT_EQ(call["user_name"], "ali Full");
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls WHERE id = " + first["id"].dump()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activities"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);
}

// A script asked for by id is used even when inactive, an unknown id falls back to the active
// script, and with no active script the call still starts, with null script fields and zero steps.
// Each later start names the call before it in `replaces`, since the open call would otherwise
// refuse it.
TEST_F(LiveCall, StartScriptChoice) {
  const std::int64_t inactive = put_script("Old", "first_call", false, Json::array({Json{{"id", "a"}}}));
  const Json first = start(ali, {{"script_id", inactive}});
  EXPECT_EQ(first["script_id"], inactive);
  const Json second = start(ali, {{"script_id", 999}, {"replaces", first["id"]}});
  EXPECT_EQ(second["script_id"], script);
  must(db::execute_sql(*desk.conn, "UPDATE scripts SET active = 0"));
  const Json bare = start(ali, {{"replaces", second["id"]}});
  EXPECT_EQ(bare["script_id"], nullptr);
  EXPECT_EQ(bare["script_name"], nullptr);
  EXPECT_EQ(bare["steps_total"], 0);
}

// Two windows of one person: a start beside the call open in the other window
// is refused naming it, and that window goes on and finishes it. A call gives
// way only when its window is done with it (finished, left, reloaded) or when
// the person chooses to end it; the window that lost it hears so at its next
// press.
TEST_F(LiveCall, ASecondWindowsStartLeavesTheFirstWindowsCallAlone) {
  const std::int64_t other_lead = put_lead({{"full_name", "Jasur Aliyev"}});
  // The refusal names the lead of the call that is already open (Dilnoza), not the lead the second
  // start asked for (Jasur).
  const std::string refused =
      "conflict: A call with Dilnoza Karimova is still open in another window. Finish it there first.";
  using Step = std::function<db::Result<Json>(LiveCall&, std::int64_t first)>;
  // Builds a step to be run later, because the table of cases is written before the first call
  // exists. The text "first" under `replaces` holds the place of that call's id and is swapped for
  // it when the step runs. `token` is a pointer to a fixture member, which outlives the step; null
  // means Ali.
  const auto second_start = [this, other_lead](Json args, const std::string* token = nullptr) -> Step {
    return [args, token, other_lead](LiveCall& t, std::int64_t first) mutable {
      // This has to come before the next line: value() throws on JSON that is not an object.
      if (args.is_null()) args = Json::object();  // `{}` reads as null
      if (args.value("replaces", Json()) == Json("first")) args["replaces"] = first;
      if (!args.contains("lead_id")) args["lead_id"] = other_lead;
      return t.calls("calls.start", args, token ? *token : t.ali);
    };
  };
  // Joins two actions into one step: `before` runs against the first call, then `step` makes the
  // second start, whose result is the one the case is judged by.
  const auto then = [](std::function<void(LiveCall&, std::int64_t)> before, Step step) -> Step {
    return [before, step](LiveCall& t, std::int64_t first) {
      before(t, first);
      return step(t, first);
    };
  };
  const auto finish_first = [](LiveCall& t, std::int64_t first) {
    t.calls_ok("calls.finish", {{"id", first}, {"outcome", "interested"}, {"notes", "Evening group"}}, t.ali);
  };
  const auto first_window_leaves = [](LiveCall& t, std::int64_t first) {
    t.calls_ok("calls.cancel", {{"id", first}}, t.ali);
  };
  // The reloaded window starts again in place of the call it lost, ends that
  // one, and the person's next call starts as any other.
  const auto reload_then_end = [](LiveCall& t, std::int64_t first) {
    const Json again = t.start(t.ali, {{"replaces", first}});
    t.calls_ok("calls.finish", {{"id", again["id"]}, {"outcome", "busy"}}, t.ali);
  };
  // A window that is not heard of (closed without a word, the program ended)
  // lets its call go; one that polls its call keeps it.
  const auto first_window_silent = [](LiveCall&, std::int64_t) { db::fix_clock(kNow + 91); };
  // The second start comes 120 seconds after the first but only 60 after the poll. It is still
  // refused, so the silence is counted from the last time the window was heard and not from the
  // start of the call.
  const auto first_window_polls = [](LiveCall& t, std::int64_t first) {
    db::fix_clock(kNow + 60);
    t.calls_ok("calls.get", {{"id", first}}, t.ali);
    db::fix_clock(kNow + 120);
  };
  struct Case {
    const char* name;
    Step second;
    std::string expect;    // the refusal, or "" for a start
    const char* first_is;  // "open", "finished" or "gone" afterwards
  };
  const Case cases[] = {
      {"while the first is live, another lead", second_start({}), refused, "open"},
      {"while the first is live, the same lead", second_start({{"lead_id", lead}}), refused, "open"},
      {"naming another call it replaces", second_start({{"replaces", 999}}), refused, "open"},
      {"take_over given as text", second_start({{"take_over", "true"}}), refused, "open"},
      {"after the first finished", then(finish_first, second_start({})), "", "finished"},
      {"after the first window left", then(first_window_leaves, second_start({})), "", "gone"},
      {"from the first window reloaded", second_start({{"replaces", "first"}}), "", "gone"},
      {"reload mid-call, then a new call", then(reload_then_end, second_start({})), "", "gone"},
      {"the person ends the other call", second_start({{"take_over", true}}), "", "gone"},
      {"the first window no longer heard of", then(first_window_silent, second_start({})), "", "gone"},
      {"the first window polling its call", then(first_window_polls, second_start({})), refused, "open"},
      {"another person's call is open", second_start({}, &vali), "", "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases move the clock and may leave a call open. Both are put back here, or this
    // case's first start could be refused, or its silence measured from the wrong moment.
    db::fix_clock(kNow);
    must(db::execute_sql(*desk.conn, "DELETE FROM calls"));
    const std::int64_t first = start(ali)["id"];
    // One step is said so that a call that survives has something to lose: its steps_done must
    // still read ["s1"] after the second start.
    calls_ok("calls.say", {{"id", first}, {"step_id", "s1"}}, ali);
    const auto second = c.second(*this, first);
    if (c.expect.empty()) {
      ASSERT_TRUE(second.ok()) << second.error().text();
      EXPECT_EQ(second.value()["outcome"], nullptr);
      // The new call must not get the number of the deleted one. The first window still holds the
      // old number, and its next press would otherwise land on the new call.
      EXPECT_NE(second.value()["id"], first);
    } else {
      EXPECT_EQ(error_of(second), c.expect);
    }
    // Held as std::string so that the comparisons below look at the text and not at the addresses
    // of two character arrays.
    const std::string first_is = c.first_is;
    // Read without must(), because a missing call is the expected answer in the "gone" cases.
    const auto kept = insight::load_call(*desk.conn, first);
    if (first_is == "gone") {
      EXPECT_EQ(error_of(kept), "not_found: That record no longer exists.");
      // The first window's next press is answered, never applied to another call.
      EXPECT_EQ(calls_error("calls.say", {{"id", first}, {"step_id", "s2"}}, ali),
                "not_found: That record no longer exists.");
      continue;
    }
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value()["steps_done"], Json::array({"s1"}));
    if (first_is == "finished") {
      EXPECT_EQ(kept.value()["outcome"], "interested");
      EXPECT_EQ(kept.value()["notes"], "Evening group");
      continue;
    }
    // The refused window's call goes on to its end in its own window.
    EXPECT_EQ(calls_ok("calls.say", {{"id", first}, {"step_id", "s2"}}, ali)["steps_done"], Json::array({"s1", "s2"}));
    EXPECT_EQ(calls_ok("calls.finish", {{"id", first}, {"outcome", "trial_booked"}}, ali)["outcome"], "trial_booked");
  }
}

// Ali's open call would by itself refuse another start with "conflict", so getting these three
// answers instead shows that the lead is checked before the open call is looked at. The open call
// is then read back to show that it is still there.
TEST_F(LiveCall, DoNotContactIsRefusedBeforeAnythingIsDeleted) {
  const Json open = start(ali);
  const std::int64_t quiet = put_lead({{"do_not_contact", true}});
  EXPECT_EQ(calls_error("calls.start", {{"lead_id", quiet}}, ali), "invalid: This family asked not to be contacted.");
  EXPECT_EQ(calls_error("calls.start", {{"lead_id", 999}}, ali), "not_found: That record no longer exists.");
  EXPECT_EQ(calls_error("calls.start", Json::object(), ali), "invalid: `lead_id` is required.");
  EXPECT_EQ(stored_call(open["id"])["outcome"], nullptr);
}

// A step is marked done whether or not it leaves a line. The blank s2 adds to steps_done alone,
// and repeating s1 changes neither the list nor its order and writes no second line, so three
// requests leave one transcript line, at second 10.
TEST_F(LiveCall, SayingStepsWritesTheTranscript) {
  const Json call = start(ali);
  db::fix_clock(kNow + 10);
  const Json said = calls_ok("calls.say", {{"id", call["id"]}, {"step_id", "s1"}}, ali);
  EXPECT_EQ(said, (Json{{"steps_done", {"s1"}}, {"client_line", nullptr}, {"hint", nullptr}}));
  const Json blank = calls_ok("calls.say", {{"id", call["id"]}, {"step_id", "s2"}}, ali);
  EXPECT_EQ(blank["steps_done"], Json::array({"s1", "s2"}));
  const Json repeat = calls_ok("calls.say", {{"id", call["id"]}, {"step_id", "s1"}}, ali);
  EXPECT_EQ(repeat, (Json{{"steps_done", {"s1", "s2"}}, {"client_line", nullptr}, {"hint", nullptr}}));
  const Json stored = stored_call(call["id"]);
  EXPECT_EQ(stored["transcript"], Json::array({Json{{"at", 10}, {"who", "agent"}, {"text", "Hello Dilnoza"}}}));
  EXPECT_EQ(stored["steps_done"], Json::array({"s1", "s2"}));
  EXPECT_EQ(calls_error("calls.say", {{"id", call["id"]}, {"step_id", "s9"}}, ali),
            "invalid: That step is not in this call's script.");
  EXPECT_EQ(calls_error("calls.say", {{"id", call["id"]}}, ali), "invalid: `step_id` is required.");
}

// A said line keeps at most insight::kMostLineChars characters (counted as
// characters, not bytes), so that a call of 500 lines stays small to send.
TEST_F(LiveCall, ASaidLineKeepsItsFirstCharactersUpToTheBound) {
  const std::string word = "\xD1\x8F";  // one character of two bytes
  // Builds a text of `chars` characters, which takes twice as many bytes. A cut made by bytes
  // would keep half the characters or split one in the middle, and the comparison below would show
  // it.
  auto text = [&](std::size_t chars) {
    std::string out;
    for (std::size_t i = 0; i < chars; ++i) out += word;
    return out;
  };
  const std::size_t most = insight::kMostLineChars;
  const struct {
    std::size_t said;
    std::string stored;
  } cases[] = {{most, text(most)}, {most + 1, text(most) + "…"}, {3 * most, text(most) + "…"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const std::int64_t long_script =
        put_script("Long", "first_call", true, Json::array({Json{{"id", "s1"}, {"say", text(c.said)}}}), Json::array());
    // The call of the round before is still open, hence take_over. The script is named because
    // several active scripts exist by now.
    const Json call = start(ali, {{"script_id", long_script}, {"take_over", true}});
    calls_ok("calls.say", {{"id", call["id"]}, {"step_id", "s1"}}, ali);
    EXPECT_EQ(stored_call(call["id"])["transcript"][0]["text"], c.stored);
  }
}

// With is_demo set, a said step is followed by the step's client_says, trimmed, as a second line.
// The test accepts any offset from 3 to 8 seconds instead of one exact value, and the line in the
// reply must be the very one that was stored.
TEST_F(LiveCall, TheSampleFamilyAnswersASaidStep) {
  must(db::save_setting(*desk.conn, "is_demo", true));
  const Json call = start(ali);
  const Json said = calls_ok("calls.say", {{"id", call["id"]}, {"step_id", "s1"}}, ali);
  const Json& line = said["client_line"];
  EXPECT_EQ(line["who"], "client");
  EXPECT_EQ(line["text"], "Yes, hello");
  EXPECT_GE(line["at"].get<std::int64_t>(), 3);
  EXPECT_LE(line["at"].get<std::int64_t>(), 8);
  const Json stored = stored_call(call["id"]);
  ASSERT_EQ(stored["transcript"].size(), 2u);
  EXPECT_EQ(stored["transcript"][1], line);
}

// The clock stands still, so the offsets come from the lines themselves: the family speaks at 0,
// the answer follows 4 seconds later, and the next objection goes one second after the last line,
// at 5. An empty reply adds no agent line, which leaves three lines for two objections.
TEST_F(LiveCall, ObjectionsAddTheFamilysLineAndTheAnswer) {
  const Json call = start(ali);
  const Json first = calls_ok("calls.objection", {{"id", call["id"]}, {"objection_id", "o1"}}, ali);
  EXPECT_EQ(first["client_line"], (Json{{"at", 0}, {"who", "client"}, {"text", "Too expensive "}}));
  // o1 has no tip of its own, so the hint is a ready-made text; o2 below shows that a tip in the
  // script is used when there is one.
  EXPECT_EQ(first["hint"], "Stay on value first: small groups, a free trial lesson, then the price.");
  const Json second = calls_ok("calls.objection", {{"id", call["id"]}, {"objection_id", "o2"}}, ali);
  EXPECT_EQ(second["hint"], "Offer online");
  EXPECT_EQ(second["client_line"]["at"], 5);
  EXPECT_EQ(stored_call(call["id"])["transcript"],
            Json::array({Json{{"at", 0}, {"who", "client"}, {"text", "Too expensive "}},
                         Json{{"at", 4}, {"who", "agent"}, {"text", "For Dilnoza: it pays off"}},
                         Json{{"at", 5}, {"who", "client"}, {"text", "Far away"}}}));
  EXPECT_EQ(calls_error("calls.objection", {{"id", call["id"]}, {"objection_id", "s1"}}, ali),
            "invalid: That objection is not in this call's script.");
}

// What is said on a call names the person calling as its {{manager}}: when
// leadership calls an agent's lead, the step and the answer say its name.
TEST_F(LiveCall, TheLinesSaidNameThePersonCalling) {
  const Json said_steps = Json::array({Json{{"id", "s1"}, {"say", "This is {{manager}}"}}});
  const Json said_objections = Json::array({Json{{"id", "o1"}, {"trigger", "Who?"}, {"reply", "{{manager}} again"}}});
  const std::int64_t named = put_script("Named", "first_call", true, said_steps, said_objections);
  // The lead belongs to Ali, so a name taken from the lead's owner would pass for Ali and fail for
  // the boss. The boss can start on the same lead without taking over, since an open call blocks
  // only the person who holds it.
  for (const auto* caller : {&ali, &boss}) {
    SCOPED_TRACE(*caller);
    const Json call = start(*caller, {{"script_id", named}});
    calls_ok("calls.say", {{"id", call["id"]}, {"step_id", "s1"}}, *caller);
    calls_ok("calls.objection", {{"id", call["id"]}, {"objection_id", "o1"}}, *caller);
    const std::string name = caller == &ali ? "ali" : "boss";
    const Json transcript = stored_call(call["id"])["transcript"];
    // One step gives one line and the objection gives two, the trigger and the answer, so the
    // texts that carry the name are at 0 and 2.
    ASSERT_EQ(transcript.size(), 3u);
    EXPECT_EQ(transcript[0]["text"], "This is " + name);
    EXPECT_EQ(transcript[2]["text"], name + " again");
  }
}

// Another agent is refused, while the boss may speak on the call without becoming its owner. The
// answers have an order: a missing call comes first, then a finished one, then the question of
// whose it is.
TEST_F(LiveCall, WhoMayTouchAnOpenCall) {
  const Json call = start(ali);
  const Json args = {{"id", call["id"]}, {"step_id", "s1"}};
  EXPECT_EQ(calls_error("calls.say", args, vali), "forbidden: This is someone else's call.");
  EXPECT_EQ(calls_error("calls.say", {{"id", 999}, {"step_id", "s1"}}, vali),
            "not_found: That record no longer exists.");
  EXPECT_EQ(calls_ok("calls.say", args, boss)["steps_done"], Json::array({"s1"}));
  EXPECT_EQ(stored_call(call["id"])["user_id"], ali_id);
  // Setting an outcome is all it takes to end the call, so the row is changed directly and no
  // finish is needed.
  must(db::execute_sql(*desk.conn, "UPDATE calls SET outcome = 'busy'"));
  // A finished call answers "conflict" before the question of whose it is.
  EXPECT_EQ(calls_error("calls.say", args, vali), "conflict: This call has already ended.");
  EXPECT_EQ(calls_error("calls.objection", {{"id", call["id"]}, {"objection_id", "o1"}}, ali),
            "conflict: This call has already ended.");
}

// Cancel answers null whether or not it deleted anything, so the row counts carry the proof.
// Vali's attempt on Ali's call and the boss's on a finished call both leave the row in place; the
// one row left at the end is that finished call.
TEST_F(LiveCall, CancelDeletesOnlyAnOpenCallTheCallerMayEnd) {
  const Json call = start(ali);
  EXPECT_EQ(calls_ok("calls.cancel", {{"id", call["id"]}}, vali), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls"), 1);
  EXPECT_EQ(calls_ok("calls.cancel", {{"id", call["id"]}}, ali), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls"), 0);
  const std::int64_t finished = put_call(lead, ali_id, "out", -60, "busy");
  EXPECT_EQ(calls_ok("calls.cancel", {{"id", finished}}, boss), nullptr);
  const Json other = start(vali);
  EXPECT_EQ(calls_ok("calls.cancel", {{"id", other["id"]}}, boss), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls"), 1);
}

TEST_F(LiveCall, ListShowsFinishedCallsInTheCallersScope) {
  const std::int64_t other = put_lead({});
  const std::int64_t a1 = put_call(lead, ali_id, "out", -3600, "busy");
  const std::int64_t v1 = put_call(lead, vali_id, "out", -1800, "interested");
  const std::int64_t v2 = put_call(other, vali_id, "out", -8 * 86400, "no_answer");
  // This call is still open, and none of the lists below may contain it.
  put_call(lead, ali_id, "out", -60, std::nullopt);
  const auto ids = [&](const Json& args, const std::string& token) {
    return ids_of(calls_ok("calls.list", args, token));
  };
  using Ids = std::vector<std::int64_t>;
  // An agent sees their own calls, and asking for someone else's by user_id is ignored. Naming a
  // lead widens the view to everyone's calls on that lead, where user_id does narrow the list. The
  // boss sees all finished calls, newest first.
  EXPECT_EQ(ids(Json::object(), ali), (Ids{a1}));
  EXPECT_EQ(ids({{"user_id", vali_id}}, ali), (Ids{a1}));
  EXPECT_EQ(ids({{"lead_id", lead}}, ali), (Ids{v1, a1}));
  EXPECT_EQ(ids({{"lead_id", lead}, {"user_id", vali_id}}, ali), (Ids{v1}));
  EXPECT_EQ(ids(Json::object(), boss), (Ids{v1, a1, v2}));
  EXPECT_EQ(ids({{"user_id", vali_id}, {"outcome", " interested "}}, boss), (Ids{v1}));
  EXPECT_EQ(ids({{"days", 7}}, boss), (Ids{v1, a1}));
  // Zero does not mean "no bound": days 0 still leaves out the call of eight days ago, and limit 0
  // still gives one row. A limit sent as text is ignored, so all three calls come back.
  EXPECT_EQ(ids({{"days", 0}}, boss), (Ids{v1, a1}));
  EXPECT_EQ(ids({{"limit", 0}}, boss), (Ids{v1}));
  EXPECT_EQ(ids({{"limit", "1"}}, boss).size(), 3u);
  const Json first = calls_ok("calls.list", Json::object(), boss)[0];
  EXPECT_EQ(first["lead_name"], "Dilnoza Karimova");
  // The newest call was stored without a script or lines: its script name is null, but its
  // transcript is an empty list, so a reader can loop over it without a check.
  EXPECT_EQ(first["script_name"], nullptr);
  EXPECT_EQ(first["transcript"], Json::array());
}

// Reading is wider than writing: Vali may get Ali's call though he may not speak on it. An id sent
// as text counts as missing, and a call whose lead was deleted is answered as not found.
TEST_F(LiveCall, GetReadsOpenAndFinishedCalls) {
  const Json call = start(ali);
  EXPECT_EQ(calls_ok("calls.get", {{"id", call["id"]}}, vali)["id"], call["id"]);
  EXPECT_EQ(calls_error("calls.get", {{"id", "1"}}, vali), "invalid: `id` is required.");
  must(db::execute_sql(*desk.conn, "DELETE FROM leads"));
  EXPECT_EQ(calls_error("calls.get", {{"id", call["id"]}}, vali), "not_found: That record no longer exists.");
}

}  // namespace
}  // namespace test

namespace test {
namespace {

struct LiveCallEdges : CallsDesk {};

// The stored line sits at INT64_MAX - 1. The family's line, one second later, just reaches
// INT64_MAX, and the answer 4 seconds after that would overflow, so it is held at the same value.
// Here alone two lines may share an offset.
TEST_F(LiveCallEdges, LineOffsetsSaturateOnAStoredTranscriptAtTheLimit) {
  const std::int64_t lead = put_lead({});
  const db::Json objections = db::Json::array({db::Json{{"id", "o1"}, {"trigger", "Hm"}, {"reply", "Yes"}}});
  const std::int64_t script = put_script("S", "first_call", true, db::Json::array(), objections);
  const std::int64_t call =
      put_call(lead, ali_id, "out", 0, std::nullopt,
               {{"script_id", script},
                {"transcript", db::Json::array({db::Json{{"at", INT64_MAX - 1}, {"who", "agent"}, {"text", "x"}}})}});
  calls_ok("calls.objection", {{"id", call}, {"objection_id", "o1"}}, ali);
  const db::Json lines = must(insight::load_call(*desk.conn, call))["transcript"];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["at"], INT64_MAX);
  EXPECT_EQ(lines[2]["at"], INT64_MAX);
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// One lead's calls and one call's transcript are bounded: at the bound the
// last one is still added, the next request is refused with the kind and its
// bound, and nothing of it is written.
struct CallRoom : LiveCall {
  // The transcript of `lines` lines stored on the open call `id`, and none said since.
  void fill_transcript(std::int64_t id, std::int64_t lines) {
    // Lines waiting in call_lines count towards the bound too, so they are removed first;
    // otherwise the total would be `lines` plus whatever the case before had said.
    must(db::execute_sql(*desk.conn, "DELETE FROM call_lines WHERE call_id = ?1", {id}));
    // The recursive query counts from 1 up to `lines` and packs one object per number. It yields
    // its first row before testing the limit, so `lines` must be at least 1.
    must(db::execute_sql(*desk.conn,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                         "UPDATE calls SET transcript_json = (SELECT json_group_array(json_object('at', i, "
                         "'who', 'agent', 'text', 'x')) FROM n) WHERE id = ?2",
                         {lines, id}));
  }
};

TEST_F(CallRoom, TheLastOneIsAddedAndTheNextRefusedWithNothingWritten) {
  const std::int64_t open = start(ali)["id"];
  // The lines of the row and those said since the call started.
  const std::string lines_of_open =
      "SELECT json_array_length(transcript_json) + (SELECT COUNT(*) FROM call_lines WHERE call_id = calls.id) "
      "FROM calls WHERE id = " +
      std::to_string(open);
  // In each case before_last plus what one request adds equals most: 1999 + 1 call, 499 + 1 line
  // for a step, 498 + 2 lines for an objection. That way the first request fits exactly and the
  // same request is then one too many.
  const struct {
    const char* name;
    const char* op;
    Json args;
    std::string count_sql;
    std::int64_t before_last;  // calls of the lead, or lines of the open call
    std::int64_t most;
    const char* expect;
  } cases[] = {
      // Ali's open call is not replaced by Vali's start.
      {"calls on one lead",
       "calls.start",
       {{"lead_id", lead}},
       "SELECT COUNT(*) FROM calls WHERE lead_id = " + std::to_string(lead),
       1'999,
       2'000,
       "invalid: One lead can hold at most 2000 calls."},
      // Outside the sample centre a step adds the manager's line only.
      {"lines said from the script",
       "calls.say",
       {{"id", open}, {"step_id", "s1"}},
       lines_of_open,
       499,
       500,
       "invalid: One call can hold at most 500 transcript lines."},
      {"lines of an objection",
       "calls.objection",
       {{"id", open}, {"objection_id", "o1"}},
       lines_of_open,
       498,
       500,
       "invalid: One call can hold at most 500 transcript lines."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One call fewer than before_last is inserted, because Ali's open call is already on the lead:
    // 1998 + 1 = 1999. The inserted calls have an outcome, so they do not count as open.
    if (std::string_view(c.op) == "calls.start")
      must(db::execute_sql(*desk.conn,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                           "INSERT INTO calls (lead_id, user_id, started_at, outcome) "
                           "SELECT ?2, ?3, '2026-12-01T00:00:00Z', 'busy' FROM n",
                           {c.before_last - 1, lead, ali_id}));
    else
      fill_transcript(open, c.before_last);
    ASSERT_EQ(count(c.count_sql), c.before_last);
    // Vali makes the start that fits, because Ali already has a call open and would be refused for
    // that reason instead.
    ASSERT_TRUE(calls(c.op, c.args, c.op == std::string_view("calls.start") ? vali : ali).ok());
    EXPECT_EQ(count(c.count_sql), c.most);
    // The bound is answered ahead of other rules: Ali's open call would give a conflict, and a
    // repeat of s1 would add no line, yet both get the message about the bound.
    EXPECT_EQ(calls_error(c.op, c.args, ali), c.expect);
    EXPECT_EQ(count(c.count_sql), c.most);
  }
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// The lines said in an open call are written one row each beside it: an
// answer writes its own lines and never the transcript they join, however long
// the call has gone on, and finishing the call puts them into its row once.
struct OpenLines : LiveCall {
  // Counts each write of a call row's transcript, from a trigger of the test's own.
  void watch_transcript_writes() {
    // The trigger fires for an update that sets transcript_json even when the text stays the same,
    // so a needless rewrite is counted as well. Calling this twice on one connection fails unless
    // the table and trigger were dropped in between.
    must(db::execute_batch(*desk.conn, R"sql(
      CREATE TEMP TABLE transcript_writes (call_id INTEGER);
      CREATE TEMP TRIGGER transcript_written AFTER UPDATE OF transcript_json ON main.calls
      BEGIN INSERT INTO transcript_writes VALUES (NEW.id); END;)sql"));
  }
  std::int64_t transcript_writes() { return count("SELECT COUNT(*) FROM temp.transcript_writes"); }
  std::int64_t waiting(std::int64_t id) {
    return count("SELECT COUNT(*) FROM call_lines WHERE call_id = " + std::to_string(id));
  }
  // The cast to BLOB makes length() count bytes, where on text it would count characters, so the
  // sum can be set against bytes_of. COALESCE gives 0 when no line is waiting, since SUM over no
  // rows is NULL.
  std::int64_t waiting_bytes(std::int64_t id) {
    return count("SELECT COALESCE(SUM(length(CAST(line_json AS BLOB))), 0) FROM call_lines WHERE call_id = " +
                 std::to_string(id));
  }
  static std::int64_t bytes_of(const Json& line) { return static_cast<std::int64_t>(db::to_json_text(line).size()); }
  // Each answer to o1 adds two lines, the family's and the agent's, so `times` answers leave twice
  // as many lines.
  void answer(std::int64_t id, int times) {
    for (int i = 0; i < times; ++i) calls_ok("calls.objection", {{"id", id}, {"objection_id", "o1"}}, ali);
  }
};

// Sixty answers leave 120 lines; one more answer and one step make 123. With the clock still, an
// answer takes up 5 seconds of offsets, so the family's line at index 120 falls at 300 and the
// reply at 304. The bytes added by the last two requests show that the cost of an answer does not
// grow with the call.
TEST_F(OpenLines, AnAnswerWritesItsOwnLinesAndNotTheTranscript) {
  watch_transcript_writes();
  const std::int64_t id = start(ali)["id"];
  answer(id, 60);
  const std::int64_t before = waiting_bytes(id);
  const Json answered = calls_ok("calls.objection", {{"id", id}, {"objection_id", "o1"}}, ali);
  calls_ok("calls.say", {{"id", id}, {"step_id", "s1"}}, ali);
  const Json lines = stored_call(id)["transcript"];
  ASSERT_EQ(lines.size(), 123u);
  EXPECT_EQ(lines[120], answered["client_line"]);
  EXPECT_EQ(lines[121], (Json{{"at", 4 + answered["client_line"]["at"].get<std::int64_t>()},
                              {"who", "agent"},
                              {"text", "For Dilnoza: it pays off"}}));
  EXPECT_EQ(lines[122]["text"], "Hello Dilnoza");
  // Every line after the one before it, the clock standing still.
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_GT(lines[i]["at"].get<std::int64_t>(), lines[i - 1]["at"].get<std::int64_t>()) << i;
  // What the last two requests wrote is their three lines, nothing of the 120 before them.
  EXPECT_EQ(waiting_bytes(id) - before, bytes_of(lines[120]) + bytes_of(lines[121]) + bytes_of(lines[122]));
  EXPECT_EQ(transcript_writes(), 0);
  // The row's own transcript is still the empty list it started with, while steps_done below is
  // already up to date: the steps are saved at once and the lines wait.
  EXPECT_EQ(row("SELECT transcript_json FROM calls WHERE id = ?1", {id})["transcript"], Json::array());
  EXPECT_EQ(stored_call(id)["steps_done"], Json::array({"s1"}));
}

TEST_F(OpenLines, TheFinishWritesTheWholeTranscriptIntoTheRowOnce) {
  const std::int64_t id = start(ali)["id"];
  answer(id, 3);
  calls_ok("calls.say", {{"id", id}, {"step_id", "s1"}}, ali);
  const Json lines = stored_call(id)["transcript"];
  ASSERT_EQ(lines.size(), 7u);
  // Watching begins after the lines were said, so the count covers the finish alone.
  watch_transcript_writes();
  const Json finished = calls_ok("calls.finish", {{"id", id}, {"outcome", "busy"}}, ali);
  EXPECT_EQ(finished["transcript"], lines);
  // No time has passed on the clock, so the duration is taken from the transcript: two seconds
  // after the last line.
  EXPECT_EQ(finished["duration_sec"], lines.back()["at"].get<std::int64_t>() + 2);
  EXPECT_EQ(transcript_writes(), 1);
  EXPECT_EQ(waiting(id), 0);
  // The row holds the list as one text, as every reader of a finished call takes it.
  EXPECT_EQ(must(db::query_text(*desk.conn, "SELECT transcript_json FROM calls WHERE id = ?1", {id})),
            db::to_json_text(lines));
}

// The finish reads the lines, and what they tell the review, before it takes
// the lock; under it, that reading stands only while nothing it rests on has
// changed. Whatever came between, the call is stored with every line said and
// reviewed as it stands, just as a finish that read it all under the lock.
TEST_F(OpenLines, WhatTheFinishReadBeforeTheLockStandsOnlyWhileNothingChanged) {
  // The line counts start from three answers, which make 6 lines; one more answer makes 8. Taking
  // one line away and saying another gives 6 again, so a check that compared only the number of
  // lines would miss that change.
  const struct {
    const char* name;
    std::function<void(OpenLines&, std::int64_t)> between;
    std::size_t lines;
  } cases[] = {
      {"nothing", [](OpenLines&, std::int64_t) {}, 6},
      {"a line said", [](OpenLines& t, std::int64_t id) { t.answer(id, 1); }, 8},
      {"the last line gone, another said",
       [](OpenLines& t, std::int64_t id) {
         // The highest id in the whole table belongs to this call, since the calls of earlier
         // cases were finished and have no lines waiting.
         must(db::execute_sql(*t.desk.conn, "DELETE FROM call_lines WHERE id = (SELECT MAX(id) FROM call_lines)"));
         t.calls_ok("calls.say", {{"id", id}, {"step_id", "s1"}}, t.ali);
       },
       6},
      {"the lead renamed",
       [](OpenLines& t, std::int64_t) {
         must(db::execute_sql(*t.desk.conn, "UPDATE leads SET full_name = 'Malika Yusupova' WHERE id = ?1", {t.lead}));
       },
       6},
      {"the script's answers changed",
       [](OpenLines& t, std::int64_t) {
         // Lines already said keep their wording, but the script they would be matched against is
         // now different, so what was heard before the change must not be used as it is.
         must(db::execute_sql(*t.desk.conn, "UPDATE scripts SET objections_json = ?1 WHERE id = ?2",
                              {R"([{"id":"o1","trigger":"Too expensive","reply":"Dilnoza: it pays off"}])", t.script}));
       },
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one lead and one script, and some change them. Both are restored before the
    // call starts, so that each case begins with the same name and answers.
    must(db::execute_sql(*desk.conn, "UPDATE leads SET full_name = 'Dilnoza Karimova' WHERE id = ?1", {lead}));
    must(db::execute_sql(*desk.conn, "UPDATE scripts SET objections_json = ?1 WHERE id = ?2",
                         {db::to_json_text(objections), script}));
    const std::int64_t id = start(ali)["id"];
    answer(id, 3);
    // These two calls do by hand what the finish does before it takes the lock, which leaves room
    // to run `between` at exactly that point.
    auto said = must(insight::read_said_so_far(*desk.conn, id));
    ASSERT_TRUE(said);
    said->heard = must(lumoai::hear_call(*desk.conn, id, said->transcript));
    c.between(*this, id);
    // Read after the change, so this is the transcript the finish has to store, even where `said`
    // holds an older one.
    const Json lines = stored_call(id)["transcript"];
    ASSERT_EQ(lines.size(), c.lines);
    watch_transcript_writes();
    db::OpContext ctx = must(db::session_user(*desk.conn, nullptr, ali));
    const Json finished =
        must(insight::finish_call_written(ctx, {{"id", id}, {"outcome", "interested"}}, std::move(said)));
    EXPECT_EQ(finished["transcript"], lines);
    EXPECT_EQ(finished, stored_call(id));
    EXPECT_EQ(must(db::query_text(*desk.conn, "SELECT transcript_json FROM calls WHERE id = ?1", {id})),
              db::to_json_text(lines));
    EXPECT_EQ(transcript_writes(), 1);
    EXPECT_EQ(waiting(id), 0);
    const Json reviewed = finished["ai"];
    ASSERT_TRUE(reviewed.is_object());
    // The review is worked out again from the stored call. If the finish had relied on an outdated
    // reading, the two would differ.
    EXPECT_EQ(reviewed, must(lumoai::review_call_locally(*desk.conn, id)));
    // The next case creates both again under the same names, which would fail if they were still
    // there, and its count has to begin at zero.
    must(db::execute_batch(*desk.conn, "DROP TRIGGER temp.transcript_written; DROP TABLE temp.transcript_writes"));
  }
}

TEST_F(OpenLines, ACallThatIsDeletedTakesItsWaitingLines) {
  const struct {
    const char* name;
    std::function<void(OpenLines&, std::int64_t)> remove;
  } cases[] = {
      {"cancelled",
       [](OpenLines& t, std::int64_t id) {
         t.calls_ok("calls.cancel", {{"id", id}}, t.ali);
       }},
      {"replaced by a start that takes it over",
       [](OpenLines& t, std::int64_t) {
         t.start(t.ali, {{"take_over", true}});
       }},
      {"deleted with its lead's calls",
       [](OpenLines& t, std::int64_t) {
         // Plain SQL runs here and none of the call operations, so the waiting lines can go only
         // if the database itself removes them with the call.
         must(db::execute_sql(*t.desk.conn, "DELETE FROM calls WHERE lead_id = ?1", {t.lead}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts over, whatever call the one before left open.
    const std::int64_t id = start(ali, {{"take_over", true}})["id"];
    answer(id, 2);
    // Two answers leave four lines. Without this check the final zero could also mean that no line
    // had been waiting.
    ASSERT_EQ(waiting(id), 4);
    c.remove(*this, id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM calls WHERE id = " + std::to_string(id)), 0);
    EXPECT_EQ(waiting(id), 0);
  }
}

}  // namespace
}  // namespace test
