// What was said in a sample call. Each agent's habits show in the transcript:
// how much of the script is covered, whether the family opens up, whether the
// agent drifts into sales talk, how objections are met and whether a note is
// written. The weak agent skips the questions first and answers objections with
// stock phrases; the new agent covers more of the script as its calls get newer.
#include <algorithm>
#include <cmath>

#include "seed/sample.hpp"

namespace seed {
namespace {

// Builds one sample call: its spoken lines, the steps done, the note and the length.
// call_transcript first settles which script steps the call covers, from the agent's share, the
// steps skipped and the outcome's rules. It then walks the covered steps in script order, writing
// an agent line and a family line for each, with the objection placed at the last one and a
// closing line after a refusal or a callback. One clock runs through the lines and gives the
// duration. The random choices share ctx.rng, so adding, removing or moving a draw changes what
// later ones give.
constexpr std::string_view kMonologueLines[] = {
    "We are one of the best centres in the city, we have many groups and many teachers, everybody knows us, so you "
    "can be sure about the quality.",
    "Our centre has worked for many years, we have a lot of students, and all of them are happy with the lessons and "
    "the results.",
    "Let me also tell you about our other courses, we have mathematics, IT and languages, and many parents take two "
    "courses at once.",
    "The price is the same for everybody and the groups fill up fast, so it is better not to wait too long with the "
    "decision.",
};

// Indexed by the objection number, as are SAMPLE_OBJECTIONS and kRefusalNotes. The three have to
// keep the same order, or a family that complains about the price gets a reply or a note about
// something else.
constexpr std::string_view kObjectionLines[] = {
    "To be honest, it is expensive for us.", "I need to think about it.",           "You are quite far from us.",
    "We really have no time for it now.",    "We already study at another centre.", "My child does not really want to.",
};

// Drawn at random whatever the objection was, so these lines must make sense after any entry of
// kObjectionLines.
constexpr std::string_view kWeakReplies[] = {
    "That is our price, it is the same for everybody.",
    "Well, it is up to you, think about it.",
    "Many people say that, but you should still come.",
};

constexpr std::string_view kFamilyCallback = "I am sorry, I cannot talk right now. Could you call back a little later?";
constexpr std::string_view kFamilyInterested =
    "Let me talk it over at home and look at our week. Could you call me in a couple of days?";
constexpr std::string_view kFamilyRefusal = "Thank you, but we have decided not to go on for now.";
constexpr std::string_view kWeakRefusalClose = "Okay, goodbye.";
constexpr std::string_view kRefusalClose =
    "I understand, and thank you for telling me plainly. If anything changes, we will always be glad to hear from "
    "you.";
constexpr std::string_view kWeakCallbackClose = "Okay.";
constexpr std::string_view kCallbackClose = "Of course. I will call you back at a better time. Have a good day!";

constexpr std::string_view kEnrolledNotes[] = {
    "First month paid by card. Starts on Monday, evening group.",
    "Contract signed. Paid in the app; books handed over.",
    "Enrolled after the trial lesson. Asked for a receipt by e-mail.",
};
constexpr std::string_view kCallbackNotes[] = {
    "Driving; asked to call back after 17:00.",
    "At work, call tomorrow before lunch.",
    "Wants to talk it over with the family first; call on Friday.",
};
constexpr std::string_view kTrialNotes[] = {
    "Trial booked for Saturday 11:00. Will come with her mother.",
    "Trial on Thursday 17:30 with the evening group. Meet them at the reception.",
    "Trial agreed; asked for the address in the app.",
};
// Entry i explains a refusal after objection i: 0 is the fee, 2 the distance, 5 the child's own
// wish. Entry 1 also serves a refusal with no objection, so it has to read well without one.
constexpr std::string_view kRefusalNotes[] = {
    "The fee is above their budget. Offered the trial lesson and the sibling discount; declined.",
    "Decided to wait until the next school year. Agreed to stay in touch.",
    "Too far to travel three times a week, and no branch closer to them.",
    "Only weekday mornings suit them; we have no such group now.",
    "Already signed with a centre next to their school.",
    "The child refused to start now. May come back in spring.",
};
constexpr std::string_view kAfterTrialNotes[] = {
    "Liked the lesson and the teacher. Will sign this week.",
    "Happy with the trial lesson; choosing between the evening and the weekend group.",
    "Wants to start on Monday; asked about paying in two parts.",
};
constexpr std::string_view kOtherNotes[] = {
    "Level about A2, school year 7. Wants the evening group, three times a week.",
    "Goal: confident speaking by the summer, then an international exam. Asked about the teacher.",
    "Compared us with two centres; the small groups decided it. Send the timetable.",
    "The father decides on the budget; call him after 18:00.",
    "Needs a result by May. Can come at weekends only.",
    "A second child may join in January: mention the sibling discount.",
};

// Script numbers are positions in SAMPLE_SCRIPTS; reordering the scripts there means changing
// these two as well.
constexpr int kAfterTrialScript = 2;
constexpr int kFirstCallScript = 0;
// The last valid index of kObjectionLines and kRefusalNotes. Larger objection numbers are cut down
// to it, so it must grow together with those lists.
constexpr int kLastObjection = 5;

// The text up to and including its first ".", "!" or "?"; a text without one stays whole.
std::string first_sentence(std::string_view text) {
  // "Yes, she is. We can come." becomes "Yes, she is."; the + 1 keeps the punctuation mark.
  const std::size_t end = text.find_first_of(".!?");
  return std::string(end == std::string_view::npos ? text : text.substr(0, end + 1));
}

// How many of the script's `n` steps the lead's agent covers: their share,
// nudged by a little noise, at least one.
int steps_covered(SampleContext& ctx, const SampleLead& lead, int n) {
  // A lead without an owner counts as agent 0, here and in the functions below.
  const std::size_t agent = static_cast<std::size_t>(lead.owner.value_or(0));
  const double noise = ctx.rng.real(-0.07, 0.07);
  // The new agent's share follows the lead's freshness instead of its profile: 0.66 at freshness
  // 0, 0.78 at 0.5 and 0.90 at 1.
  const double share = agent == NEW_AGENT ? 0.66 + 0.24 * lead.freshness : AGENT_PROFILES[agent].script_share;
  // With 8 steps, a share of 0.75 and noise of 0.05, 8 * 0.80 = 6.4 rounds to 6 steps. A high
  // share plus noise can pass 1, which the final min brings back to n.
  int k = std::max(static_cast<int>(std::llround(n * (share + noise))), 0);
  if (k == 0) k = 1;
  return std::min(k, n);
}

// Leaves out `to_skip` steps: the weak agent's questions first, then steps
// past the opening drawn at random.
void skip_steps(SampleContext& ctx, const SampleLead& lead, const ScriptText& script, int to_skip,
                std::vector<bool>& covered) {
  const int n = static_cast<int>(covered.size());
  // Goes through the questions in script order, so the earliest ones are lost first. A question in
  // the opening position can go too, unlike in the random pass below.
  if (static_cast<std::size_t>(lead.owner.value_or(0)) == WEAK_AGENT) {
    for (int i = 0; i < n && to_skip > 0; ++i) {
      if (script.steps[static_cast<std::size_t>(i)].kind != "ask") continue;
      covered[static_cast<std::size_t>(i)] = false;
      --to_skip;
    }
  }
  // Starting at 1 keeps the opening out of the draw. As k is at least 1, to_skip is at most n - 1,
  // so there are enough positions left and exactly k steps stay covered.
  std::vector<int> positions;
  for (int i = 1; i < n; ++i) {
    if (covered[static_cast<std::size_t>(i)]) positions.push_back(i);
  }
  ctx.rng.shuffle(positions);
  for (std::size_t i = 0; i < positions.size() && to_skip > 0; ++i, --to_skip) {
    covered[static_cast<std::size_t>(positions[i])] = false;
  }
}

// The outcome's own rules on top of the agent's coverage.
void apply_outcome_rules(std::string_view outcome, std::vector<bool>& covered) {
  const int n = static_cast<int>(covered.size());
  if (outcome == "enrolled" || outcome == "trial_booked") {
    // A booking or an enrolment always reaches the closing step.
    if (!covered.back()) {
      // Covering the closing step is paid for by dropping the latest covered step between the
      // opening and the close, so the count stays the same: of 6 steps, 0, 1, 3 becomes 0, 1, 5.
      // When just the opening was covered there is nothing to drop and the count rises by one.
      covered.back() = true;
      for (int pos = n - 2; n - 1 > 1 && pos >= 1; --pos) {
        if (covered[static_cast<std::size_t>(pos)]) {
          covered[static_cast<std::size_t>(pos)] = false;
          break;
        }
      }
    }
  } else if (outcome == "callback" && n > 2) {
    // The family cuts the call short.
    std::fill(covered.begin() + 2, covered.end(), false);
  }
}

// Which steps the call covers: the agent's share of the script, nudged by a
// little noise, with the outcome's own rules on top.
std::vector<bool> plan_coverage(SampleContext& ctx, const SampleLead& lead, const ScriptText& script,
                                std::string_view outcome) {
  const int n = static_cast<int>(script.steps.size());
  const int k = steps_covered(ctx, lead, n);
  std::vector<bool> covered(static_cast<std::size_t>(n), true);
  skip_steps(ctx, lead, script, n - k, covered);
  apply_outcome_rules(outcome, covered);
  return covered;
}

// Picks the family's words for one step. The fixed endings are tested before the script's own
// answer, because a callback or a refusal must end the talk whatever the last covered step asks.
std::string family_answer(SampleContext& ctx, const SampleLead& lead, const ScriptStepText& step,
                          std::string_view outcome, int script, bool last, const TemplateVars& vars) {
  if (last && outcome == "callback") return std::string(kFamilyCallback);
  if (last && outcome == "not_interested") return std::string(kFamilyRefusal);
  if (outcome == "interested" && script == kFirstCallScript && step.kind == "close") {
    return std::string(kFamilyInterested);
  }
  std::string answer = render_template(step.client_says, vars);
  const std::size_t agent = static_cast<std::size_t>(lead.owner.value_or(0));
  // Agent 0 gets the full answer without a draw. For the others full_line_share is the chance that
  // the family opens up; otherwise just the first sentence is heard.
  if (agent == 0) return answer;
  return ctx.rng.chance(AGENT_PROFILES[agent].full_line_share) ? answer : first_sentence(answer);
}

std::string call_note(SampleContext& ctx, const SampleLead& lead, std::string_view outcome, int script,
                      std::optional<int> objection) {
  const std::size_t agent = static_cast<std::size_t>(lead.owner.value_or(0));
  // A failed draw means no proper note: the weak agent still writes "ok" in 40% of those cases,
  // the others leave the note empty.
  if (!ctx.rng.chance(AGENT_PROFILES[agent].note_share)) {
    if (agent == WEAK_AGENT && ctx.rng.chance(0.4)) return "ok";
    return {};
  }
  // Draws when called, so a single random pick is made for the list that fits the outcome.
  const auto from = [&ctx](std::span<const std::string_view> notes) { return std::string(pick(ctx, notes)); };
  if (outcome == "enrolled") return from(kEnrolledNotes);
  if (outcome == "callback") return from(kCallbackNotes);
  if (outcome == "trial_booked") return from(kTrialNotes);
  if (outcome == "not_interested") {
    return std::string(kRefusalNotes[objection ? std::min(*objection, kLastObjection) : 1]);
  }
  return script == kAfterTrialScript ? from(kAfterTrialNotes) : from(kOtherNotes);
}

}  // namespace

// The lead's owner, outcome and script must be settled before this call, since the wording and the
// coverage depend on them. `script` has to be a valid position in SAMPLE_SCRIPTS.
CallTranscript call_transcript(SampleContext& ctx, const SampleLead& lead, std::string_view outcome, int script,
                               std::optional<int> objection) {
  const ScriptText& text = SAMPLE_SCRIPTS[static_cast<std::size_t>(script)];
  const std::size_t agent = static_cast<std::size_t>(lead.owner.value_or(0));
  const AgentProfile& profile = AGENT_PROFILES[agent];
  const std::vector<bool> covered = plan_coverage(ctx, lead, text, outcome);

  const TemplateVars vars = lead_template_vars(lead);
  CallTranscript call;
  call.steps_total = static_cast<int>(text.steps.size());
  double clock = 4.0;
  // A family that asks to be called back breaks off before objecting, so an objection passed with
  // that outcome is not voiced.
  bool objection_pending = objection.has_value() && outcome != "callback";
  std::size_t last = 0;
  // The last covered step has to be known before the lines are written: the objection and the
  // fixed endings belong there, and it need not be the script's last step.
  for (std::size_t i = 0; i < covered.size(); ++i) {
    if (covered[i]) last = i;
  }

  for (std::size_t i = 0; i < covered.size(); ++i) {
    if (!covered[i]) continue;
    const ScriptStepText& step = text.steps[i];
    call.steps_done.emplace_back(step.id);
    std::string line = render_template(step.say, vars);
    if (ctx.rng.chance(profile.monologue_share)) line += " " + std::string(pick(ctx, kMonologueLines));
    transcript_line(call.transcript, "agent", line, clock);
    // The order at this step is the agent's line, the objection, the reply, then the family's
    // final answer from family_answer, so a refusal comes after the agent has tried to meet the
    // objection.
    if (i == last && objection_pending) {
      const auto which = static_cast<std::size_t>(std::min(*objection, kLastObjection));
      transcript_line(call.transcript, "client", kObjectionLines[which], clock);
      const std::string reply = agent == WEAK_AGENT ? std::string(pick(ctx, kWeakReplies))
                                                    : render_template(SAMPLE_OBJECTIONS[which].reply, vars);
      transcript_line(call.transcript, "agent", reply, clock);
      objection_pending = false;
    }
    transcript_line(call.transcript, "client", family_answer(ctx, lead, step, outcome, script, i == last, vars), clock);
  }
  // Here the agent has the last word. With other outcomes the call ends on the family's line.
  if (outcome == "not_interested") {
    transcript_line(call.transcript, "agent", agent == WEAK_AGENT ? kWeakRefusalClose : kRefusalClose, clock);
  } else if (outcome == "callback") {
    transcript_line(call.transcript, "agent", agent == WEAK_AGENT ? kWeakCallbackClose : kCallbackClose, clock);
  }
  call.notes = call_note(ctx, lead, outcome, script, objection);
  // Three seconds are added after the last line: a clock at 61.6 gives 62 + 3 = 65.
  call.duration_sec = std::llround(clock) + 3;
  return call;
}

}  // namespace seed
