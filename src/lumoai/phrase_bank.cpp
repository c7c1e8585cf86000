// The local drafts: a fixed bank of English phrases per purpose in three
// wordings, laid out for the channel and the tone. Pure: the same values,
// channel, purpose, tone and turn always give the same draft.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "lumoai/lead_intel.hpp"

namespace lumoai::intel {
namespace {

using Vars = DraftVariables;

// A sentence with "{}" slots and the fields that fill them, in order.
struct Phrase {
  // The text with its slots. Text outside the slots is copied as it stands, so a lone brace is
  // printed as a brace.
  std::string_view pattern;
  // Pointers to members rather than values, so one constant bank serves any draft: the values are
  // looked up when the phrase is rendered. The first "{}" takes the first field, and a field may
  // be named twice; a phrase without slots leaves the list empty.
  std::vector<std::string Vars::*> fields = {};
};

// One subject with the lines of its body. The order of the lines carries meaning: chosen_lines
// keeps the last one at any length and drops the ones just before it first, so the closing
// question or offer belongs at the end and the main message at the start.
struct Wording {
  Phrase subject;
  std::vector<Phrase> lines;
};

using Bank = Wording[3];

// Walks the pattern once and copies values straight to the output, so braces inside a value are
// never taken for a slot. "{} place in {}" with "your" and "English" gives "your place in
// English".
std::string render(const Phrase& phrase, const Vars& vars) {
  std::vector<std::string_view> values;
  // These are views into `vars`, which outlives the call, so no string is copied before it is
  // appended.
  for (auto field : phrase.fields) values.push_back(vars.*field);
  std::string out;
  std::size_t next = 0;
  for (std::size_t at = 0; at < phrase.pattern.size(); ++at) {
    // substr shortens itself at the end of the pattern, so looking two characters ahead is fine on
    // the last one. Once the fields run out, a further "{}" is copied as plain text instead of
    // reading past the end of `values`.
    if (phrase.pattern.substr(at, 2) == "{}" && next < values.size()) {
      out.append(values[next++]);
      // Steps over the opening brace; the loop's own increment then steps over the closing one.
      ++at;
    } else {
      out += phrase.pattern[at];
    }
  }
  return out;
}

// Also the bank for any purpose bank_for does not recognise. The position of a wording matters
// here: the third one's subject opens with the learner's possessive, and draft_phrases capitalises
// it by its index 2, so moving that wording means changing the index there too.
const Bank kFollowUp = {
    {{"Any questions about {}?", {&Vars::course}},
     {{"I wanted to check whether you have any questions about {} {}.", {&Vars::course, &Vars::for_learner}},
      {"We still have places in the next group."},
      {"The trial lesson is free and takes 45 minutes."},
      {"Shall I hold a place for you until Friday, or book the trial lesson first?"}}},
    {{"A quick follow-up"},
     {{"We spoke about {} recently, and I did not want you to miss the next group.", {&Vars::course}},
      {"If the schedule or the price was the question, tell me and we will look for an option together."},
      {"A month is {}, and the first lesson is free.", {&Vars::monthly_fee}},
      {"When is a good time for me to call?"}}},
    {{"{} place in {}", {&Vars::learner_possessive, &Vars::course}},
     {{"A short note from {}.", {&Vars::centre}},
      {"There is still a place {} in the {} group this month.", {&Vars::for_learner, &Vars::course}},
      {"You can try one lesson free before deciding."},
      {"Reply with a good time to talk and I will call you."}}},
};

// Where a wording names the monthly fee, it does so in the third of four lines. E-mail and SMS in
// the usual tone can carry it, while app messages and short drafts leave it out.
const Bank kWelcome = {
    {{"Welcome to {}", {&Vars::centre}},
     {{"Thank you for your interest in {} at {}.", {&Vars::course, &Vars::centre}},
      {"I am {}, and I will help you find the right group {}.", {&Vars::sender_first_name, &Vars::for_learner}},
      {"A month is {}, and the first trial lesson is free.", {&Vars::monthly_fee}},
      {"Which day suits you for the trial lesson?"}}},
    {{"{}: let us find the right group", {&Vars::course}},
     {{"I am {} from {}, your contact for {}.", {&Vars::sender_first_name, &Vars::centre, &Vars::course}},
      {"Could you tell me {} current level and the goal? Then I can suggest the group that fits.",
       {&Vars::learner_possessive}},
      {"You can try one lesson free before deciding."},
      {"When is a good time for a short call?"}}},
    {{"Nice to meet you"},
     {{"Thanks for reaching out to {} about {}.", {&Vars::centre, &Vars::course}},
      {"We keep groups small, so every learner speaks in every lesson."},
      {"The first lesson is free, and a month after that is {}.", {&Vars::monthly_fee}},
      {"Would a weekday evening or a Saturday morning suit you for the trial lesson?"}}},
};

// The lesson length and the hours are fixed text, not fields. The same 18:00 and 11:00 stand in
// the schedule reply of kReplies, and the 45 minutes in kFollowUp, so a change of one has to be
// made in the others.
const Bank kTrialInvite = {
    {{"A free trial lesson {}", {&Vars::for_learner}},
     {{"We would like to invite {} to a free trial lesson of {}.", {&Vars::learner_name, &Vars::course}},
      {"It takes 45 minutes: a real lesson with the teacher and a short level check at the end."},
      {"The lesson is at {}, {}.", {&Vars::centre, &Vars::branch}},
      {"Which suits you better: a weekday at 18:00 or Saturday at 11:00?"}}},
    {{"Come and try {}", {&Vars::course}},
     {{"The best way to choose a course is to try it."},
      {"{} offers {} one free lesson of {}, with a level check at the end.",
       {&Vars::centre, &Vars::learner_name, &Vars::course}},
      {"After it the teacher will say which group fits."},
      {"Tell me the day and I will keep the seat."}}},
    {{"Two trial slots this week"},
     {{"I have two free trial slots for {} this week.", {&Vars::course}},
      {"After the lesson the teacher tells you {} level and the group that fits.", {&Vars::learner_possessive}},
      {"There is nothing to pay for the trial."},
      {"Reply with the day that suits you and I will confirm the time."}}},
};

// The first two wordings name the amount in their opening line, which a short draft keeps. The
// third names it in its second line, so its short form asks for the payment without the sum.
const Bank kPayment = {
    {{"Payment for {}", {&Vars::course}},
     {{"A reminder that {} is {} a month.", {&Vars::course, &Vars::monthly_fee}},
      {"You can pay in the Corvantis app, by card at the centre or by transfer."},
      {"As soon as it arrives, {} place in the group is confirmed.", {&Vars::learner_possessive}},
      {"Write to me if you need the invoice or another date."}}},
    {{"Keeping {} place", {&Vars::learner_possessive}},
     {{"To keep {} place in the {} group we need the first month's payment of {}.",
       {&Vars::learner_possessive, &Vars::course, &Vars::monthly_fee}},
      {"It takes a minute in the Corvantis app."},
      {"If another date is easier for you, tell me and I will arrange it."},
      {"Could you let me know when to expect it?"}}},
    {{"One step left"},
     {{"Everything is ready {} to start {}.", {&Vars::for_learner, &Vars::course}},
      {"The only step left is the first payment of {}.", {&Vars::monthly_fee}},
      {"It can be made in the Corvantis app or at the centre."},
      {"Write to me if you have any question about it."}}},
};

const Bank kWinBack = {
    {{"A new group is starting"},
     {{"Some time ago you asked {} about {}.", {&Vars::centre, &Vars::course}},
      {"A new group starts soon, with evening and weekend times."},
      {"The trial lesson is still free."},
      {"If the timing is better now, shall I book it {}?", {&Vars::for_learner}}}},
    {{"New {} groups", {&Vars::course}},
     {{"I am writing from {}: we have opened new {} groups since we last spoke.", {&Vars::centre, &Vars::course}},
      {"There are more schedules to choose from now, and the trial lesson is free."},
      {"A month is {}.", {&Vars::monthly_fee}},
      {"Would you like me to call and tell you more?"}}},
    {{"Still thinking about {}?", {&Vars::course}},
     {{"Plans change, so I wanted to ask again about {} {}.", {&Vars::course, &Vars::for_learner}},
      {"We now have more times to choose from."},
      {"Trying one lesson costs nothing."},
      {"Reply yes and I will send the times."}}},
};

// A reply answers what the family last wrote; the first class with a keyword wins.
struct ReplyClass {
  // Matched as plain substrings of the family's message, so they must be in lower case, and a
  // keyword is also found inside a longer word: "pay" in "payment", "day" in "today".
  std::vector<std::string_view> keywords;
  // One wording per class, unlike the banks with three, so the turn does not change these lines.
  Wording wording;
  bool closes = true;  // whether the variant's closing line ends the body
};

// The order decides between classes when a message fits several. "yes, saturday works" holds
// keywords of the second and third classes and gets the lesson times, because that class stands
// first; adding "how much" would move it to the price.
const ReplyClass kReplies[] = {
    {{"price", "cost", "expensive", "discount", "how much", "pay"},
     {{"About the price"},
      {{"Thank you for asking: {} is {} a month, and there is a discount when two children from one family study "
        "with us.",
        {&Vars::course, &Vars::monthly_fee}},
       {"The first trial lesson is free, so you can see a lesson before deciding."}}}},
    {{"time", "schedule", "when", "saturday", "sunday", "evening", "morning", "day"},
     {{"Lesson times"},
      {{"Thank you for asking: {} runs on weekday evenings at 18:00 and on Saturday mornings at 11:00.",
        {&Vars::course}},
       {"Tell me which suits {} and I will keep the place.", {&Vars::learner_name}}}}},
    {{"yes", "ok", "works", "fine", "agree", "come", "trial", "good"},
     {{"Confirmed"},
      {{"Thank you, that works for us."},
       {"I have noted it, and we will be expecting {} at {}, {}.", {&Vars::learner_name, &Vars::centre, &Vars::branch}},
       {"I will send a reminder the day before."},
       {"Write to me if anything changes."}}},
     false},
};

// The answer when no keyword is found, which includes a message with no text. It has no closing
// line of its own, so reply_phrases adds one.
const Wording kGeneralReply = {
    {"Thank you for your message"},
    {{"Thank you for writing to {}: I have read your message and will make sure you have everything you need about "
      "{}.",
      {&Vars::centre, &Vars::course}},
     {"The first trial lesson is free whenever you are ready."}}};

// Indexed by the variant 0 to 2, so there must be an entry for each value of the turn's remainder
// by 3.
constexpr std::string_view kReplyClosings[] = {"When is a good time for a short call?",
                                               "Shall I call you today or tomorrow?",
                                               "If it is easier, reply here and I will answer straight away."};

// Renders all the lines, including those a channel's layout later drops, so the phrases do not
// depend on the channel or tone.
DraftPhrases render_wording(const Wording& wording, const Vars& vars) {
  DraftPhrases phrases{render(wording.subject, vars), {}};
  for (const Phrase& line : wording.lines) phrases.lines.push_back(render(line, vars));
  return phrases;
}

// Picks the reply by the message and its closing line by the variant. The confirmation class ends
// with its own last line, so for it the variant changes nothing.
DraftPhrases reply_phrases(const Vars& vars, std::size_t variant) {
  const std::string& said = vars.last_message_lower;
  for (const ReplyClass& reply : kReplies) {
    const bool matches = std::any_of(reply.keywords.begin(), reply.keywords.end(),
                                     [&said](std::string_view word) { return said.find(word) != std::string::npos; });
    if (!matches) continue;
    DraftPhrases phrases = render_wording(reply.wording, vars);
    // Added last so that chosen_lines treats it as the closing line: a short price reply becomes
    // the sentence with the fee followed by this question.
    if (reply.closes) phrases.lines.emplace_back(kReplyClosings[variant]);
    return phrases;
  }
  DraftPhrases phrases = render_wording(kGeneralReply, vars);
  phrases.lines.emplace_back(kReplyClosings[variant]);
  return phrases;
}

// Returns a reference to the constant bank itself, not a copy, because draft_phrases compares its
// address with kFollowUp. "reply" is handled before this is called.
const Bank& bank_for(std::string_view intent) {
  if (intent == "welcome") return kWelcome;
  if (intent == "payment") return kPayment;
  if (intent == "win_back") return kWinBack;
  if (intent == "trial_invite") return kTrialInvite;
  return kFollowUp;
}

// The one subject that opens with the learner's possessive writes "your" as "Your".
std::string capitalised_your(std::string subject, const Vars& vars) {
  // The search from position 0 is a test for a prefix, and a match means the subject is not empty,
  // so writing its first character is in range. A possessive made from a name is left as it is.
  if (vars.learner_possessive == "your" && subject.rfind("your", 0) == 0) subject[0] = 'Y';
  return subject;
}

// The first min(n, last) lines, then the closing line: lines drop from the middle.
std::vector<std::string> chosen_lines(const std::vector<std::string>& lines, std::size_t n) {
  // Without this return, size() - 1 would wrap round to a huge index for an empty list.
  if (lines.empty()) return {};
  const std::size_t last = lines.size() - 1;
  // Capping the count at `last` keeps the closing line out of this part, so it is not written
  // twice. Of four lines, 3 gives all four, 2 gives the first, second and fourth, 1 gives the
  // first and fourth, and 0 gives the fourth alone.
  std::vector<std::string> chosen(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, last)));
  chosen.push_back(lines[last]);
  return chosen;
}

