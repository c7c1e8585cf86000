// Every operation some domain serves, fed arguments of every wrong shape, as
// leadership and as an agent. A wrong argument must be answered with a clean
// refusal (or a normal success where the value is acceptable): never an `error:`
// with database text in it, never an exception, and never a poisoned lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/rows.hpp"
#include "lib/router.hpp"
#include "support/process.hpp"
#include "support/workspace_with_outbox.hpp"

namespace {

using db::Json;

// Member names the handlers read from their arguments.
constexpr const char* kArgNames[] = {
    "active",       "assignee_id", "body",         "callback_at",  "channel",      "color",
    "contact_kind", "course_ids",  "created_at",   "data",         "days",         "district",
    "done",         "due_at",      "duration_sec", "email",        "external_id",  "file",
    "filename",     "full_name",   "id",           "ids",          "kind",         "lang",
    "language",     "lead_id",     "limit",        "lost_reason",  "monthly_cost", "name",
    "note",         "notes",       "objection_id", "offset",       "outcome",      "owner_id",
    "password",     "patch",       "period",       "phone",        "position",     "priority",
    "probability",  "q",           "rows",         "school",       "scope",        "script_id",
    "seconds",      "seq",         "sort",         "source_ids",   "stage",        "stage_key",
    "stage_keys",   "stage_kind",  "step_id",      "student_name", "subject",      "table",
    "tag",          "tags",        "template_id",  "text",         "title",        "user_id",
    "username",     "value"};

Json nested_arrays(int depth) {
  Json value = 1;
  for (int i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

Json nested_objects(int depth) {
  Json value = 1;
  for (int i = 0; i < depth; ++i) value = Json{{"a", std::move(value)}};
  return value;
}

Json every_member(const Json& value) {
  Json args = Json::object();
  for (const char* name : kArgNames) args[name] = value;
  return args;
}

Json real_ids() {
  Json args = Json::object();
  for (const char* id : {"id", "lead_id", "user_id", "owner_id", "assignee_id", "script_id", "template_id"})
    args[id] = 1;
  args["ids"] = Json::array({1});
  return args;
}

struct Shape {
  std::string name;
  Json args;
};

// The deep values stay inside what a request may carry: args sit two levels
// into the request, the values one more.
std::vector<Shape> shapes() {
  const int deep = db::kMaxJsonDepth - 4;
  const std::vector<Shape> values = {
      {"text", "abc"},
      {"blank text", "  "},
      {"number", 12345},
      {"largest integer", std::numeric_limits<std::int64_t>::max()},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"smallest integer", std::numeric_limits<std::int64_t>::min()},
      {"minus one", -1},
      {"1e308", 1e308},
      {"-1e308", -1e308},
      {"true", true},
      {"null", nullptr},
      {"empty object", Json::object()},
      {"empty array", Json::array()},
      {"deep arrays", nested_arrays(deep)},
      {"deep objects", nested_objects(deep)},
  };
  std::vector<Shape> out = {
      {"args null", nullptr}, {"args []", Json::array()}, {"args text", "abc"}, {"args 1e308", 1e308}};
  for (const Shape& value : values) {
    out.push_back({"every member " + value.name, every_member(value.args)});
    // The same behind a real id, so that handlers get past their lookups.
    Json with_id = every_member(value.args);
    with_id.update(real_ids());
    with_id["patch"] = every_member(value.args);
    out.push_back({"real ids, patch and members " + value.name, std::move(with_id)});
  }
  return out;
}

// One member at a time, beside real ids and in a patch, so that a refusal of
// the first member read does not hide what the handler does with the others.
std::vector<Shape> one_member_shapes() {
  const std::vector<Shape> values = {
      {"text", "abc"},  {"number", 12345}, {"largest unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"1e308", 1e308}, {"null", nullptr}, {"deep objects", nested_objects(db::kMaxJsonDepth - 4)},
  };
  std::vector<Shape> out;
  for (const char* name : kArgNames) {
    for (const Shape& value : values) {
      Json args = real_ids();
      args[name] = value.args;
      args["patch"] = Json{{name, value.args}};
      out.push_back({std::string(name) + " " + value.name, std::move(args)});
    }
  }
  return out;
}

// "busy" too: sign-in slows down the many failed attempts a sweep makes.
bool clean_refusal(const std::string& text) {
  for (const char* code : {"invalid: ", "not_found: ", "forbidden: ", "unauthorized: ", "conflict: ", "busy: "})
    if (text.rfind(code, 0) == 0) return true;
  return false;
}

class Sweep : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(m_downloads); }

  void SetUp() override {
    ::setenv("CORVANTIS_CRM_DOWNLOADS", m_downloads.c_str(), 1);
    // The sample gives every operation something real to find.
    test::must(lib::dispatch_op(m_app, "workspace.start_sample", nullptr, std::nullopt));
    sign_in_both();
  }

  // Puts the two callers and their sessions back: sign-outs, deletions and the
  // sample's rebuild may have taken them.
  void sign_in_both() {
    auto conn = m_app->db.lock();
    for (const auto& [id, role] : {std::pair{kLeaderId, "admin"}, std::pair{kAgentId, "agent"}}) {
      test::must(db::execute_sql(**conn, R"sql(
        INSERT INTO users (id, username, password_hash, full_name, role, active, created_at)
        VALUES (?1, 'sweep' || ?1, 'x', 'Sweep ' || ?2, ?2, 1, '2026-12-01T00:00:00Z')
        ON CONFLICT (id) DO UPDATE SET role = excluded.role, active = 1)sql",
                                 {id, role}));
      test::must(db::execute_sql(**conn, R"sql(
        INSERT OR REPLACE INTO sessions (token, user_id, created_at) VALUES (?1, ?2, '2026-12-01T00:00:00Z'))sql",
                                 {db::token_digest(token_of(id)), id}));
    }
  }

  static std::string token_of(std::int64_t id) { return "sweep-token-" + std::to_string(id); }

  // Sends every shape to `op` as `caller` and checks the answer and the lock.
  void sweep(const std::string& op, std::int64_t caller, const std::vector<Shape>& cases) {
    for (const Shape& shape : cases) {
      SCOPED_TRACE(op + " as " + (caller == kLeaderId ? "leadership" : "agent") + ", " + shape.name);
      std::optional<db::Result<Json>> reply;
      EXPECT_NO_THROW(reply.emplace(lib::dispatch_op(m_app, op, shape.args, token_of(caller))));
      if (reply && !reply->ok()) {
        EXPECT_TRUE(clean_refusal(reply->error().text())) << reply->error().text();
      }
      sign_in_both();
      // The lock is never left poisoned: an ordinary read still answers.
      const auto after = lib::dispatch_op(m_app, "settings.get", nullptr, token_of(kLeaderId));
      ASSERT_TRUE(after.ok()) << after.error().text();
    }
  }

  static constexpr std::int64_t kLeaderId = 9001;
  static constexpr std::int64_t kAgentId = 9002;
  std::filesystem::path m_downloads = test::temp_folder("crm-sweep-downloads");
  std::shared_ptr<db::App> m_app = std::make_shared<db::App>("", test::fresh_workspace());
};

