// The sample's message templates filled for its leads: a lead with an owner
// names the agent, a lead without one reads "your manager", and either way
// the sentence reads as a person would write it.
#include <gtest/gtest.h>

#include "leads.hpp"
#include "seed/tables.hpp"

namespace {

std::string body_named(std::string_view name, const seed::TemplateVars& vars) {
  for (const seed::TemplateText& text : seed::SAMPLE_TEMPLATES)
    if (text.name == name) return seed::render_template(text.body, vars);
  ADD_FAILURE() << "no template " << name;
  return {};
}

TEST(SampleTemplates, TheWelcomesReadWholeWithAndWithoutAnOwner) {
  struct Case {
    const char* name;
    std::optional<int> owner;
    const char* welcome;
    const char* sms;
  };
  const Case cases[] = {
      {"no owner", std::nullopt,
       "Hello Dilfuza! Thank you for your interest in General English: your manager from our admissions team will "
       "call you shortly. You can ask anything right here.",
       "Tavrin Academy: hello Dilfuza! We have your request about General English, and your manager will call you "
       "within minutes."},
      {"the first agent", 0,
       "Hello Dilfuza! Thank you for your interest in General English: Shahlo from our admissions team will call you "
       "shortly. You can ask anything right here.",
       "Tavrin Academy: hello Dilfuza! We have your request about General English, and Shahlo will call you within "
       "minutes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const seed::TemplateVars vars = seed::lead_template_vars(test::make_lead({.owner = c.owner}));
    EXPECT_EQ(body_named("Welcome", vars), c.welcome);
    EXPECT_EQ(body_named("Welcome SMS", vars), c.sms);
  }
}

// No template names the manager twice or opens a sentence with the lower-case
// fallback, whoever owns the lead. (A signature line may be the fallback
// alone: "See you soon,\nyour manager".)
TEST(SampleTemplates, NoneSaysTheManagerTwiceOrStartsASentenceInLowerCase) {
  for (const std::optional<int> owner : {std::optional<int>(), std::optional<int>(0), std::optional<int>(4)}) {
    const seed::TemplateVars vars = seed::lead_template_vars(test::make_lead({.owner = owner}));
    for (const seed::TemplateText& text : seed::SAMPLE_TEMPLATES) {
      SCOPED_TRACE(std::string(text.name) + (owner ? " owned" : " unowned"));
      for (const std::string& filled :
           {seed::render_template(text.body, vars), seed::render_template(text.subject, vars)}) {
        EXPECT_EQ(filled.find("anager your manager"), std::string::npos) << filled;
        for (const char* start : {". your manager", "! your manager"})
          EXPECT_EQ(filled.find(start), std::string::npos) << filled;
        EXPECT_FALSE(filled.starts_with("your manager")) << filled;
      }
    }
  }
}

}  // namespace
