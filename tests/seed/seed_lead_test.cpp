// The made-up families of the sample: who speaks, what is unique, and the
// rules that tie names, ages, schools, tags and addresses together.
#include <regex>

#include "db/connection.hpp"
#include "seed/sample.hpp"
#include "support/workspace.hpp"

namespace {

constexpr seed::Moment kNow = 1797144780;

// Each test gets a new workspace and context, so the names and phones already used start out
// empty.
struct SeedLead : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, kNow);

  // A sample's worth of leads in each of the seven groups, owners round the profiles.
  std::vector<seed::SampleLead> many() {
    std::vector<seed::SampleLead> leads;
    for (int i = 0; i < 700; ++i) {
      // The owner runs through 0 to 4 and then none, the group through 0 to 6. As 6 and 7 share no
      // factor, the 700 leads meet all 42 pairings, with 100 leads in each group.
      const std::optional<int> owner = i % 6 == 5 ? std::nullopt : std::optional(i % 6);
      leads.push_back(seed::seed_lead(ctx, owner, i % 7));
    }
    return leads;
  }
};

TEST_F(SeedLead, FullNamesAndPhonesNeverRepeat) {
  std::set<std::string> names, phones;
  // The country code, one of eight two-digit codes, then seven digits of which the first is not
  // zero.
  const std::regex phone_form("\\+998(90|91|93|94|97|99|88|33)[1-9][0-9]{6}");
  for (const auto& lead : many()) {
    SCOPED_TRACE(lead.full_name);
    // insert reports false in second for a value already present, which is how a repeat shows up.
    EXPECT_TRUE(names.insert(lead.full_name).second);
    EXPECT_TRUE(phones.insert(lead.phone).second);
    EXPECT_TRUE(std::regex_match(lead.phone, phone_form)) << lead.phone;
  }
  // The context must remember exactly the names and phones handed out, no more and no fewer, for
  // later leads to stay unique.
  EXPECT_EQ(ctx.used_names, names);
  EXPECT_EQ(ctx.used_phones, phones);
}

TEST_F(SeedLead, TheLearnerSpeaksFromEighteenAndNeverBeforeSixteen) {
  for (const auto& lead : many()) {
    SCOPED_TRACE(lead.full_name);
    const auto& course = seed::SAMPLE_COURSES[static_cast<std::size_t>(lead.course_index)];
    EXPECT_GE(lead.student_age, course.age_from);
    EXPECT_LE(lead.student_age, course.age_to);
    // From 18 on the learner is the contact and below 16 a parent is; at 16 and 17 either may be.
    if (lead.student_age >= 18) {
      EXPECT_EQ(lead.contact_kind, "student");
    }
    if (lead.student_age < 16) {
      EXPECT_EQ(lead.contact_kind, "parent");
    }
    // School lasts one year longer than the parent's part: an 18-year-old speaks for themselves
    // and still has a school.
    EXPECT_EQ(lead.school.has_value(), lead.student_age < 19);
    if (lead.contact_kind == "student") {
      EXPECT_EQ(lead.student_name, std::nullopt);
      EXPECT_EQ(lead.student_first_name, lead.first_name);
    } else {
      ASSERT_TRUE(lead.student_name.has_value());
      EXPECT_TRUE(lead.student_name->starts_with(lead.student_first_name + " "));
      // The child carries the parent's surname, in the child's own form.
      const std::string parent_surname = lead.full_name.substr(lead.first_name.size() + 1);
      // Dropping a final "a" turns Karimova into Karimov, so a mother's son may be Karimov and her
      // daughter Karimova. The space in front of the surname below makes the whole word match, not
      // just its ending.
      const std::string masculine =
          parent_surname.ends_with("a") ? parent_surname.substr(0, parent_surname.size() - 1) : parent_surname;
      EXPECT_TRUE(lead.student_name->ends_with(" " + masculine) || lead.student_name->ends_with(" " + masculine + "a"));
    }
  }
}

TEST_F(SeedLead, TagsAndAddressesFollowTheirRules) {
  for (const auto& lead : many()) {
    SCOPED_TRACE(lead.full_name);
    const bool enrolled = lead.group == seed::STAGE_ENROLLED;
    // At most two tags are drawn; an enrolled lead also gets "student", always as the last one.
    EXPECT_LE(lead.tags.size(), enrolled ? 3u : 2u);
    EXPECT_EQ(!lead.tags.empty() && lead.tags.back() == "student", enrolled);
    const std::set<std::string> drawn(lead.tags.begin(), lead.tags.end() - (enrolled ? 1 : 0));
    // A set drops repeats, so equal sizes mean no tag was drawn twice.
    EXPECT_EQ(drawn.size(), lead.tags.size() - (enrolled ? 1 : 0));
    EXPECT_EQ(drawn.count("student"), 0u);
    EXPECT_TRUE(lead.language == "uz" || lead.language == "ru");
    if (!lead.email) continue;
    // The address uses the masculine surname, lower case, without apostrophes.
    const std::regex address("[a-z]+\\.[a-z]+v[0-9]{1,2}@(gmail\\.com|mail\\.ru|umail\\.uz)");
    // The masculine surname ends in v, right before one or two digits: dilfuza.karimov12 fits,
    // while dilfuza.karimova12 does not.
    EXPECT_TRUE(std::regex_match(*lead.email, address)) << *lead.email;
  }
}

TEST_F(SeedLead, ApostrophesLeaveTheAddress) {
  const std::vector<seed::SampleLead> leads = many();
  const auto written = std::find_if(leads.begin(), leads.end(), [](const seed::SampleLead& lead) {
    return lead.email && lead.full_name.find('\'') != std::string::npos;
  });
  // Fails if no lead has both an address and an apostrophe in the name, since the check below
  // would then have nothing to look at.
  ASSERT_NE(written, leads.end());
  EXPECT_EQ(written->email->find('\''), std::string::npos);
}

TEST_F(SeedLead, TheSameSeedGivesTheSamePeople) {
  auto other_conn = test::fresh_workspace_without_outbox();
  // The second context has its own workspace but the same moment. Both draw in step, so a single
  // extra draw on one side would make the later people differ.
  seed::SampleContext other = seed::make_context(*other_conn, kNow);
  for (int i = 0; i < 50; ++i) {
    const auto a = seed::seed_lead(ctx, i % 5, i % 7);
    const auto b = seed::seed_lead(other, i % 5, i % 7);
    SCOPED_TRACE(i);
    EXPECT_EQ(a.full_name, b.full_name);
    EXPECT_EQ(a.phone, b.phone);
    EXPECT_EQ(a.email, b.email);
    EXPECT_EQ(a.tags, b.tags);
    EXPECT_EQ(a.note, b.note);
  }
}

TEST_F(SeedLead, KeepsTheCallersOwnerAndGroup) {
  const auto unowned = seed::seed_lead(ctx, std::nullopt, 0);
  EXPECT_EQ(unowned.owner, std::nullopt);
  EXPECT_EQ(unowned.group, 0);
  // The arrival time is left open here, as are the steps checked below: seed_lead makes the person
  // and not the history.
  EXPECT_EQ(unowned.created_minutes_ago, std::nullopt);
  EXPECT_EQ(unowned.reached_stage, 1);
  const auto lost = seed::seed_lead(ctx, 3, 6);
  EXPECT_EQ(lost.owner, std::optional<int>(3));
  EXPECT_EQ(lost.group, 6);
  EXPECT_TRUE(lost.steps.empty());
}

}  // namespace