// Joins the parts in the half-open range [from, to), with `to` held to the list's size, so the
// default reaches the end and an empty range gives an empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view between, std::size_t from = 0,
                   std::size_t to = SIZE_MAX) {
  std::string out;
  for (std::size_t k = from; k < std::min(to, parts.size()); ++k) {
    if (k > from) out.append(between);
    out.append(parts[k]);
  }
  return out;
}

bool is_short(std::string_view tone) { return tone == "short"; }
bool is_formal(std::string_view tone) { return tone == "formal"; }

// An e-mail greeting ends with a comma because it stands as its own block; the others end with a
// full stop because the message goes on in the same line. A short e-mail is greeted with "Hello",
// as in the usual tone.
std::string greeting(const Vars& vars, std::string_view channel, std::string_view tone) {
  const std::string& name = vars.contact_first_name;
  if (channel == "email") return (is_formal(tone) ? "Dear " : "Hello ") + name + ",";
  if (is_formal(tone)) return "Good day, " + name + ".";
  if (is_short(tone)) return name + ", hello.";
  return "Hello, " + name + ".";
}

// Builds the body as blocks parted by blank lines: greeting, one or two paragraphs, and the
// signature, whose own lines are parted by single breaks.
LocalDraft email_draft(const Vars& vars, const DraftPhrases& phrases, std::string_view tone) {
  const std::vector<std::string> lines = chosen_lines(phrases.lines, is_short(tone) ? 1 : 3);
  // Four lines split into paragraphs of two and two, three into two and one, and the two of a
  // short draft into one and one. A single line leaves no second paragraph.
  const std::size_t first_count = lines.size() >= 3 ? 2 : 1;
  std::vector<std::string> blocks = {greeting(vars, "email", tone), joined(lines, " ", 0, first_count)};
  if (lines.size() > first_count) blocks.push_back(joined(lines, " ", first_count));
  const std::string sign_off = is_short(tone) ? "Thank you," : is_formal(tone) ? "Kind regards," : "Warm regards,";
  blocks.push_back(sign_off + "\n" + vars.sender_first_name + "\n" + vars.centre);
  std::string subject = is_formal(tone) ? phrases.subject + " | " + vars.centre : phrases.subject;
  return {std::move(subject), joined(blocks, "\n\n")};
}

