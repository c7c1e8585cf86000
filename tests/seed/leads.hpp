// Hand-made sample leads for the tests of the generation steps.
#pragma once

#include "db/text.hpp"
#include "seed/sample.hpp"

namespace test {

// Turns a few traits with usable defaults into a full seed::SampleLead, so that a test names only
// what matters to it. make_lead copies the traits and fills the student and phone with fixed
// values; steps and lost reason are left for the caller to set.
struct LeadTraits {
  std::optional<int> owner = 0;
  int group = 1;
  int course = 0;
  int source = 0;
  bool app = false;
  bool sms = true;
  std::optional<std::string> email;
  std::vector<seed::Moment> times = {0};
  std::optional<std::int64_t> created_minutes_ago;
  std::optional<std::string> pending;
  std::string name = "Dilfuza Karimova";
};

inline seed::SampleLead make_lead(const LeadTraits& traits) {
  seed::SampleLead lead;
  lead.owner = traits.owner;
  lead.group = traits.group;
  lead.course_index = traits.course;
  lead.source_index = traits.source;
  lead.app_installed = traits.app;
  lead.consent_sms = traits.sms;
  lead.email = traits.email;
  lead.step_times = traits.times;
  lead.created_minutes_ago = traits.created_minutes_ago;
  lead.pending_message = traits.pending;
  lead.full_name = traits.name;
  // Rendering a lone placeholder yields the first word of the name: "Dilfuza Karimova" gives
  // "Dilfuza".
  lead.first_name = seed::render_template("{{x}}", {{"x", db::first_word(traits.name)}});
  lead.student_first_name = "Madina";
  lead.student_name = "Madina Karimova";
  lead.phone = "+998901234567";
  return lead;
}

}  // namespace test