// Rebuilding the sample takes most of a second and reads no argument, so the
// reset gets only the shapes of `args` itself.
bool rebuilds_the_sample(const std::string& op) { return op == "demo.reset"; }

TEST_F(Sweep, EveryOperationRefusesBadArgumentsCleanly) {
  const std::vector<std::string> operations = lib::known_operations();
  ASSERT_GT(operations.size(), 50u);
  const std::vector<Shape> cases = shapes();
  const std::vector<Shape> args_only(cases.begin(), cases.begin() + 4);
  for (const std::int64_t caller : {kLeaderId, kAgentId})
    for (const std::string& op : operations) sweep(op, caller, rebuilds_the_sample(op) ? args_only : cases);
}

TEST_F(Sweep, EveryMemberAloneIsRefusedCleanly) {
  const std::vector<Shape> cases = one_member_shapes();
  for (const std::string& op : lib::known_operations())
    if (!rebuilds_the_sample(op)) sweep(op, kLeaderId, cases);
}

// The operations some domain serves beyond those the engine runs alone: the
// ones that ask the centre or its AI, and those that check a password. They
// get a test of their own, so that no one test runs long.
std::vector<std::string> operations_beyond_the_engine() {
  const std::vector<std::string> known = lib::known_operations();
  std::vector<std::string> beyond;
  for (const std::string& op : lib::every_operation())
    if (std::ranges::find(known, op) == known.end()) beyond.push_back(op);
  return beyond;
}

TEST_F(Sweep, EveryOperationBeyondTheEngineRefusesBadArgumentsCleanly) {
  const std::vector<std::string> operations = operations_beyond_the_engine();
  ASSERT_FALSE(operations.empty());
  const std::vector<Shape> cases = shapes();
  const std::vector<Shape> members = one_member_shapes();
  for (const std::string& op : operations) {
    for (const std::int64_t caller : {kLeaderId, kAgentId}) sweep(op, caller, cases);
    sweep(op, kLeaderId, members);
  }
}

}  // namespace
