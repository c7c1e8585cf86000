// A desk linked to a centre whose AI service is on, for the facts brief that
// goes with a question: a manager and two agents (each signed in, two with a
// centre key), twenty new leads nobody owns, Ozoda Tursunova (Malika's mother,
// Valijon's) and Ozoda Karimova (Alisher's). The clock stands at
// 2026-12-11T10:00:00Z, 15:00 on the centre's clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/support.hpp"
#include "db/connection.hpp"
#include "lumoai/lumoai.hpp"
#include "support/centre_ai_desk.hpp"

namespace test {

struct FactsBriefDesk : CentreAiDesk {
  FixedClock clock{"2026-12-11T10:00:00Z"};
  std::int64_t boss_id = add_user("boss", "admin", "Boss Head");
  std::int64_t ali_id = add_user("ali", "agent", "Alisher Tosh");
  std::int64_t vali_id = add_user("vali", "agent", "Valijon Karimov");
  std::int64_t new_stage = 0;
  std::int64_t tursunova = 0, karimova = 0;

  FactsBriefDesk() {
    give_key(boss_id, "key-boss");
    give_key(ali_id, "key-ali");
    new_stage = must(
        db::insert_row(conn(), "stages", db::Json{{"key", "new"}, {"name", "New"}, {"position", 0}, {"kind", "open"}}));
    for (int i = 0; i < 20; ++i)
      lead(db::Json{{"full_name", "Waiting " + std::to_string(i)},
                    {"created_at", "2026-12-11T0" + std::to_string(i % 10) + ":00:00Z"}});
    tursunova = lead(db::Json{{"full_name", "Ozoda Tursunova"},
                              {"student_name", "Malika"},
                              {"owner_id", vali_id},
                              {"updated_at", "2026-12-01T00:00:00Z"}});
    karimova = lead(db::Json{{"full_name", "Ozoda Karimova"},
                             {"owner_id", ali_id},
                             {"created_at", "2026-12-02T00:00:00Z"},
                             {"updated_at", "2026-12-05T00:00:00Z"}});
  }

  std::int64_t add_user(const std::string& name, const std::string& role, const std::string& full_name) {
    const std::int64_t id = must(db::insert_row(conn(), "users",
                                                db::Json{{"username", name},
                                                         {"password_hash", "x"},
                                                         {"full_name", full_name},
                                                         {"role", role},
                                                         {"created_at", "2026-12-01T00:00:00Z"}}));
    must(db::execute_sql(conn(), "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                         {db::token_digest(name + "-token"), id, "2026-12-01T00:00:00Z"}));
    return id;
  }
  std::int64_t lead(db::Json fields) {
    db::Json row = {{"phone", ""},
                    {"stage_id", new_stage},
                    {"created_at", "2026-12-01T00:00:00Z"},
                    {"updated_at", "2026-12-01T00:00:00Z"},
                    {"stage_changed_at", "2026-12-01T00:00:00Z"}};
    for (auto& [key, value] : fields.items()) row[key] = value;
    return must(db::insert_row(conn(), "leads", row));
  }

  // The facts of the question as the centre received them, and their text.
  std::pair<db::Json, std::string> brief_of(const std::string& who, const std::string& question) {
    auto reply = lumoai::assistant_ops(app, "ai.ask", db::Json{{"text", question}}, who + "-token");
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    const auto jobs = ai->received();
    EXPECT_FALSE(jobs.empty());
    if (jobs.empty()) return {};
    const std::string prompt = jobs.back().request["prompt"];
    const std::string start = "Facts (JSON):\n";
    const std::size_t end = prompt.find("\n\nQuestion: ");
    const std::string text = prompt.substr(start.size(), end - start.size());
    return {db::Json::parse(text), text};
  }
};

}  // namespace test
