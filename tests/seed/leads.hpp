// Hand-made sample leads for the tests of the generation steps.
#pragma once

#include "db/text.hpp"
#include "seed/sample.hpp"

namespace test {

struct LeadSpec {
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

inline seed::SampleLead make_lead(const LeadSpec& spec) {
  seed::SampleLead lead;
  lead.owner = spec.owner;
  lead.group = spec.group;
  lead.course_index = spec.course;
  lead.source_index = spec.source;
  lead.app_installed = spec.app;
  lead.consent_sms = spec.sms;
  lead.email = spec.email;
  lead.step_times = spec.times;
  lead.created_minutes_ago = spec.created_minutes_ago;
  lead.pending_message = spec.pending;
  lead.full_name = spec.name;
  lead.first_name = seed::render_template("{{x}}", {{"x", db::first_word(spec.name)}});
  lead.student_first_name = "Madina";
  lead.student_name = "Madina Karimova";
  lead.phone = "+998901234567";
  return lead;
}

}  // namespace test
