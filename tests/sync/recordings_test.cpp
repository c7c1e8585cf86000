// The recordings operations (attach a file, take base64 data, list) and the
// upload step of the sync cycle, against the fake centre over real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "db/clock.hpp"
#include "db/text.hpp"
#include "support/answer_limit.hpp"
#include "support/fake_centre_desk.hpp"
#include "support/statement_plans.hpp"
#include "sync/internal.hpp"
#include "sync/recording_desk.hpp"
#include "sync/recordings.hpp"

namespace {

using db::Json;
using fake_centre::Reply;
using test::error_of;
using test::must;

// The refusals are compared whole, as error_of gives them: the code, a colon, then the message.
// Rewording a message in the engine means changing it here as well.
constexpr const char* kTooLarge = "invalid: The recording is larger than 50 MB.";
constexpr const char* kUnreadable = "invalid: The recording could not be read.";
constexpr const char* kEmpty = "invalid: The recording is empty.";
constexpr const char* kNotARecording =
    "invalid: This file is not a recording the centre can read (m4a, mp3, wav, ogg, opus, webm, aac, amr or 3gp).";
constexpr const char* kNotCentre =
    "invalid: Recordings are graded by your centre: sign in with your centre to send them.";
// Both ways of adding a recording answer this when the call id has no row in calls.
constexpr const char* kGone = "not_found: That record no longer exists.";
// A missing path, a folder and a link all get this one answer, so the caller does not learn which
// of them it was.
constexpr const char* kNotOnDevice = "invalid: The recording could not be found on this device.";
// The megabytes are binary: 50 * 1024 * 1024 = 52,428,800 bytes. A recording of exactly this size
// still passes; the refusal starts at kCap + 1.
constexpr std::size_t kCap = 52'428'800;

// Adds recordings through the operations, the way the router would, and reads them back from the
// table and the folder. The upload tests below build on the same desk.
class Recordings : public test::RecordingDesk {
 protected:
  // The flag lives outside the desk, so a test that had a recording accepted would leave it raised
  // for the next one. Lowering it here lets a test read true as its own doing.
  Recordings() { crm_sync::sync_now_flag() = false; }
  // A size of 0 leaves the file as long as its content, because file_of takes the larger of the
  // two.
  std::string text_file(const std::string& name, const std::string& content) { return file_of(name, 0, content); }
  Json rows() { return query("SELECT * FROM recordings ORDER BY id"); }
};

// ---- recordings.upload_data -------------------------------------------------------

TEST_F(Recordings, DataThatCannotBeARecordingIsRefusedAndLeavesNothing) {
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  // "SGVsbG8=" is sound base64 for "Hello", so the rows using it fail for another reason: the
  // call, the name or the type. A lone "S" carries 6 bits, too few for one byte, and counts as
  // empty rather than unreadable. Missing data and data that is not text count as empty too.
  const Case cases[] = {
      {"no call", {{"data_base64", "SGVsbG8="}, {"name", "a.webm"}}, "invalid: `call_id` is required."},
      {"call as text",
       {{"call_id", "5"}, {"data_base64", "SGVsbG8="}, {"name", "a.webm"}},
       "invalid: `call_id` is required."},
      {"not base64", {{"call_id", 5}, {"data_base64", "SGVs*bG8="}, {"name", "a.webm"}}, kUnreadable},
      {"not base64 after a data URL prefix",
       {{"call_id", 5}, {"data_base64", "data:audio/webm;base64,SG!V"}},
       kUnreadable},
      {"empty text", {{"call_id", 5}, {"data_base64", ""}, {"name", "a.webm"}}, kEmpty},
      {"no data at all", {{"call_id", 5}, {"name", "a.webm"}}, kEmpty},
      {"data that is not text", {{"call_id", 5}, {"data_base64", 42}, {"name", "a.webm"}}, kEmpty},
      {"only padding", {{"call_id", 5}, {"data_base64", "===="}, {"name", "a.webm"}}, kEmpty},
      {"one character: no whole byte", {{"call_id", 5}, {"data_base64", "S"}, {"name", "a.webm"}}, kEmpty},
      {"a text file",
       {{"call_id", 5}, {"data_base64", "SGVsbG8="}, {"name", "clip.txt"}, {"mime", "text/plain"}},
       kNotARecording},
      {"no name, no type", {{"call_id", 5}, {"data_base64", "SGVsbG8="}}, kNotARecording},
      {"an unknown call", {{"call_id", 999}, {"data_base64", "SGVsbG8="}, {"name", "a.webm"}}, kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(op("recordings.upload_data", c.args)), c.expect);
  }
  // A refusal must leave no trace: no row, no file in the recordings folder and no request for a
  // sync. Checked once after the loop, this covers each case above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 0);
  EXPECT_EQ(files_written(), 0u);
  EXPECT_FALSE(crm_sync::sync_now_flag());
}

TEST_F(Recordings, ADataUrlIsDecodedIntoANewFileOfTheRecordingsFolder) {
  // The text is broken up by a line break, blanks and a tab, and goes on after the "=". The
  // characters that count are SGVs bG8s IHJl, which give "Hel", "lo," and " re". The Y29y behind
  // the padding would add "cor" if it were read.
  const Json reply =
      must(op("recordings.upload_data", {{"call_id", 5},
                                         {"data_base64", "data:audio/webm;base64,SGVs\r\n bG8\tsIHJl=Y29y"},
                                         {"name", "voice.webm"},
                                         {"duration_sec", 95}}));
  EXPECT_EQ(reply["call_id"], 5);
  EXPECT_EQ(reply["status"], "local");
  EXPECT_EQ(reply["duration_sec"], 95);
  EXPECT_EQ(reply["transcript"], nullptr);
  EXPECT_EQ(reply["review"], nullptr);
  EXPECT_EQ(reply["error"], nullptr);
  // Where the file lies and the centre's number for it stay inside the engine; the reply must not
  // carry them.
  EXPECT_FALSE(reply.contains("local_path"));
  EXPECT_FALSE(reply.contains("server_id"));
  // An accepted recording asks for a sync, so that it need not wait for the next regular cycle.
  EXPECT_TRUE(crm_sync::sync_now_flag());

  // The reply keeps the path back, so the test takes it from the row.
  const std::string path = rows()[0]["local_path"];
  const std::filesystem::path written(path);
  EXPECT_EQ(written.parent_path(), recordings_folder());
  // The name on disk is built from the call id and digits. Of the caller's "voice.webm" only the
  // extension is used, so a name sent in cannot choose where the file goes.
  EXPECT_TRUE(std::regex_match(written.filename().string(), std::regex(R"(call-5-\d{8}-\d{6}-\d{3}\.webm)")))
      << written.filename();
  std::ifstream file(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(content, "Hello, re");  // blanks and line breaks skipped, nothing read after "="
  // Recordings are private to the user who made them: others get no rights on the file, and the
  // folder is open to its owner alone, exactly 0700.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  EXPECT_EQ(std::filesystem::status(recordings_folder()).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(Recordings, TheNameWinsOverTheTypeAndTheTypeServesWhenTheNameDoesNot) {
  struct Case {
    const char* name;
    const char* mime;
    std::optional<std::string> extension;
  };
  // Only what follows the last dot of a name counts, so "archive.mp3.zip" is a zip and a bare
  // "mp3" has no extension. A type is read without its parameters, outer blanks or case: "
  // Audio/X-M4A ; x=1" gives m4a. When both would serve, as with "talk.m4a" and "video/webm", the
  // name decides.
  const Case cases[] = {
      {"voice.webm", "", "webm"},        {"", "audio/webm;codecs=opus", "webm"},   {"clip.OGA", "", "oga"},
      {"clip.txt", "audio/mpeg", "mp3"}, {"clip.txt", "text/plain", std::nullopt}, {"talk.m4a", "video/webm", "m4a"},
      {"", " Audio/X-M4A ; x=1", "m4a"}, {"archive.mp3.zip", "", std::nullopt},    {"mp3", "", std::nullopt},
      {"", "video/3gpp", "3gp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.mime);
    EXPECT_EQ(crm_sync::recording_extension(c.name, c.mime), c.extension);
  }
}

TEST_F(Recordings, DurationIsKeptOnlyAsAWholeNumberAboveZero) {
  // Anything but a whole number above zero is stored as 0 and does not refuse the recording.
  // Nothing is rounded or converted: 12.5 does not become 12, and the text "30" does not become
  // 30.
  const std::pair<Json, int> cases[] = {{0, 0}, {-5, 0}, {12.5, 0}, {"30", 0}, {nullptr, 0}, {95, 95}};
  for (const auto& [duration, stored] : cases) {
    SCOPED_TRACE(duration.dump());
    const Json reply =
        must(op("recordings.upload_data",
                {{"call_id", 5}, {"data_base64", "SGVsbG8="}, {"mime", "audio/ogg"}, {"duration_sec", duration}}));
    EXPECT_EQ(reply["duration_sec"], stored);
  }
}

// A 50 MB recording is the most the centre takes: that much passes, one byte more does not.
TEST_F(Recordings, FiftyMegabytesAreTakenAndOneByteMoreIsRefused) {
  // n characters of "A" carry floor(6n / 8) zero bytes.
  const std::string exactly(69'905'067, 'A');
  // The text has no padding and its length is not a multiple of four, so the decoder has to accept
  // an unfinished last group.
  const Json taken = must(op("recordings.upload_data", {{"call_id", 5}, {"data_base64", exactly}, {"name", "a.mp3"}}));
  EXPECT_EQ(std::filesystem::file_size(rows()[0]["local_path"].get<std::string>()), kCap);

  const std::string one_more(69'905'068, 'A');
  EXPECT_EQ(error_of(op("recordings.upload_data", {{"call_id", 5}, {"data_base64", one_more}, {"name", "a.mp3"}})),
            kTooLarge);
  // Longer than any 50 MB text could be: refused by its length, before decoding.
  const std::string too_long = std::string(69'905'072, ' ');
  // Decoded, these blanks would come to nothing and be refused as empty. Getting kTooLarge instead
  // shows that the length is looked at first, before memory is spent on decoding.
  EXPECT_EQ(error_of(op("recordings.upload_data", {{"call_id", 5}, {"data_base64", too_long}, {"name", "a.mp3"}})),
            kTooLarge);
  // Of the three attempts only the first left anything behind: one row, numbered 1, and one file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 1);
  EXPECT_EQ(files_written(), 1u);
  EXPECT_EQ(taken["id"], 1);
}

TEST_F(Recordings, OutsideCentreModeTheCallIsCheckedFirstAndNoFileStays) {
  // Only the mode changes. The administrator's session still holds, so the refusals below come
  // from the mode or the call and not from signing in.
  centre::set_mode(*app, "sample");
  const Json args = {{"call_id", 5}, {"data_base64", "SGVsbG8="}, {"name", "a.webm"}};
  EXPECT_EQ(error_of(op("recordings.upload_data", args)), kNotCentre);
  // Call 6 does not exist, and that is the answer even though the mode is wrong too. With call 5
  // the mode is the only thing left to refuse.
  EXPECT_EQ(error_of(op("recordings.upload_data", {{"call_id", 6}, {"data_base64", "SGVsbG8="}, {"name", "a.webm"}})),
            kGone);
  EXPECT_EQ(error_of(op("recordings.upload", {{"call_id", 5}, {"path", text_file("a.mp3", "x")}})), kNotCentre);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 0);
  // The a.mp3 made above lies in the workspace folder itself, outside the recordings folder
  // counted here, so the count stays at 0.
  EXPECT_EQ(files_written(), 0u);
}

TEST_F(Recordings, EveryRecordingsOperationNeedsASignedInUser) {
  for (const char* name : {"recordings.list", "recordings.upload", "recordings.upload_data"}) {
    SCOPED_TRACE(name);
    // The arguments lack a path and data on purpose. The answer is still about signing in, so the
    // session is checked before the arguments. A missing token and an unknown one get the same
    // answer.
    EXPECT_EQ(error_of(op(name, {{"call_id", 5}}, std::nullopt)), "unauthorized: Sign in to continue.");
    EXPECT_EQ(error_of(op(name, {{"call_id", 5}}, std::string("stranger"))), "unauthorized: Sign in to continue.");
  }
}

// ---- recordings.upload ------------------------------------------------------------

TEST_F(Recordings, AFileOnThisDeviceIsCheckedLikeUploadedData) {
  // A folder with a recording's extension passes the check of the name, so only a check of what
  // kind of file it is can turn it away.
  std::filesystem::create_directory(folder / "a-folder.mp3");
  // Links named like recordings: one to a recording, one to a file of secrets.
  std::filesystem::create_symlink(text_file("real.mp3", "x"), folder / "link.mp3");
  std::filesystem::create_symlink(text_file("keys.txt", "x"), folder / "keys.mp3");
  struct Case {
    const char* name;
    Json args;
    const char* expect;
  };
  // Each case is wrong in one way only, so the expected text tells which check answered. The files
  // are made while this array is filled, before the first operation runs. A link is refused even
  // when it leads to a real recording, because what it leads to can change after the check.
  const Case cases[] = {
      {"no path", {{"call_id", 5}}, "invalid: `path` is required."},
      {"blank path", {{"call_id", 5}, {"path", "  "}}, "invalid: `path` is required."},
      {"no call", {{"path", text_file("b.mp3", "x")}}, "invalid: `call_id` is required."},
      {"nothing there", {{"call_id", 5}, {"path", (folder / "missing.mp3").string()}}, kNotOnDevice},
      {"a folder", {{"call_id", 5}, {"path", (folder / "a-folder.mp3").string()}}, kNotOnDevice},
      {"a link to a recording", {{"call_id", 5}, {"path", (folder / "link.mp3").string()}}, kNotOnDevice},
      {"a link to another file", {{"call_id", 5}, {"path", (folder / "keys.mp3").string()}}, kNotOnDevice},
      {"not a recording", {{"call_id", 5}, {"path", text_file("passwords.txt", "x")}}, kNotARecording},
      {"one byte over 50 MB", {{"call_id", 5}, {"path", file_of("long.wav", kCap + 1)}}, kTooLarge},
      {"an unknown call", {{"call_id", 6}, {"path", text_file("c.mp3", "x")}}, kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(op("recordings.upload", c.args)), c.expect);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings"), 0);

  // The largest file allowed, with a blank and capital letters in its name. The extension is
  // matched without regard to case, and the blanks put around the path below are trimmed off
  // before it is stored.
  const std::string path = file_of("Whole Call.WAV", kCap);
  const Json reply = must(op("recordings.upload", {{"call_id", 5}, {"path", "  " + path + " "}, {"duration_sec", 40}}));
  EXPECT_EQ(reply["status"], "local");
  EXPECT_EQ(reply["duration_sec"], 40);
  // No copy is made, so the upload step later reads this same path. Moving or deleting the file
  // before then makes the upload fail.
  EXPECT_EQ(rows()[0]["local_path"], path);  // the file is used where it lies
  EXPECT_TRUE(crm_sync::sync_now_flag());
}

// ---- recordings.list ---------------------------------------------------------------

TEST_F(Recordings, TheListIsNewestFirstWithinItsBoundedLimit) {
  run("INSERT INTO calls (id, lead_id, user_id, started_at) VALUES (6, 1, 1, '2026-12-09T09:00:00Z')");
  // Even turns go to call 5 and odd ones to call 6. Turn i gets id i + 1 and second i, so id 60
  // (call 6) is the newest of all and id 59 the newest of call 5. The padded zero keeps the times
  // in order when they are compared as text.
  for (int i = 0; i < 60; ++i)
    run("INSERT INTO recordings (call_id, status, created_at, updated_at) VALUES (?1, 'done', ?2, ?2)",
        {i % 2 == 0 ? 5 : 6, "2026-12-08T12:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"});
  struct Case {
    const char* name;
    Json args;
    std::size_t size;
    int first_id;
  };
  // With no limit given, 50 of the 60 rows come back. A limit of 0 is raised to 1 rather than
  // giving an empty list. Call 5 has 30 rows, fewer than the default, so all of them are listed.
  const Case cases[] = {{"default", Json::object(), 50, 60},
                        {"limit 0", {{"limit", 0}}, 1, 60},
                        {"limit 10000", {{"limit", 10000}}, 60, 60},
                        {"one call", {{"call_id", 5}}, 30, 59},
                        {"one call, 2", {{"call_id", 6}, {"limit", 2}}, 2, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json list = must(op("recordings.list", c.args));
    // Stops the test on a wrong size, since the lines below read the first and last entries.
    ASSERT_EQ(list.size(), c.size);
    EXPECT_EQ(list[0]["id"], c.first_id);
    if (list.size() > 1) {
      EXPECT_GT(list[0]["created_at"].get<std::string>(), list[list.size() - 1]["created_at"].get<std::string>());
    }
  }
}

// ---- The upload step ---------------------------------------------------------------

// The engine's clock fixed at an instant for as long as it lives.
struct FixedClock {
  // The text must be a valid instant, because the parsed value is used without a check.
  explicit FixedClock(const char* at) { db::fix_clock(*db::parse_instant(at)); }
  // The fixed time is held by the engine and not by this object. Without this, later tests would
  // go on living at that instant.
  ~FixedClock() { db::fix_clock(std::nullopt); }
};

// Runs the upload step by itself or inside a whole cycle, and reads the outcome both from the rows
// and from what the fake centre was asked.
class RecordingUpload : public Recordings {
 protected:
  // "(no error)" means that the step ran through, not that everything was taken: a refused
  // recording is noted in its own row and the step still succeeds. The tests therefore check the
  // rows as well.
  std::string step_error() {
    const auto result = crm_sync::upload_recordings(*app);
    if (result.ok()) return "(no error)";
    return result.error().printed();
  }
  // Counts requests, so uploads that were refused or cut off are included. recordings->uploads
  // holds the ones the centre took.
  std::size_t uploads() { return centre.requests_to("POST", "/desk/recordings/").size(); }
  // Every other step of a cycle goes through clean, the call's desk record too.
  std::shared_ptr<fake_centre::DeskState> answer_the_other_steps() {
    test::answer_lists_empty(centre);
    // With these answers in place, an error at the end of a cycle can only come from the
    // recordings.
    auto desk_service = fake_centre::add_desk_endpoints(centre);
    centre.on("GET", "/desk/records/", [](const fake_centre::Request&) { return Reply::data(Json::array()); });
    centre.on("GET", "/desk/session/", [](const fake_centre::Request&) { return Reply::data(Json::object()); });
    return desk_service;
  }
};

TEST_F(RecordingUpload, TheRecordingGoesAsMultipartInTheCentresOrder) {
  // The content is 10 characters long, which is the byte count expected of the file part below.
  const std::int64_t id = add_recording(text_file("voice.webm", "RIFF-audio"));
  EXPECT_EQ(step_error(), "(no error)");

  const auto sent = centre.requests_to("POST", "/desk/recordings/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer(), "key-1");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_TRUE(std::regex_match(sent[0].header("Idempotency-Key").value_or(""), std::regex("crm-[0-9a-f]{32}")));
  ASSERT_EQ(recordings->uploads.size(), 1u);
  const auto& upload = recordings->uploads[0];
  // ElementsAre checks the order as well as the names: the fields go first and the file last.
  EXPECT_THAT(upload.part_names,
              ::testing::ElementsAre("call", "duration_sec", "started_at", "lead", "language", "file"));
  // The call was inserted without an external_id. The upload makes one and stores it on the call,
  // so that later recordings of the call, and results coming back, can be matched to it.
  const std::string call_key = query("SELECT external_id FROM calls WHERE id = 5")[0]["external_id"];
  EXPECT_TRUE(std::regex_match(call_key, std::regex("[0-9a-f]{32}")));  // made now, and kept by the call
  EXPECT_EQ(upload.fields.at("call"), call_key);
  // This is the recording's own length from add_recording, not the 120 seconds of the call.
  EXPECT_EQ(upload.fields.at("duration_sec"), "95");
  // The desk stores the time with a Z; the centre gets the same instant written with +00:00.
  EXPECT_EQ(upload.fields.at("started_at"), "2026-12-08T11:53:00+00:00");
  EXPECT_EQ(upload.fields.at("lead"), "77");
  EXPECT_EQ(upload.fields.at("language"), "ru");
  EXPECT_EQ(upload.filename, "voice.webm");
  EXPECT_EQ(upload.bytes, 10u);

  const Json row = query("SELECT * FROM recordings WHERE id = ?1", {id})[0];
  EXPECT_EQ(row["status"], "uploaded");
  EXPECT_EQ(row["server_id"], 501);
  EXPECT_EQ(row["error"], nullptr);
  const Json event = query("SELECT kind, lead_id, data_json FROM events ORDER BY seq DESC LIMIT 1")[0];
  EXPECT_EQ(event["kind"], "call.finished");
  EXPECT_EQ(event["lead_id"], 1);
  // The event names the recording by the desk's own id, not by the centre's 501.
  EXPECT_EQ(event["data"], (Json{{"recording_id", id}}));

  // A call that has its key keeps it; optional parts without a value stay out.
  run("UPDATE leads SET external_id = ' ', language = '' WHERE id = 1");
  add_recording(text_file("second.ogg", "x"));
  EXPECT_EQ(step_error(), "(no error)");
  EXPECT_THAT(recordings->uploads[1].part_names, ::testing::ElementsAre("call", "duration_sec", "started_at", "file"));
  EXPECT_EQ(recordings->uploads[1].fields.at("call"), call_key);
}

TEST_F(RecordingUpload, AtMostThreeGoPerCycleLowestIdsFirst) {
  // The step takes three at a time: ids 1 to 3 go in the first run and id 4 in the second, which
  // makes four requests in all and none sent twice.
  for (int i = 1; i <= 4; ++i) add_recording(text_file("r" + std::to_string(i) + ".mp3", "x"));
  EXPECT_EQ(step_error(), "(no error)");
  EXPECT_EQ(uploads(), 3u);
  EXPECT_EQ(query("SELECT status FROM recordings WHERE id = 4")[0]["status"], "local");
  EXPECT_EQ(step_error(), "(no error)");
  EXPECT_EQ(uploads(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recordings WHERE status = 'uploaded'"), 4);
}

TEST_F(RecordingUpload, TheCentresAnswerDecidesRetryOrFailure) {
  struct Case {
    const char* name;
    Reply reply;
    const char* status;
    int attempts;
  };
  // Answers that may change with time (503, 429, and 404 while the desk service is missing) leave
  // the recording waiting and count one try. A refused key or unreadable audio would be refused
  // again, so the recording fails at once and no try is counted.
  const Case cases[] = {
      {"busy server", Reply::refusal(503, "unavailable", "Down for a moment."), "local", 1},
      {"too many requests", Reply::refusal(429, "throttled"), "local", 1},
      {"no desk service", Reply::refusal(404, "not_found"), "local", 1},
      {"key refused", Reply::refusal(401, "unauthorized"), "failed", 0},
      {"unreadable recording", Reply::refusal(422, "invalid", "Unsupported audio."), "failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row of the case before, which may still be waiting and would be picked up along
    // with the new one.
    run("DELETE FROM recordings");
    const std::int64_t id = add_recording(text_file("r.mp3", "x"));
    centre.script("POST", "/desk/recordings/", c.reply);
    EXPECT_EQ(step_error(), "(no error)");
    const Json row = query("SELECT * FROM recordings WHERE id = ?1", {id})[0];
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row["attempts"], c.attempts);
    // The user is told something even where the centre sent no message of its own, as with the
    // 429.
    EXPECT_TRUE(row["error"].is_string() && !row["error"].get<std::string>().empty());
    EXPECT_EQ(row["server_id"], nullptr);
  }
  // The row left over is the 422 case: when the centre explains its refusal, its words are kept as
  // they are.
  EXPECT_EQ(query("SELECT error FROM recordings")[0]["error"], "Unsupported audio.");
}

// A centre that is down for a while must not cost the recordings waiting for
// it: each failure waits longer than the last, the tries cover hours, and the
// recording given up at the end says so on the call and in a notice.
TEST_F(RecordingUpload, FailedUploadsWaitLongerEachTimeAndAreGivenUpAfterHours) {
  const FixedClock clock("2026-12-14T10:00:00Z");
  const std::int64_t id = add_recording(text_file("r.mp3", "x"));
  // Set with on, this refusal holds for every try, while script is used elsewhere for a single
  // answer.
  centre.on("POST", "/desk/recordings/", [](const fake_centre::Request&) { return Reply::refusal(503, ""); });
  std::vector<std::int64_t> waits;
  std::int64_t now = *db::parse_instant("2026-12-14T10:00:00Z");
  const std::int64_t first_try = now;
  while (query("SELECT status FROM recordings WHERE id = ?1", {id})[0]["status"] == "local") {
    // Ends the test if the recording is never given up, which would otherwise keep this loop
    // going.
    ASSERT_LT(uploads(), 20u);
    const std::size_t before = uploads();
    EXPECT_EQ(step_error(), "(no error)");
    EXPECT_EQ(uploads(), before + 1);
    EXPECT_EQ(step_error(), "(no error)");  // asked again at once: nothing goes
    EXPECT_EQ(uploads(), before + 1);
    const Json next = query("SELECT next_try_at FROM recordings WHERE id = ?1", {id})[0]["next_try_at"];
    // After the last try no further time is set, so there is no wait to record and the loop is
    // done.
    if (!next.is_string()) break;
    const std::int64_t due = *db::parse_instant(next.get<std::string>());
    waits.push_back(due - now);
    // Moves the clock to the very second the retry is due. A recording due exactly now must go, or
    // the next turn would see no new request.
    now = due;
    db::fix_clock(now);
  }
  // Each wait doubles from 15 seconds up to 1920; the next would be 3840 and is held at 3600. The
  // eleven waits lie between twelve tries and add up to 14,625 seconds, a little over four hours.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{15, 30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  EXPECT_GE(now - first_try, 4 * 3600 - 600);
  const Json row = query("SELECT status, error, attempts FROM recordings WHERE id = ?1", {id})[0];
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error"],
            "The centre did not take this recording in 12 tries over about four hours (The centre had a problem "
            "answering (503).). Attach it again to send it once more.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notices WHERE kind = 'sync.failed' AND lead_id = 1 "
                  "AND title = 'A call recording did not reach the centre'"),
            1);
  // The key that marks repeated uploads as the same one is dropped once the recording is given up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
}

TEST_F(RecordingUpload, ARecordingWhoseFileIsGoneFailsWithoutAsking) {
  const std::int64_t id = add_recording((folder / "deleted.mp3").string());
  // An empty path stands for a recording that has no file at all. It ends the same way as a
  // deleted file.
  const std::int64_t no_path = add_recording("");
  EXPECT_EQ(step_error(), "(no error)");
  EXPECT_EQ(uploads(), 0u);
  for (std::int64_t row_id : {id, no_path}) {
    const Json row = query("SELECT status, error FROM recordings WHERE id = ?1", {row_id})[0];
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], "The recording is no longer on this device.");
  }
}

// A recording checked when it was attached may be replaced by a link later:
// the link is never followed, so no other file of this user is sent.
TEST_F(RecordingUpload, ALinkSwappedInForTheRecordingIsNeverFollowed) {
  const std::string recording = text_file("voice.mp3", "RIFF-audio");
  const std::int64_t id = add_recording(recording);
  std::filesystem::remove(recording);
  // The link leads to a file that exists and can be read, so only refusing to follow links keeps
  // its content from being sent.
  std::filesystem::create_symlink(text_file("keys.txt", "secret key material"), recording);
  EXPECT_EQ(step_error(), "(no error)");
  EXPECT_EQ(uploads(), 0u);
  const Json row = query("SELECT status, error FROM recordings WHERE id = ?1", {id})[0];
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error"], "The recording is no longer on this device.");
}

TEST_F(RecordingUpload, ACentreThatStopsAnsweringLeavesTheRestAsTheyWere) {
  for (int i = 1; i <= 3; ++i) add_recording(text_file("r" + std::to_string(i) + ".mp3", "x"));
  centre.script("POST", "/desk/recordings/", Reply::data({{"id", 9}, {"status", "transcribing"}}, 201));
  // The second connection is dropped without an answer. That ends the step, so the third recording
  // is not tried and only two requests arrive.
  centre.script("POST", "/desk/recordings/", Reply{.status = 200, .drop = true});
  EXPECT_EQ(step_error(), "Offline");
  EXPECT_EQ(uploads(), 2u);
  const Json rows_after = rows();
  // The status comes from the centre's answer, here already transcribing, and is not simply set to
  // uploaded. What was stored before the connection broke stays.
  EXPECT_EQ(rows_after[0]["status"], "transcribing");
  EXPECT_EQ(rows_after[0]["server_id"], 9);
  // Indexes 1 and 2 are the second and third recordings. Being offline is not a try, so it brings
  // neither of them closer to being given up.
  for (int i : {1, 2}) {
    EXPECT_EQ(rows_after[i]["status"], "local");
    EXPECT_EQ(rows_after[i]["attempts"], 0);
    EXPECT_EQ(rows_after[i]["error"], nullptr);
  }
}

TEST_F(RecordingUpload, TheCycleUploadsOnlyWhileTheCentreMayHaveTheDeskService) {
  add_recording(text_file("r.mp3", "x"));
  // The status is shared by the whole process, so the test sets it by hand and resets it at the
  // end. Each lock is released at the end of its statement, so none is held while the cycle runs.
  crm_sync::sync_status().lock()->desk = false;
  crm_sync::sync_status().lock()->session_checked_at = crm_sync::Clock::now();
  (void)crm_sync::run_sync_cycle(*app);  // the other steps of the cycle are not what is watched here
  EXPECT_EQ(uploads(), 0u);
  crm_sync::sync_status().lock()->desk = true;
  (void)crm_sync::run_sync_cycle(*app);
  EXPECT_EQ(uploads(), 1u);
  *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
}

}  // namespace

namespace {

// The upload step's pick of waiting recordings and a result's match by the
// centre's id read an index, not every recording the desk ever had.
TEST_F(Recordings, TheWaitingRecordingsAndTheCentresIdsAreFoundThroughIndexes) {
  struct Case {
    const char* name;
    std::string sql;
    const char* index;
  };
  // The statements are written out here, so a query changed in the engine has to be changed here
  // too, or the plan checked is no longer the one in use.
  const Case cases[] = {
      {"waiting for upload",
       "SELECT r.*, c.external_id AS call_key FROM recordings r LEFT JOIN calls c ON c.id = r.call_id "
       "WHERE r.status = 'local' AND (r.next_try_at IS NULL OR r.next_try_at <= '2026-12-14T10:00:00Z') "
       "ORDER BY r.id LIMIT 3",
       "recordings_due"},
      {"a result's row", "SELECT id, call_id FROM recordings WHERE server_id = 501", "recordings_server"},
      {"one call's list", "SELECT * FROM recordings WHERE call_id = 5 ORDER BY created_at DESC, id DESC LIMIT 50",
       "recordings_call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(test::plan_of(conn(), c.sql), ::testing::HasSubstr(c.index));
  }
}

}  // namespace

namespace {

// The centre took the recording, but the desk could not write down its answer
// (a full disk, a crash): the upload goes again under the key it went with,
// and the centre keeps the recording once.
TEST_F(RecordingUpload, AnUploadWhoseAnswerCouldNotBeWrittenDownGoesAgainUnderItsKey) {
  const FixedClock clock("2026-12-14T10:00:00Z");
  const std::int64_t id = add_recording(text_file("r.mp3", "x"));
  // The trigger refuses only a change that sets server_id, which is the moment the centre's answer
  // is stored. Everything the step writes before that still goes through, the key of the request
  // included.
  run("CREATE TEMP TRIGGER refuse_answer BEFORE UPDATE OF server_id ON recordings WHEN NEW.server_id IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_NE(step_error(), "(no error)");
  run("DROP TRIGGER refuse_answer");
  // The clock stands still in this test, so a wait would never run out. Clearing the time makes
  // the recording due at once.
  run("UPDATE recordings SET next_try_at = NULL");
  EXPECT_EQ(step_error(), "(no error)");

  const auto posts = centre.requests_to("POST", "/desk/recordings/");
  ASSERT_EQ(posts.size(), 2u);
  // The second request repeats the first one's key, and this is how the centre knows it for the
  // same upload. A fresh key would have stored the recording twice.
  EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
  EXPECT_NE(query("SELECT status FROM recordings WHERE id = ?1", {id})[0]["status"], "local");
  // Once the answer is written down the key has done its work and is removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_request_keys"), 0);
  std::lock_guard hold(recordings->mutex);
  // Two requests arrived, but the centre kept one recording.
  EXPECT_EQ(recordings->uploads.size(), 1u);
}

// The centre took the recording, but its answer was lost behind a gateway or
// could not be read. Its result arriving first is that recording, not another
// desk's; and a retry that learns the id of a result already stored apart
// joins it: one recording is one row either way, and it is uploaded once.
TEST_F(RecordingUpload, ARecordingWhoseAnswerWasNotReadIsOneRowWithItsResult) {
  struct Case {
    const char* name;
    fake_centre::AfterFault fault;
    bool result_names_the_call;
  };
  // In the first two cases the result carries the call's key, so it can be matched to the waiting
  // row before the desk knows the centre's number. In the third it does not, so it is stored as a
  // row of its own until the retry brings the number.
  const Case cases[] = {{"result first, gateway timeout", fake_centre::AfterFault::gateway_timeout, true},
                        {"result first, unreadable answer", fake_centre::AfterFault::garble_body, true},
                        {"result stored apart, then the retry", fake_centre::AfterFault::garble_body, false}};
  const FixedClock clock("2026-12-14T10:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM recordings");
    centre.clear_requests();
    const std::int64_t id = add_recording(text_file("r.mp3", "x"));
    // The centre takes the upload first and only then is its answer spoiled, so the recording
    // exists there while the desk still sees it as waiting.
    centre.script_after("POST", "/desk/recordings/", c.fault);
    EXPECT_EQ(step_error(), "(no error)");
    EXPECT_EQ(query("SELECT status FROM recordings WHERE id = ?1", {id})[0]["status"], "local");

    std::int64_t server_id = 0;
    std::string call_key = query("SELECT external_id FROM calls WHERE id = 5")[0]["external_id"];
    {
      // The inner braces give the lock back before the pull below, which asks the centre for this
      // same state.
      std::lock_guard hold(recordings->mutex);
      server_id = recordings->uploads.back().id;
      recordings->add_result(fake_centre::recording_result(
          server_id, "transcribing", c.result_names_the_call ? std::optional(call_key) : std::nullopt));
    }
    const auto pulled = crm_sync::pull_recording_results(*app);
    ASSERT_TRUE(pulled.ok()) << pulled.error().printed();

    run("UPDATE recordings SET next_try_at = NULL");
    EXPECT_EQ(step_error(), "(no error)");
    const Json rows_after = query("SELECT id, server_id, status FROM recordings");
    ASSERT_EQ(rows_after.size(), 1u);
    // The desk's own row is the one that stays, so ids already handed out still lead to the
    // recording. It ends with the centre's number and the status the result gave.
    EXPECT_EQ(rows_after[0]["id"], id);
    EXPECT_EQ(rows_after[0]["server_id"], server_id);
    EXPECT_EQ(rows_after[0]["status"], "transcribing");
    std::lock_guard hold(recordings->mutex);
    // Uploads of earlier cases are still in the list, so they are counted by this recording's
    // number and not by the size of the list.
    EXPECT_EQ(std::count_if(recordings->uploads.begin(), recordings->uploads.end(),
                            [&](const auto& upload) { return upload.id == server_id; }),
              1);
  }
}

}  // namespace

namespace {

// An upload the centre keeps refusing, or whose answer could not be read, has
// not reached it: the cycle says so until the recording is through.
TEST_F(RecordingUpload, AnUploadNotTakenYetKeepsTheDeskFromSayingSynced) {
  // A case has either a refusal, where the centre keeps nothing, or a fault, where it has the
  // recording but the desk cannot tell. The desk has to report both as not yet synced.
  struct Case {
    const char* name;
    std::optional<Reply> refusal;
    std::optional<fake_centre::AfterFault> fault;
    const char* message;
  };
  const Case cases[] = {
      {"busy centre", Reply::refusal(503, ""), std::nullopt, "The centre had a problem answering (503)."},
      {"unreadable answer", std::nullopt, fake_centre::AfterFault::garble_body,
       "The centre's answer could not be read."},
  };
  const auto desk_service = answer_the_other_steps();
  const auto cycle = [&] {
    // Set before each cycle, because every case starts from a fresh status and uploads depend on
    // the desk service being known.
    crm_sync::sync_status().lock()->desk = true;
    crm_sync::sync_status().lock()->session_checked_at = crm_sync::Clock::now();
    const auto result = crm_sync::run_sync_cycle(*app);
    return result.ok() ? std::string("(no error)") : result.error().text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    run("DELETE FROM recordings");
    add_recording(text_file("r.mp3", "x"));
    if (c.refusal) centre.script("POST", "/desk/recordings/", *c.refusal);
    if (c.fault) centre.script_after("POST", "/desk/recordings/", *c.fault);
    // The failed upload does not stop the step, yet the whole cycle ends in error. The same
    // message appears in the result and in the shared status.
    EXPECT_EQ(cycle(), std::string("error: ") + c.message);
    EXPECT_EQ(crm_sync::sync_status().lock()->state, "error");
    EXPECT_EQ(crm_sync::sync_status().lock()->message, c.message);

    run("UPDATE recordings SET next_try_at = NULL");
    EXPECT_EQ(cycle(), "(no error)");
    // Once the recording is through, the earlier error must be gone without anyone clearing it.
    EXPECT_EQ(crm_sync::sync_status().lock()->state, "idle");
  }
  *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
}

}  // namespace

namespace {

// Asked to sync now, the desk answers with the cycle it ran: an upload the
// centre answered 201 without a readable body, or without the recording's
// number, waits for its retry, and the answer says so rather than calling
// the desk synced.
TEST_F(RecordingUpload, SyncNowTellsOfAnUploadWhoseAnswerCouldNotBeRead) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;
    std::optional<fake_centre::AfterFault> fault;
  };
  // A 201 alone is not enough: without a number that can be read, the desk could not match later
  // results to the recording. In the oversized case the JSON is sound and has an id, but its
  // padding alone is as long as the limit, so the whole body goes over it.
  const Case cases[] = {
      {"garbled after the centre took it", std::nullopt, fake_centre::AfterFault::garble_body},
      {"a page instead of JSON", Reply{201, "<html><body>Created</body></html>"}, std::nullopt},
      {"no envelope", Reply{201, "[]"}, std::nullopt},
      {"no body", Reply{201, ""}, std::nullopt},
      {"JSON cut short", Reply{201, R"({"data":{"id":5)"}, std::nullopt},
      {"larger than the desk reads",
       Reply{201, R"({"data":{"id":5},"pad":")" + std::string(test::kTestAnswerLimit, 'x') + "\"}"}, std::nullopt},
      {"an envelope without the recording's number", Reply{201, R"({"data":{"status":"uploaded"}})"}, std::nullopt},
      {"the number not a number", Reply{201, R"({"data":{"id":"r-1","status":"uploaded"}})"}, std::nullopt},
  };
  const auto desk_service = answer_the_other_steps();
  const test::AnswerLimit limit(test::kTestAnswerLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
    run("DELETE FROM recordings");
    const std::int64_t id = add_recording(text_file("r.mp3", "x"));
    if (c.reply) centre.script("POST", "/desk/recordings/", *c.reply);
    if (c.fault) centre.script_after("POST", "/desk/recordings/", *c.fault);
    // The operation itself succeeds even though the cycle did not. The failure is told inside the
    // answer, under sync.
    const Json answer = must(op("workspace.sync_now", Json::object()));
    EXPECT_EQ(query("SELECT status FROM recordings WHERE id = ?1", {id})[0]["status"], "local");
    EXPECT_EQ(answer["sync"]["state"], "error");
    EXPECT_EQ(answer["sync"]["error"], "The centre's answer could not be read.");

    // Makes the retry due now instead of waiting for the time set after the failed try.
    run("UPDATE recordings SET next_try_at = NULL");
    const Json again = must(op("workspace.sync_now", Json::object()));
    EXPECT_EQ(again["sync"]["state"], "idle");
    EXPECT_EQ(query("SELECT status FROM recordings WHERE id = ?1", {id})[0]["status"], "uploaded");
  }
  *crm_sync::sync_status().lock() = crm_sync::SyncStatus{};
}

}  // namespace
