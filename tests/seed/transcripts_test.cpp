/*
 * Checks the phone calls invented for sample leads: which script steps are covered, who says what,
 * how the lines are timed and what the agent notes down. The call tests build a workspace and a
 * context, then generate calls from it, often in a loop, and the context's random state moves on
 * from call to call. What the outcome, the script or the agent fixes is compared exactly, while
 * chance results are held to bounds over many calls. The agent with index 3 is the weak one, with
 * curt wording of its own, so several tests branch on it. The last two tests cover the line timing
 * and the outcome titles without a context.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "db/clock.hpp"
#include "db/connection.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;
using seed::CallTranscript;

// One of these is picked for the weak agent whatever the objection was, so a test can ask only
// that the reply is among them.
constexpr std::string_view kWeakReplies[] = {"That is our price, it is the same for everybody.",
                                             "Well, it is up to you, think about it.",
                                             "Many people say that, but you should still come."};

// A plain struct that the tests create themselves, so the tests without a context need not pay for
// a workspace. conn must stay ahead of ctx, which is made from it.
struct Fixture {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, *db::parse_instant("2026-12-08T11:53:00Z"));
};

int step_index(const seed::ScriptText& script, const std::string& id) {
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    if (script.steps[i].id == id) return static_cast<int>(i);
  }
  // Callers cast the result to an unsigned index, so they must pass an id that the script holds.
  return -1;
}

// Every line's `at` is the running clock, rounded; the length is the clock after the last line plus 3.
void expect_timing(const CallTranscript& call) {
  double clock = 4.0;
  for (const Json& line : call.transcript) {
    // Only the stored time is rounded. The clock keeps its fraction, so rounding errors don't add
    // up over a long call.
    EXPECT_EQ(line["at"], std::llround(clock));
    const std::string text = line["text"];
    double words = 0;
    bool in_word = false;
    // Words are parted here by blanks and newlines alone. transcript_line also parts them at a
    // no-break space, as its own test shows, so a script text with such a space would need a wider
    // check here.
    for (const char c : text) {
      const bool space = c == ' ' || c == '\n';
      // A word counts at its first character, so double, leading and trailing blanks add nothing.
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    // The agent speaks 2.1 words a second and the family 1.9, with 1.6 seconds between lines: 21
    // words from the agent take 10 + 1.6 = 11.6 seconds.
    clock += words / (line["who"] == "agent" ? 2.1 : 1.9) + 1.6;
  }
  EXPECT_EQ(call.duration_sec, std::llround(clock) + 3);
}

TEST(CallTranscript, TheBestAgentCoversAboutAllOfTheScriptInFullAnswers) {
  Fixture f;
  const seed::SampleLead lead = test::make_lead({.owner = 0, .course = 5});
  const seed::TemplateVars vars = seed::lead_template_vars(lead);
  const seed::ScriptText& script = seed::SAMPLE_SCRIPTS[0];
  for (int i = 0; i < 60; ++i) {
    // A copy of the generator, so this draw doesn't advance the real one. It predicts the noise
    // only as long as call_transcript draws that number first, with the same range.
    seed::SampleRng ahead = f.ctx.rng;
    const double noise = ahead.real(-0.07, 0.07);
    // The share of the 7 steps lies between 0.86 and 1.00, so the product runs from 6.02 to 7 and
    // the expected count is 6 or 7.
    const auto expected_k = std::min<long long>(std::max<long long>(std::llround(7 * (0.93 + noise)), 1), 7);
    const CallTranscript call = seed::call_transcript(f.ctx, lead, "interested", 0, std::nullopt);
    ASSERT_EQ(static_cast<long long>(call.steps_done.size()), expected_k);
    EXPECT_EQ(call.steps_done.front(), "s1");
    EXPECT_EQ(call.steps_total, 7);
    // One agent line and one family line for each step, which is why step s is found at 2 * s and
    // 2 * s + 1 below.
    ASSERT_EQ(call.transcript.size(), 2 * call.steps_done.size());
    for (std::size_t s = 0; s < call.steps_done.size(); ++s) {
      const auto& step = script.steps[static_cast<std::size_t>(step_index(script, call.steps_done[s]))];
      // No sales talk (a monologue share of 0) and every answer whole.
      EXPECT_EQ(call.transcript[2 * s]["text"], seed::render_template(step.say, vars));
      const std::string family =
          step.kind == "close"
              ? "Let me talk it over at home and look at our week. Could you call me in a couple of days?"
              : seed::render_template(step.client_says, vars);
      EXPECT_EQ(call.transcript[2 * s + 1]["text"], family);
    }
    expect_timing(call);
  }
}

TEST(CallTranscript, BookingsAndEnrolmentsAlwaysReachTheClosingStep) {
  Fixture f;
  // All five agents, since one who covers few steps must still open with the first and reach the
  // last when the family books or enrols.
  for (int owner = 0; owner < 5; ++owner) {
    SCOPED_TRACE(owner);
    seed::SampleLead lead = test::make_lead({.owner = owner});
    lead.freshness = 0.0;
    for (const char* outcome : {"trial_booked", "enrolled"}) {
      for (int script = 0; script < 5; ++script) {
        const CallTranscript call = seed::call_transcript(f.ctx, lead, outcome, script, std::nullopt);
        const auto& steps = seed::SAMPLE_SCRIPTS[script].steps;
        ASSERT_FALSE(call.steps_done.empty());
        EXPECT_EQ(call.steps_done.front(), steps.front().id);
        EXPECT_EQ(call.steps_done.back(), steps.back().id);
        expect_timing(call);
      }
    }
  }
}

TEST(CallTranscript, ACallbackCoversAtMostTheFirstTwoSteps) {
  Fixture f;
  for (int owner = 0; owner < 5; ++owner) {
    SCOPED_TRACE(owner);
    const seed::SampleLead lead = test::make_lead({.owner = owner});
    // An objection is passed in on purpose: number 2 is the "quite far" line, and the loop below
    // checks that it isn't raised.
    const CallTranscript call = seed::call_transcript(f.ctx, lead, "callback", 0, 2);
    ASSERT_LE(call.steps_done.size(), 2U);
    EXPECT_EQ(call.steps_done.front(), "s1");
    // No objection on a call the family cuts short.
    for (const Json& line : call.transcript) EXPECT_NE(line["text"], "You are quite far from us.");
    const Json& last = call.transcript.back();
    EXPECT_EQ(last["who"], "agent");
    EXPECT_EQ(last["text"],
              owner == 3 ? "Okay." : "Of course. I will call you back at a better time. Have a good day!");
    // The family breaks off in the line before the last, and the agent's goodbye closes the call.
    EXPECT_EQ(call.transcript[call.transcript.size() - 2]["text"],
              "I am sorry, I cannot talk right now. Could you call back a little later?");
  }
}

TEST(CallTranscript, TheObjectionComesBeforeTheFamilysLastAnswer) {
  Fixture f;
  struct Case {
    int owner;
    int objection;
    const char* family;
  };
  constexpr Case kCases[] = {
      {0, 0, "To be honest, it is expensive for us."},
      {1, 2, "You are quite far from us."},
      {2, 5, "My child does not really want to."},
      {4, 9, "My child does not really want to."},
      {3, 1, "I need to think about it."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.objection);
    const seed::SampleLead lead = test::make_lead({.owner = c.owner});
    const CallTranscript call = seed::call_transcript(f.ctx, lead, "not_interested", 1, c.objection);
    const Json& lines = call.transcript;
    // The checks below count back five lines from the end, so a shorter transcript would make n -
    // 5 wrap round.
    ASSERT_GE(lines.size(), 5U);
    const std::size_t n = lines.size();
    // ... agent line, objection, reply, the refusal, the closing line.
    EXPECT_EQ(lines[n - 5]["who"], "agent");
    EXPECT_EQ(lines[n - 4]["who"], "client");
    EXPECT_EQ(lines[n - 4]["text"], c.family);
    EXPECT_EQ(lines[n - 3]["who"], "agent");
    const std::string reply = lines[n - 3]["text"];
    if (c.owner == 3) {
      EXPECT_NE(std::find(std::begin(kWeakReplies), std::end(kWeakReplies), reply), std::end(kWeakReplies)) << reply;
    } else {
      // Objections past the last entry use entry 5, so 9 and 5 lead to the same line and the same
      // reply.
      const auto which = static_cast<std::size_t>(std::min(c.objection, 5));
      EXPECT_EQ(reply, seed::render_template(seed::SAMPLE_OBJECTIONS[which].reply, seed::lead_template_vars(lead)));
    }
    EXPECT_EQ(lines[n - 2]["text"], "Thank you, but we have decided not to go on for now.");
    EXPECT_EQ(lines[n - 1]["text"], c.owner == 3 ? "Okay, goodbye."
                                                 : "I understand, and thank you for telling me plainly. If anything "
                                                   "changes, we will always be glad to hear from you.");
    expect_timing(call);
  }
}

TEST(CallTranscript, NotesFollowTheOutcomeAndTheWeakAgentWritesOkOrNothing) {
  Fixture f;
  int weak_ok = 0, weak_empty = 0;
  // Notes are partly chance, so 200 calls are made to see "ok", an empty note and a proper one
  // each turn up.
  for (int i = 0; i < 200; ++i) {
    const CallTranscript weak =
        seed::call_transcript(f.ctx, test::make_lead({.owner = 3}), "interested", 0, std::nullopt);
    if (weak.notes == "ok") ++weak_ok;
    if (weak.notes.empty()) ++weak_empty;
    // The weak agent skips the questions first: it never covers more of the script than its share allows.
    EXPECT_LE(weak.steps_done.size(), 5U);
  }
  EXPECT_GT(weak_ok, 0);
  EXPECT_GT(weak_empty, 0);
  EXPECT_LT(weak_ok + weak_empty, 200) << "a quarter of its calls still get a proper note";

  // The best agent notes almost every refusal, with the note of the objection raised (else the second).
  int with_note = 0;
  // The best agent may still leave a note out now and then. Empty ones are skipped, and more than
  // 30 of the 40 must be filled in.
  for (int i = 0; i < 40; ++i) {
    const CallTranscript refusal = seed::call_transcript(f.ctx, test::make_lead({.owner = 0}), "not_interested", 2, 4);
    if (refusal.notes.empty()) continue;
    ++with_note;
    EXPECT_EQ(refusal.notes, "Already signed with a centre next to their school.");
  }
  EXPECT_GT(with_note, 30);
  for (int i = 0; i < 20; ++i) {
    // With no objection passed in, a note that is present must be the second objection's.
    const CallTranscript plain =
        seed::call_transcript(f.ctx, test::make_lead({.owner = 0}), "not_interested", 0, std::nullopt);
    if (!plain.notes.empty()) {
      EXPECT_EQ(plain.notes, "Decided to wait until the next school year. Agreed to stay in touch.");
    }
  }
}

TEST(CallTranscript, OtherAgentsMayCutTheFamilysAnswerAfterItsFirstSentence) {
  Fixture f;
  const seed::SampleLead lead = test::make_lead({.owner = 3});  // answers in full 8 % of the time
  int cut = 0;
  for (int i = 0; i < 50; ++i) {
    // The booking always reaches the last step, "What happens next".
    const CallTranscript call = seed::call_transcript(f.ctx, lead, "trial_booked", 1, std::nullopt);
    for (const Json& line : call.transcript) {
      if (line["who"] != "client") continue;
      const std::string text = line["text"];
      // The whole line must equal the first sentence, so an answer given in full, which goes on
      // after it, isn't counted.
      if (text == "Thank you, see you on Thursday.") ++cut;
    }
  }
  // With 8 % in full, about 46 of the 50 answers should be cut. The bound of 30 leaves room for
  // chance.
  EXPECT_GT(cut, 30);
}

TEST(TranscriptLine, RoundsTheClockAndAdvancesByWords) {
  struct Case {
    const char* who;
    const char* text;
    double clock;
    long long at;
    double after;
  };
  // The edge cases: an empty text still costs the 1.6 second pause, a clock of 2.5 rounds up to 3
  // while 3.49 gives 3, and a no-break space followed by an em space parts two words just as one
  // blank would.
  const Case kCases[] = {
      {"agent",
       "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
       "seventeen eighteen nineteen twenty twenty-one",
       4.0, 4, 4.0 + 11.6},
      {"client", "one two three four five six seven eight nine ten", 0.0, 0, 10 / 1.9 + 1.6},
      {"agent", "", 2.5, 3, 2.5 + 1.6},
      {"client", "  spaced\u00a0\u2003words \n", 3.49, 3, 3.49 + 2 / 1.9 + 1.6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Json transcript = Json::array();
    double clock = c.clock;
    // Appends the line with the clock as it was before it, then moves the clock on through the
    // reference.
    seed::transcript_line(transcript, c.who, c.text, clock);
    ASSERT_EQ(transcript.size(), 1U);
    EXPECT_EQ(transcript[0]["at"], c.at);
    EXPECT_EQ(transcript[0]["who"], c.who);
    EXPECT_EQ(transcript[0]["text"], c.text);
    // The clock is a sum of divided fractions, so it is compared with a tolerance and not exactly.
    EXPECT_NEAR(clock, c.after, 1e-9);
  }
}

TEST(OutcomeTitle, NamesEachOutcomeAndFallsBackToNoAnswer) {
  struct Case {
    const char* outcome;
    const char* title;
  };
  // The match is exact and case-sensitive: "Busy" and the empty string both fall back to the "no
  // answer" title.
  constexpr Case kCases[] = {
      {"busy", "Call: busy"},
      {"interested", "Call: interested"},
      {"callback", "Call: asked to call back"},
      {"enrolled", "Call: enrolled"},
      {"trial_booked", "Call: trial lesson booked"},
      {"wrong_number", "Call: wrong number"},
      {"not_interested", "Call: not interested"},
      {"no_answer", "Call: no answer"},
      {"", "Call: no answer"},
      {"Busy", "Call: no answer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(seed::outcome_title(c.outcome), c.title);
  }
}

}  // namespace