constexpr std::size_t kSmsLimit = 300;

// Fits the text to the limit by dropping whole sentences before anything is cut, so greeting,
// closing line and signature outlast the middle lines.
LocalDraft sms_draft(const Vars& vars, const DraftPhrases& phrases, std::string_view tone) {
  const std::string signature = vars.sender_first_name + ", " + vars.centre;
  std::size_t n = is_short(tone) ? 1 : 3;
  // Builds the whole message again for each count, so the length measured includes the greeting
  // and the signature.
  auto text_with = [&](std::size_t count) {
    return greeting(vars, "sms", tone) + " " + joined(chosen_lines(phrases.lines, count), " ") + " " + signature;
  };
  // Starts with the most lines the tone allows. The loop then tries 2, 1 and 0 after 3, where 0
  // leaves the closing line alone; its test for n > 0 keeps the unsigned count from wrapping below
  // zero.
  std::string text = text_with(n);
  while (char_count(text) > kSmsLimit && n > 0) text = text_with(--n);
  // Reached when long names or values leave even the closing line's version over the limit; no
  // sentence is left to drop, so the text itself is shortened.
  if (char_count(text) > kSmsLimit) text = one_line(text, kSmsLimit);
  // An SMS has no subject, so the rendered one is left out.
  return {std::nullopt, std::move(text)};
}

