// A question's answer is read without the database lock, on one moment of the
// workspace: a window that writes while the answer is being read is not kept
// waiting, and its write does not leak into the answer half-way.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string_view>
#include <vector>

#include "core/support.hpp"
#include "db/app.hpp"
#include "db/reader_pool.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "lumoai/lumoai.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "support/workspace.hpp"

namespace {

using namespace std::chrono_literals;
using db::Json;

// A workspace kept in a file, as the program keeps it, so that an answer can
// be read on readers beside its connection: a director, an agent, and three
// open leads of the agent's.
std::shared_ptr<db::App> desk_in_a_file(const std::filesystem::path& folder) {
  auto conn = test::must(db::open_connection((folder / "crm.db").string()));
  test::must(db::execute_batch(*conn, "PRAGMA journal_mode = WAL"));
  test::must(db::execute_batch(*conn, db::workspace_schema()));
  test::must(db::migrate_schema(*conn));
  test::must(db::execute_batch(*conn, R"sql(
    INSERT INTO stages (key, name, position, kind) VALUES ('new', 'New', 0, 'open'), ('won', 'Enrolled', 1, 'won');
    INSERT INTO users (username, password_hash, full_name, role, created_at) VALUES
      ('boss', 'x', 'Boss Bossov', 'admin', '2026-12-01T00:00:00Z'),
      ('aziza', 'x', 'Aziza Karimova', 'agent', '2026-12-01T00:00:00Z');
    INSERT INTO leads (full_name, stage_id, owner_id, temperature, created_at, updated_at, stage_changed_at) VALUES
      ('Lola', 1, 2, 'hot', '2026-12-10T09:00:00Z', '2026-12-10T09:00:00Z', '2026-12-10T09:00:00Z'),
      ('Madina', 1, 2, 'warm', '2026-12-10T09:00:00Z', '2026-12-10T09:00:00Z', '2026-12-10T09:00:00Z'),
      ('Nodira', 1, 2, 'cold', '2026-12-10T09:00:00Z', '2026-12-10T09:00:00Z', '2026-12-10T09:00:00Z');)sql"));
  for (const auto& [token, user] : {std::pair{"boss-token", 1}, std::pair{"aziza-token", 2}})
    test::must(db::execute_sql(*conn, "INSERT INTO sessions (token, user_id, created_at) VALUES (?1, ?2, ?3)",
                               {db::token_digest(token), user, "2026-12-01T00:00:00Z"}));
  return std::make_shared<db::App>(folder.string(), std::move(conn));
}

// Another window's write, made the moment the answer's first statement over
// the leads starts on one of the readers: it takes the database lock on a
// thread of its own and adds a hot open lead, and the reading thread waits
// for it (for a while) before it goes on reading.
struct WriteWhileReading {
  db::App* app;
  std::atomic<bool> fired = false;
  bool written_meanwhile = false;
  std::future<void> write;

  static int on_statement(unsigned kind, void* self, void*, void* sql) {
    auto& writer = *static_cast<WriteWhileReading*>(self);
    if (kind != SQLITE_TRACE_STMT ||
        std::string_view(static_cast<const char*>(sql)).find("leads") == std::string_view::npos)
      return 0;
    if (writer.fired.exchange(true)) return 0;
    writer.write = std::async(std::launch::async, [app = writer.app] {
      auto conn = app->db.lock();
      test::must(db::execute_sql(**conn, R"sql(
        INSERT INTO leads (full_name, stage_id, owner_id, temperature, created_at, updated_at, stage_changed_at)
        VALUES ('Written meanwhile', 1, 2, 'hot', '2026-12-11T09:00:00Z', '2026-12-11T09:00:00Z',
                '2026-12-11T09:00:00Z'))sql"));
    });
    writer.written_meanwhile = writer.write.wait_for(test::kGenerousDeadline) == std::future_status::ready;
    return 0;
  }

  // Watches every reader the pool keeps: whichever the answer reads the leads
  // on first.
  void watch(db::ReaderPool& pool, std::size_t readers) {
    std::vector<std::unique_ptr<db::Connection>> taken;
    for (std::size_t i = 0; i < readers; ++i) taken.push_back(test::must(pool.take()));
    for (auto& reader : taken) {
      sqlite3_trace_v2(reader->handle(), SQLITE_TRACE_STMT, &WriteWhileReading::on_statement, this);
      pool.give_back(std::move(reader));
    }
  }
  void stop_watching(db::ReaderPool& pool, std::size_t readers) {
    std::vector<std::unique_ptr<db::Connection>> taken;
    for (std::size_t i = 0; i < readers; ++i) taken.push_back(test::must(pool.take()));
    for (auto& reader : taken) {
      sqlite3_trace_v2(reader->handle(), 0, nullptr, nullptr);
      pool.give_back(std::move(reader));
    }
  }
};

std::string answer(const std::shared_ptr<db::App>& app, const char* question, const char* token) {
  const Json reply = test::must(lumoai::assistant_ops(app, "ai.ask", {{"text", question}}, std::string(token)));
  return reply["reply"]["content"].get<std::string>();
}

TEST(AskOnASnapshot, TheLockIsFreeWhileTheAnswerIsReadAndTheAnswerKeepsItsMoment) {
  const struct {
    const char* question;
    const char* token;
  } cases[] = {{"hello", "boss-token"}, {"hello", "aziza-token"}, {"Which leads are hot?", "boss-token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.question) + " as " + c.token);
    const test::FixedClock clock("2026-12-11T10:00:00Z");
    const auto folder = test::temp_folder("crm-ask-snapshot");
    auto app = desk_in_a_file(folder);
    const std::string before = answer(app, c.question, c.token);
    // Every reader the question took is kept in the pool now.
    const std::size_t kept = app->readers->kept();
    ASSERT_GT(kept, 0u);
    WriteWhileReading writer{app.get()};
    writer.watch(*app->readers, kept);
    const std::string during = answer(app, c.question, c.token);
    writer.stop_watching(*app->readers, kept);
    ASSERT_TRUE(writer.fired) << "the answer read nothing beside the workspace's connection";
    writer.write.wait();
    EXPECT_TRUE(writer.written_meanwhile) << "the write waited for the answer: the lock was held while it read";
    EXPECT_EQ(during, before);
    // The write is there for the next question: the answer above was read
    // before it, not blind to it.
    EXPECT_NE(answer(app, c.question, c.token), before);
    app.reset();
    std::filesystem::remove_all(folder);
  }
}

// A question asking for a message takes its wording turn under the lock, as
// it is stored: the answer, read on a snapshot that cannot write, is worded
// by it, and the next one by the turn after it.
TEST(AskOnASnapshot, MessagesAskedForInARowTakeTurnsAndJoinTheConversation) {
  const test::FixedClock clock("2026-12-11T10:00:00Z");
  const auto folder = test::temp_folder("crm-ask-snapshot-turns");
  auto app = desk_in_a_file(folder);
  const Json args = {{"text", "Write a welcome message"}};
  const Json first = test::must(lumoai::assistant_ops(app, "ai.ask", args, std::string("boss-token")));
  Json again = args;
  again["conversation_id"] = first["conversation"]["id"];
  const Json second = test::must(lumoai::assistant_ops(app, "ai.ask", again, std::string("boss-token")));
  const Json& messages = second["conversation"]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  for (std::size_t i : {1u, 3u})
    EXPECT_TRUE(messages[i]["content"].get<std::string>().starts_with("## A message to adapt\n\n")) << i;
  EXPECT_EQ(messages[2]["content"], "Write a welcome message");
  EXPECT_EQ(messages[1], first["reply"]);
  EXPECT_EQ(messages[3], second["reply"]);
  EXPECT_NE(messages[1]["content"], messages[3]["content"]);
  auto conn = app->db.lock();
  EXPECT_EQ(db::stored_setting(**conn, "lumoai_draft_turn"), Json(2));
  conn.unlock();
  app.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
