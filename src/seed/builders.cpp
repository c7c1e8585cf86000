// Small pieces every sample step shares: placeholder values and filling, the
// titles of call outcomes, and the builders of transcript lines, campaign
// figures and notices. None of them touches the database.
#include <cmath>

#include "db/clock.hpp"
#include "db/text.hpp"
#include "seed/sample.hpp"

namespace seed {
namespace {

struct OutcomeTitle {
  std::string_view outcome;
  std::string_view title;
};
constexpr OutcomeTitle kOutcomeTitles[] = {
    {"busy", "Call: busy"},
    {"interested", "Call: interested"},
    {"callback", "Call: asked to call back"},
    {"enrolled", "Call: enrolled"},
    {"trial_booked", "Call: trial lesson booked"},
    {"wrong_number", "Call: wrong number"},
    {"not_interested", "Call: not interested"},
};
// The title for no_answer, which has no row above, and for every other outcome the table does not
// list.
constexpr std::string_view kNoAnswerTitle = "Call: no answer";

}  // namespace

// Uses the shared generator, so adding, removing or moving a call can change what is drawn after
// it.
std::string_view pick(SampleContext& ctx, std::span<const std::string_view> items) { return ctx.rng.pick(items); }

// The keys here are the marks a text may use. course_index is used as an index without a check, so
// it must be a valid position in SAMPLE_COURSES.
TemplateVars lead_template_vars(const SampleLead& lead) {
  const CourseRow& course = SAMPLE_COURSES[static_cast<std::size_t>(lead.course_index)];
  // The profile is looked up only for a lead that has an owner; the others get a neutral wording
  // that still reads well inside a sentence.
  const std::string manager =
      lead.owner ? db::first_word(profile_of(lead.owner).full_name) : std::string("your manager");
  return {{"name", lead.first_name},
          {"full_name", lead.full_name},
          {"student", lead.student_first_name},
          {"course", std::string(course.name)},
          {"price", db::format_som(course.price)},
          {"centre", std::string(SAMPLE_CENTRE)},
          {"branch", std::string(SAMPLE_BRANCH)},
          {"manager", manager}};
}

// Goes through the keys one at a time and replaces each of their marks. A mark with no key in vars
// stays in the text as written, and a value already filled in is still searched for the keys that
// come later.
std::string render_template(std::string_view text, const TemplateVars& vars) {
  std::string out(text);
  for (const auto& [key, value] : vars) {
    const std::string mark = "{{" + key + "}}";
    // The search resumes behind the inserted value. Otherwise a value that contains its own mark
    // would be found again without end.
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

std::string_view outcome_title(std::string_view outcome) {
  for (const OutcomeTitle& row : kOutcomeTitles) {
    if (row.outcome == outcome) return row.title;
  }
  return kNoAnswerTitle;
}

// Stamps the line with the clock rounded to a whole second, then moves the clock past the speech
// and a 1.6 second pause. From 0, an agent's line of 21 words takes 21 / 2.1 = 10 seconds, leaving
// the clock at 11.6 and the next line at 12. The caller's clock keeps its fraction, so rounding
// errors do not add up.
void transcript_line(Json& transcript, std::string_view who, std::string_view text, double& clock) {
  transcript.push_back({{"at", std::llround(clock)}, {"who", who}, {"text", text}});
  const double words_per_second = who == "agent" ? 2.1 : 1.9;
  clock += static_cast<double>(db::count_words(text)) / words_per_second + 1.6;
}

// The six figures share one type, so swapped arguments still compile; keep to the order of the
// parameters.
Json campaign_stats(std::int64_t recipients, std::int64_t sent, std::int64_t delivered, std::int64_t read,
                    std::int64_t replied, std::int64_t failed) {
  return Json{{"recipients", recipients}, {"sent", sent},    {"delivered", delivered}, {"read", read},
              {"replied", replied},       {"failed", failed}};
}

// The moment is returned twice, as a value beside the JSON and as the created_at text inside it,
// so the two agree.
NoticeRow notice_row(std::string_view kind, std::string_view title, std::string_view body,
                     std::optional<std::int64_t> lead_id, bool read, Moment moment) {
  return {moment, Json{{"user_id", nullptr},
                       {"kind", kind},
                       {"title", title},
                       {"body", body},
                       {"lead_id", lead_id ? Json(*lead_id) : Json(nullptr)},
                       {"read", read},
                       {"created_at", db::format_instant(moment)}}};
}

}  // namespace seed
