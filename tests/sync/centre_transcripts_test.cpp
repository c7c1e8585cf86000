// Transcripts that come from the centre, over real HTTP from the fake centre:
// another desk's call and a recording transcribed there are kept as this
// desk keeps its own calls (500 lines of at most 2,000 characters each), so
// that the call reads back in an answer the desk can send.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/rows.hpp"
#include "db/said_lines.hpp"
#include "support/fake_centre_desk.hpp"
#include "sync/desk_records.hpp"
#include "sync/linked_desk.hpp"
#include "sync/pull.hpp"
#include "sync/recording_desk.hpp"

namespace {

using db::Json;

// What no desk would say: `lines` lines of `chars` characters each, as text
// and as a call's said lines.
std::string transcript_text(int lines, std::size_t chars) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += (i ? "\n" : "") + std::string(chars, 'a' + i % 26);
  return text;
}
Json said_lines(int lines, std::size_t chars) {
  Json said = Json::array();
  for (int i = 0; i < lines; ++i)
    said.push_back({{"at", i}, {"who", i % 2 ? "agent" : "client"}, {"text", std::string(chars, 'a' + i % 26)}});
  return said;
}

constexpr int kSentLines = 700;
constexpr std::size_t kSentChars = 10'000;

// The line a kept transcript holds at `index`: cut to its first 2,000 characters.
std::string kept_line(int index) { return std::string(db::kMostLineChars, 'a' + index % 26) + "…"; }

void expect_kept_text(const Json& text) {
  ASSERT_TRUE(text.is_string());
  const std::string& kept = text.get_ref<const std::string&>();
  EXPECT_EQ(kept, db::bounded_transcript_text(transcript_text(kSentLines, kSentChars)));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), static_cast<long>(db::kMostTranscriptLines) - 1);
  EXPECT_TRUE(kept.ends_with(kept_line(static_cast<int>(db::kMostTranscriptLines) - 1)));
}

class CentreCallTranscripts : public test::LinkedDesk {
 protected:
  CentreCallTranscripts() {
    run("INSERT INTO stages (id, key, name) VALUES (1, 'new', 'New')");
    run("INSERT INTO leads (id, full_name, stage_id, created_at, updated_at, stage_changed_at, external_id) "
        "VALUES (5, 'Karimov Aziz', 1, 'x', 'x', 'x', '77')");
  }
  std::shared_ptr<fake_centre::DeskState> desk = fake_centre::add_desk_endpoints(centre);
};

TEST_F(CentreCallTranscripts, AnotherDesksCallIsKeptAsTheDeskKeepsItsOwn) {
  desk->put("call", "call-1",
            {{"lead", 77},
             {"user", "staff:1"},
             {"outcome", "interested"},
             {"transcript", said_lines(kSentLines, kSentChars)},
             {"transcript_text", transcript_text(kSentLines, kSentChars)}});
  ASSERT_TRUE(crm_sync::pull_desk_records_capped(*app, 40).ok());

  const Json calls = query("SELECT * FROM calls");
  ASSERT_EQ(calls.size(), 1u);
  const Json& said = calls[0]["transcript"];
  ASSERT_EQ(said.size(), db::kMostTranscriptLines);
  for (int i : {0, 1, static_cast<int>(db::kMostTranscriptLines) - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(said[i], (Json{{"at", i}, {"who", i % 2 ? "agent" : "client"}, {"text", kept_line(i)}}));
  }
  expect_kept_text(calls[0]["server_transcript"]);
  EXPECT_LE(db::to_json_text(calls[0]).size(), db::kMostAnswerBytes);
}

class CentreRecordingTranscripts : public test::RecordingDesk {
 protected:
  CentreRecordingTranscripts() {
    run("UPDATE calls SET external_id = 'call-key-5' WHERE id = 5");
    run("INSERT INTO recordings (id, call_id, server_id, status, created_at, updated_at) "
        "VALUES (1, 5, 501, 'uploaded', '2026-12-08T12:00:00Z', '2026-12-08T12:00:00Z')");
  }
  void add(Json item) {
    std::lock_guard hold(recordings->mutex);
    recordings->add_result(std::move(item));
  }
};

// A result for the desk's own upload, and one for a recording made elsewhere
// (a row of its own): both transcripts are kept bounded, and so is the call's.
TEST_F(CentreRecordingTranscripts, ATranscribedRecordingIsKeptAsTheDeskKeepsACall) {
  const std::string sent = transcript_text(kSentLines, kSentChars);
  add(fake_centre::recording_result(501, "done", "call-key-5", sent, fake_centre::centre_recording_review()));
  add(fake_centre::recording_result(777, "done", "call-key-5", sent, fake_centre::centre_recording_review()));
  const auto pulled = crm_sync::pull_recording_results(*app);
  ASSERT_TRUE(pulled.ok()) << pulled.error().printed();

  const Json rows = query("SELECT server_id, transcript FROM recordings ORDER BY server_id");
  ASSERT_EQ(rows.size(), 2u);
  for (const Json& row : rows) {
    SCOPED_TRACE(row["server_id"].dump());
    expect_kept_text(row["transcript"]);
  }
  expect_kept_text(query("SELECT server_transcript FROM calls WHERE id = 5")[0]["server_transcript"]);
}

}  // namespace