// Carries no signature. The usual tone takes two lines and the closing one, so a wording of four
// loses its third.
LocalDraft app_draft(const Vars& vars, const DraftPhrases& phrases, std::string_view tone) {
  const std::vector<std::string> lines = chosen_lines(phrases.lines, is_short(tone) ? 1 : 2);
  return {one_line(phrases.subject, 48), greeting(vars, "app", tone) + " " + joined(lines, " ")};
}

}  // namespace

DraftPhrases draft_phrases(const DraftVariables& vars, std::string_view intent, std::int64_t turn) {
  // Going through the unsigned type keeps the index in 0 to 2 for a negative turn as well: -1
  // becomes 2^64 - 1, whose remainder by 3 is 0, where the signed remainder would be -1.
  const auto variant = static_cast<std::size_t>(static_cast<std::uint64_t>(turn) % 3);
  if (intent == "reply") return reply_phrases(vars, variant);
  const Bank& bank = bank_for(intent);
  DraftPhrases phrases = render_wording(bank[variant], vars);
  // Comparing addresses covers unrecognised purposes too, since they were given the same bank. It
  // must follow the rendering, as the possessive is not in the pattern.
  if (&bank == &kFollowUp && variant == 2) phrases.subject = capitalised_your(std::move(phrases.subject), vars);
  return phrases;
}

// Chooses the words first and lays them out after, so one turn gives the same wording on any
// channel. A channel other than "email" or "sms" gets the app layout.
LocalDraft compose_local_draft(const DraftVariables& vars, std::string_view channel, std::string_view intent,
                               std::string_view tone, std::int64_t turn) {
  const DraftPhrases phrases = draft_phrases(vars, intent, turn);
  if (channel == "email") return email_draft(vars, phrases, tone);
  if (channel == "sms") return sms_draft(vars, phrases, tone);
  return app_draft(vars, phrases, tone);
}

}  // namespace lumoai::intel
