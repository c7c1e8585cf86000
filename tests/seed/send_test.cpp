// Template messages to sample families: the channel each can be reached on,
// the subject an SMS never has, and who the message is from.
#include "db/connection.hpp"
#include "leads.hpp"
#include "support/workspace.hpp"

namespace {

using db::Json;

constexpr seed::Moment kNow = 1796730780;  // 2026-12-08T11:53:00Z

// The member order matters: conn is built first, because ctx is made from *conn. GoogleTest
// creates a new fixture for each test, so every test starts with its own workspace and context.
struct SendSampleMessage : ::testing::Test {
  std::unique_ptr<db::Connection> conn = test::fresh_workspace_without_outbox();
  seed::SampleContext ctx = seed::make_context(*conn, kNow);
};

TEST_F(SendSampleMessage, GoesOnTheChannelTheFamilyCanBeReachedOn) {
  const struct {
    const char* name;
    std::int64_t template_id;
    const char* asked;
    bool app, sms;
    std::optional<std::string> email;
    std::optional<std::int64_t> automation;
    // A zero-based agent index, while the expected user is a user id: owner 1 gives user 3 and
    // owner 2 gives user 4. A message with an automation is from nobody, even when the lead has an
    // owner.
    std::optional<int> owner;
    // Json rather than strings, so that nullptr can stand for an SQL NULL in the row. A null
    // channel means that nothing is sent.
    Json channel, subject, user;
  } cases[] = {
      {"app template without the app goes as an SMS", 1, "app", false, true, std::nullopt, 1, 0, "sms", nullptr,
       nullptr},
      {"nor without SMS consent", 1, "app", false, false, std::nullopt, 1, 0, nullptr, nullptr, nullptr},
      {"app template with the app", 1, "app", true, false, std::nullopt, 1, 0, "app", "Welcome to Tavrin Academy",
       nullptr},
      {"e-mail without an address", 4, "email", true, true, std::nullopt, 3, 0, nullptr, nullptr, nullptr},
      {"the manager's own, best channel", 5, "best", true, true, std::nullopt, std::nullopt, 1, "app",
       "Tomorrow: the trial lesson", 3},
      {"an unowned lead's is from nobody", 5, "best", false, true, std::nullopt, std::nullopt, std::nullopt, "sms",
       nullptr, nullptr},
      {"an SMS template on e-mail has no subject", 9, "email", false, true, "a.b1@gmail.com", std::nullopt, 2, "email",
       nullptr, 4},
      {"SMS asked without consent", 9, "sms", true, false, "a.b1@gmail.com", 2, 2, nullptr, nullptr, nullptr},
  };
  // Raised before each send, so the cases get leads 1 to 8 and the query below finds just the
  // current case's row in the shared workspace.
  std::int64_t lead_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LeadTraits traits;
    traits.owner = c.owner;
    traits.app = c.app;
    traits.sms = c.sms;
    traits.email = c.email;
    const seed::SampleLead lead = test::make_lead(traits);
    const auto sent =
        test::must(seed::send_sample_message(ctx, ++lead_id, lead, kNow - 3600, c.template_id, c.automation, c.asked));
    EXPECT_EQ(sent ? Json(*sent) : Json(nullptr), c.channel);
    const Json rows = test::must(db::query_json(
        *conn, "SELECT channel, subject, user_id, template_id, automation_id, body FROM messages WHERE lead_id = ?1",
        {lead_id}));
    // An unreachable family must leave no row at all. The loop moves on here because rows[0] would
    // not exist.
    if (c.channel.is_null()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["channel"], c.channel);
    EXPECT_EQ(rows[0]["subject"], c.subject);
    EXPECT_EQ(rows[0]["user_id"], c.user);
    EXPECT_EQ(rows[0]["template_id"], c.template_id);
    // Template ids start at 1 and the table at 0, so template 9 is read from index 8.
    EXPECT_EQ(rows[0]["body"],
              seed::render_template(seed::SAMPLE_TEMPLATES[c.template_id - 1].body, seed::lead_template_vars(lead)));
    // The comparison above would also pass if both sides kept the same unfilled placeholder, so
    // this looks for one directly.
    EXPECT_EQ(rows[0]["body"].get<std::string>().find("{{"), std::string::npos);
  }
}

TEST_F(SendSampleMessage, RefusesATemplateTheCatalogDoesNotHave) {
  const seed::SampleLead lead = test::make_lead({});
  // Ids on either side of the catalog: with the id - 1 lookup, 0 would read before the table's
  // start.
  for (const std::int64_t id : {0, 16}) {
    EXPECT_EQ(test::error_of(seed::send_sample_message(ctx, 1, lead, kNow, id, std::nullopt, "sms")),
              "error: The sample has no template " + std::to_string(id) + ".");
  }
  // Counted after both refusals, to show that a refused template leaves no message behind.
  EXPECT_EQ(test::must(db::query_i64(*conn, "SELECT COUNT(*) FROM messages")), 0);
}

}  // namespace
