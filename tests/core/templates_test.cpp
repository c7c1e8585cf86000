/*
 * Runs the template commands from saving to rendering, with the size limits that keep a rendered
 * text bounded. Each test has one lead in the database; templates are saved through the command,
 * then listed, changed, deleted or rendered against that lead. Rendering takes the caller's own
 * text or the template's, measures how long it would become, and only then replaces the
 * placeholders with the lead's values. The limits are tested on both sides, when names and texts
 * are stored and again when they are filled, because rows written directly to the database can be
 * longer than the commands allow.
 */
#include "core/leads_desk.hpp"
#include "db/clock.hpp"

namespace test {
namespace {

using db::Json;

struct Templates : LeadsDesk {
  // The values the render tests expect come from this lead: `{{student}}` and `{{name}}` give the
  // first word, "Dilnoza", while `{{full_name}}` gives the whole name.
  std::int64_t lead = put_lead({{"full_name", "Dilnoza Karimova"}, {"course_id", ielts}});

  // Wraps the fields in `template`, the argument the command reads; for saves that are expected to
  // succeed.
  Json save(Json tpl, const std::string& token) {
    return call("templates.save", {{"template", std::move(tpl)}}, token);
  }
  std::int64_t add(const char* name, const char* channel, const char* body = "Hi") {
    return save({{"name", name}, {"channel", channel}, {"body", body}}, ali)["id"];
  }
};

TEST_F(Templates, ListedAppFirstThenSmsThenTheRestByChannel) {
  // Saved in an order that differs from the expected list, so sorting by id alone would fail.
  const std::int64_t mail = add("Mail", "email");
  const std::int64_t sms = add("Sms", "sms");
  const std::int64_t app = add("App", "app");
  const std::int64_t sms2 = add("Sms 2", "sms");
  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(ids_of(call("templates.list", Json::object(), ali)), (Ids{app, sms, sms2, mail}));
  // An empty channel means no filter, and blanks around a channel are trimmed before it is
  // matched.
  EXPECT_EQ(ids_of(call("templates.list", {{"channel", ""}}, ali)), (Ids{app, sms, sms2, mail}));
  EXPECT_EQ(ids_of(call("templates.list", {{"channel", "  sms "}}, ali)), (Ids{sms, sms2}));
}

TEST_F(Templates, SaveChecksTheChannelAndWhatANewTemplateNeeds) {
  // The channel is not lowered the way a username is, so "SMS" is refused. One that is not text
  // counts as missing and gets the message for missing fields instead.
  const struct {
    const char* name;
    Json tpl;
    const char* error;
  } cases[] = {
      {"capital SMS",
       {{"name", "A"}, {"channel", "SMS"}, {"body", "B"}},
       "invalid: A template is for the Corvantis app, SMS or e-mail."},
      {"no name", {{"channel", "sms"}, {"body", "B"}}, "invalid: A template needs a name, a channel and a text."},
      {"blank body",
       {{"name", "A"}, {"channel", "sms"}, {"body", " "}},
       "invalid: A template needs a name, a channel and a text."},
      {"channel not text",
       {{"name", "A"}, {"channel", 3}, {"body", "B"}},
       "invalid: A template needs a name, a channel and a text."},
      {"unknown id", {{"id", 999}, {"name", "A"}}, "not_found: That record no longer exists."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error("templates.save", {{"template", c.tpl}}, vali), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 0);
}

TEST_F(Templates, ABlankSubjectIsNone) {
  // The no-break space is in the list because a trim that knows only ASCII blanks would store it
  // as a subject.
  for (const Json& subject : {Json(""), Json("   "), Json("\t\n"), Json("\u00a0")}) {
    SCOPED_TRACE(subject.dump());
    const Json created = save({{"name", "N"}, {"channel", "email"}, {"body", "B"}, {"subject", subject}}, ali);
    EXPECT_EQ(created["subject"], nullptr);
    // The rule has to hold on an update as well as on creation.
    EXPECT_EQ(save({{"id", created["id"]}, {"subject", subject}}, ali)["subject"], nullptr);
  }
  // A subject with any text is stored untouched, outer blanks included.
  EXPECT_EQ(save({{"name", "N"}, {"channel", "email"}, {"body", "B"}, {"subject", " Hi "}}, ali)["subject"], " Hi ");
}

TEST_F(Templates, AnyoneMayWriteAndUpdatesTouchOnlyWhatIsSent) {
  // `usage_count` is sent to show that a caller cannot set it: the new template starts at 0.
  const Json created = save(
      {{"name", " Welcome "}, {"channel", "email"}, {"body", "Dear {{name}}"}, {"subject", ""}, {"usage_count", 9}},
      ali);
  EXPECT_EQ(created["name"], " Welcome ");
  EXPECT_EQ(created["subject"], nullptr);
  EXPECT_EQ(created["category"], "other");
  EXPECT_EQ(created["language"], "en");
  EXPECT_EQ(created["usage_count"], 0);
  EXPECT_EQ(created["updated_at"], "2026-12-11T10:00:00Z");
  // The clock is moved on an hour so that a renewed `updated_at` can be told from the first one.
  db::fix_clock(db::parse_instant("2026-12-11T11:00:00Z"));
  // Another user renames the template by sending only the name; the body and channel have to
  // survive.
  const Json renamed = save({{"id", created["id"]}, {"name", "Welcome"}}, vali);
  EXPECT_EQ(renamed["name"], "Welcome");
  EXPECT_EQ(renamed["body"], "Dear {{name}}");
  EXPECT_EQ(renamed["channel"], "email");
  EXPECT_EQ(renamed["updated_at"], "2026-12-11T11:00:00Z");
  EXPECT_EQ(call("templates.delete", {{"id", created["id"]}}, vali), nullptr);
  // Deleting it a second time gives the same null, so a repeated request does no harm.
  EXPECT_EQ(call("templates.delete", {{"id", created["id"]}}, vali), nullptr);
  EXPECT_EQ(error("templates.delete", {{"id", "1"}}, vali), "invalid: `id` is required.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 0);
}

TEST_F(Templates, RenderPrefersGivenTextsOverTheTemplates) {
  const std::int64_t tpl =
      save({{"name", "T"}, {"channel", "email"}, {"subject", "For {{student}}"}, {"body", "{{course}}: {{price}}"}},
           ali)["id"];
  // An empty body that was sent replaces the template's, but a blank subject falls back to the
  // template's subject. Blanks inside the braces are allowed, single braces are plain text, and
  // the filled subject is trimmed: " Hi {{ name }} " becomes "Hi Dilnoza".
  const struct {
    const char* name;
    Json args;
    Json subject;
    const char* body;
  } cases[] = {
      {"template", {{"template_id", tpl}}, "For Dilnoza", "IELTS: 900 000 so'm"},
      {"empty body given", {{"template_id", tpl}, {"body", ""}}, "For Dilnoza", ""},
      {"blank subject given", {{"template_id", tpl}, {"subject", "  "}}, "For Dilnoza", "IELTS: 900 000 so'm"},
      {"own texts", {{"subject", " Hi {{ name }} "}, {"body", "{{manager}} calls"}}, "Hi Dilnoza", "boss calls"},
      {"nothing", Json::object(), nullptr, ""},
      {"no braces", {{"body", "Plain {name}"}}, nullptr, "Plain {name}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["lead_id"] = lead;
    // The whole object is compared, so the answer may hold nothing besides the subject and the
    // body.
    EXPECT_EQ(call("templates.render", args, boss), (Json{{"subject", c.subject}, {"body", c.body}}));
  }
  EXPECT_EQ(error("templates.render", {{"template_id", tpl}}, ali), "invalid: `lead_id` is required.");
  EXPECT_EQ(error("templates.render", {{"lead_id", lead}, {"template_id", 999}}, ali),
            "not_found: That record no longer exists.");
  // An unknown lead is refused even when the caller brings the text and no template is involved.
  EXPECT_EQ(error("templates.render", {{"lead_id", 999}, {"body", "{{name}}"}}, ali),
            "not_found: That record no longer exists.");
}

// Filled in under the database lock, a long name in a text with many
// placeholders grew into a text of gigabytes; the filled length is measured
// first, and a value is never filled again.
TEST_F(Templates, RenderRefusesATextTooLongOnceFilledAndFillsEachPlaceholderOnce) {
  const std::int64_t sms = save({{"name", "S"}, {"channel", "sms"}, {"body", "Hi {{full_name}}"}}, ali)["id"];
  const std::int64_t app = save({{"name", "A"}, {"channel", "app"}, {"body", "Hi {{full_name}}"}}, ali)["id"];
  // Saving accepts 3001 characters because a body may have up to 20000; the SMS limit of 3000
  // applies when the text is rendered.
  const std::int64_t plain_sms =
      save({{"name", "P"}, {"channel", "sms"}, {"body", std::string(3'001, 'a')}}, ali)["id"];
  // Stored before names had a limit, or brought from the centre.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET full_name = ?1 WHERE id = ?2", {std::string(100'000, 'x'), lead}));
  std::string many;
  // 400 placeholders of 8 characters make 3200, well within the body limit. The name has no blank,
  // so its first word is all 100000 characters and the filled text would reach 40000000.
  for (int i = 0; i < 400; ++i) many += "{{name}}";
  // Builds the expected refusal from the filled length and the limit, both given as the text they
  // appear as.
  const auto refusal = [](const char* chars, const char* limit) {
    return std::string("invalid: Filled in for this family, the text would run to ") + chars +
           " characters, more than the " + limit + " it may have.";
  };
  // The limit follows the channel: 3000 for SMS, 5000 for the app and 20000 for the caller's own
  // text. "Hi " plus the name makes 100003. The last three cases get a different message because
  // the text is too long as sent, before any filling.
  const struct {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"a text of the caller's own", {{"body", many}}, refusal("40000000", "20000")},
      {"an SMS template", {{"template_id", sms}}, refusal("100003", "3000")},
      {"an app template", {{"template_id", app}}, refusal("100003", "5000")},
      {"a long text without placeholders", {{"template_id", plain_sms}}, refusal("3001", "3000")},
      // The caller's own text is held to a template's limit before it is read further.
      {"a text of the caller's own past a template's limit",
       {{"body", std::string(20'001, 'a')}},
       "invalid: `body` is longer than 20000 characters."},
      {"megabytes of the caller's own",
       {{"body", std::string(8 << 20, '{')}},
       "invalid: `body` is longer than 20000 characters."},
      {"a subject of the caller's own past its limit",
       {{"body", "Hi"}, {"subject", std::string(501, 's')}},
       "invalid: `subject` is longer than 500 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["lead_id"] = lead;
    EXPECT_EQ(error("templates.render", args, ali), c.error);
  }
  // The lead's name now looks like placeholders. They must come out as written, and `{{ name }}`
  // gives "{{manager}}", the part before the blank.
  must(db::execute_sql(*desk.conn, "UPDATE leads SET full_name = '{{manager}} {{price}}' WHERE id = ?1", {lead}));
  EXPECT_EQ(call("templates.render", {{"lead_id", lead}, {"body", "Dear {{full_name}}, {{ name }}"}}, ali)["body"],
            "Dear {{manager}} {{price}}, {{manager}}");
}

// Limits far past what a person writes keep stored names and texts from
// feeding a fill like the one above.
TEST_F(Templates, NamesAndTextsOverTheirLimitsAreNotStored) {
  // One character over the limit of 300. Inside the table `name` is this string, while `c.name` is
  // the case's label.
  const std::string name(301, 'N');
  // The commands differ from case to case, so each row names its own. The long script texts are
  // exactly 100000 characters by themselves; the JSON around them is counted too, and that takes
  // them over.
  const struct {
    const char* name;
    const char* op;
    Json args;
    const char* error;
  } cases[] = {
      {"template name",
       "templates.save",
       {{"template", {{"name", name}, {"channel", "sms"}, {"body", "Hi"}}}},
       "invalid: `name` is longer than 300 characters."},
      {"template body",
       "templates.save",
       {{"template", {{"name", "T"}, {"channel", "email"}, {"body", std::string(20'001, 'b')}}}},
       "invalid: `body` is longer than 20000 characters."},
      {"lead name",
       "leads.create",
       {{"lead", {{"full_name", name}, {"phone", "+998901112233"}}}},
       "invalid: `full_name` is longer than 300 characters."},
      {"child's name",
       "leads.create",
       {{"lead", {{"full_name", "Ok"}, {"student_name", std::string(301, 'C')}, {"phone", "+998901112234"}}}},
       "invalid: `student_name` is longer than 300 characters."},
      {"renamed lead",
       "leads.update",
       {{"id", lead}, {"patch", {{"full_name", name}}}},
       "invalid: `full_name` is longer than 300 characters."},
      {"script name", "scripts.save", {{"script", {{"name", name}}}}, "invalid: `name` is longer than 300 characters."},
      {"script steps",
       "scripts.save",
       {{"script", {{"name", "S"}, {"steps", Json::array({Json{{"say", std::string(100'000, 's')}}})}}}},
       "invalid: `steps` are longer than 100000 characters."},
      {"script objections",
       "scripts.save",
       {{"script", {{"name", "S"}, {"objections", Json::array({Json{{"reply", std::string(100'000, 'o')}}})}}}},
       "invalid: `objections` are longer than 100000 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.op, c.args, boss), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scripts"), 0);
  // Only the fixture's lead is there, so neither refused creation left one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
  // Exactly at the limit is kept, counted in characters rather than bytes.
  EXPECT_EQ(save({{"name", std::string(300, 'N')}, {"channel", "sms"}, {"body", "Hi"}}, ali)["name"],
            std::string(300, 'N'));
  std::string cyrillic;
  // Each Ж takes two bytes in UTF-8, so this name is 300 characters in 600 bytes and would fail a
  // limit counted in bytes.
  for (int i = 0; i < 300; ++i) cyrillic += "Ж";
  EXPECT_EQ(save({{"name", cyrillic}, {"channel", "sms"}, {"body", "Hi"}}, ali)["name"], cyrillic);
}

}  // namespace
}  // namespace test
