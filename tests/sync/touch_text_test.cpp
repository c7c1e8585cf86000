// The texts of a touch as the centre and every other desk read them: the
// channel and outcome by kind, the call line with its trailer, and cuts that
// count characters, never bytes.
#include <gtest/gtest.h>

#include "db/clock.hpp"
#include "sync/sending.hpp"

namespace {

using crm_sync::TouchText;
using db::Json;

// Repeats whole pieces, so a count of 2000 means 2000 characters whatever their width in bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The kind comes first and the body second. A caller that passes {} for meta hands over null, not
// the default empty object, so those cases also cover an activity without meta.
Json activity(std::string kind, std::string body, Json meta = Json::object(), std::string title = "",
              std::string direction = "out") {
  return {{"kind", kind}, {"body", body}, {"meta", meta}, {"title", title}, {"direction", direction}};
}

TEST(TouchText, CallLineEndsWithTheTrailer) {
  const Json call = {{"outcome", "interested"}, {"duration_sec", 125}, {"ai", {{"score", 82}, {"grade", "B"}}}};
  // The blank body adds no segment after the clock text, and 125 seconds read as 2:05. Of the
  // review only the score 82 reaches the trailer; the grade does not.
  const TouchText text =
      crm_sync::touch_text(activity("call", "  ", {}, "Call with Malika"), call, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(text.channel, "phone");
  EXPECT_EQ(text.outcome, "interested");
  EXPECT_EQ(text.summary,
            "Call with Malika \u00B7 2:05\n"
            R"({"cv":1,"ai":82,"call":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","d":125})");
}

// Each figure is taken from the call when usable there, otherwise from the activity's meta, and an
// outcome found in neither is the kind itself, "call".
TEST(TouchText, CallWithoutItsCallTakesTheActivitysOwnFigures) {
  struct Case {
    const char* name;
    Json meta;
    Json call;
    Json key;
    const char* outcome;
    const char* summary;
  };
  // In the third case the blank outcome and the fractional 2.5 are both passed over, so meta's
  // "callback" and 3600 stand. In the fourth the call's own 61 seconds are used, and a review with
  // only a grade leaves "ai" null.
  const Case cases[] = {
      {"no call named",
       {{"duration_sec", 59}},
       nullptr,
       nullptr,
       "call",
       "T \u00B7 0:59 \u00B7 Rang back\n"
       R"({"cv":1,"ai":null,"call":null,"d":59})"},
      {"meta outcome trimmed",
       {{"outcome", " busy "}},
       nullptr,
       nullptr,
       "busy",
       "T \u00B7 0:00 \u00B7 Rang back\n"
       R"({"cv":1,"ai":null,"call":null,"d":0})"},
      {"blank call outcome, fractional duration",
       {{"outcome", "callback"}, {"duration_sec", 3600}},
       {{"outcome", "  "}, {"duration_sec", 2.5}, {"ai", nullptr}},
       "k1",
       "callback",
       "T \u00B7 60:00 \u00B7 Rang back\n"
       R"({"cv":1,"ai":null,"call":"k1","d":3600})"},
      {"review without a score",
       {},
       {{"duration_sec", 61}, {"ai", {{"grade", "A"}}}},
       "k2",
       "call",
       "T \u00B7 1:01 \u00B7 Rang back\n"
       R"({"cv":1,"ai":null,"call":"k2","d":61})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TouchText text = crm_sync::touch_text(activity("call", " Rang back ", c.meta, "T"), c.call, c.key);
    EXPECT_EQ(text.outcome, c.outcome);
    EXPECT_EQ(text.summary, c.summary);
  }
}

TEST(TouchText, ChannelsAndOutcomesByKind) {
  struct Case {
    const char* kind;
    const char* direction;
    const char* channel;
    const char* outcome;
    const char* summary;
  };
  // Only "app" looks at the direction and puts a prefix before the body. The title passed below
  // must not show in these summaries, unlike in a call's.
  const Case cases[] = {
      {"visit", "out", "in_person", "visit", "Came with her son"},
      {"note", "out", "other", "note", "Came with her son"},
      {"app", "in", "other", "app_reply", "Corvantis app: Came with her son"},
      {"app", "out", "other", "app_message", "Corvantis app: Came with her son"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.direction);
    const TouchText text =
        crm_sync::touch_text(activity(c.kind, "\n Came with her son \t", {}, "title", c.direction), nullptr, nullptr);
    EXPECT_EQ(text.channel, c.channel);
    EXPECT_EQ(text.outcome, c.outcome);
    EXPECT_EQ(text.summary, c.summary);
  }
  // A body of blanks trims to an empty summary, with no title put in its place.
  EXPECT_EQ(crm_sync::touch_text(activity("note", "   "), nullptr, nullptr).summary, "");
}

TEST(TouchText, CutsCountCharactersNotBytes) {
  // Two-byte Cyrillic and four-byte emoji: a byte count would cut them in half.
  // Compared with EXPECT_TRUE so that a failure does not print kilobytes.
  const std::string body = repeat("ж", 2400) + repeat("😀", 100);
  EXPECT_TRUE(crm_sync::touch_text(activity("note", body), nullptr, nullptr).summary == repeat("ж", 2000));
  // The prefix counts towards the limit: its 15 characters and 1985 emoji make 2000.
  EXPECT_TRUE(crm_sync::touch_text(activity("app", repeat("😀", 2100), {}, "", "in"), nullptr, nullptr).summary ==
              "Corvantis app: " + repeat("😀", 1985));

  const TouchText call = crm_sync::touch_text(activity("call", repeat("ё", 1900), {{"outcome", repeat("ў", 70)}}, "Ъ"),
                                              Json{{"duration_sec", 5}}, "key");
  // "Ъ · 0:05 · " is 11 characters; the call line is cut to 1800 and the trailer is never cut.
  EXPECT_TRUE(call.summary ==
              "Ъ \u00B7 0:05 \u00B7 " + repeat("ё", 1789) + "\n" + R"({"cv":1,"ai":null,"call":"key","d":5})");
  // The call names no outcome, so meta's 70 characters are used and cut to 64, which is 128 bytes
  // here.
  EXPECT_EQ(call.outcome, repeat("ў", 64));
}

TEST(TouchText, ClockText) {
  // Minutes are neither padded nor carried into hours, so 3600 gives 60:00; seconds always take
  // two digits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {125, "2:05"}, {59, "0:59"}, {3600, "60:00"}, {0, "0:00"}, {600, "10:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(crm_sync::clock_text(seconds), text) << seconds;
}

TEST(TouchText, AgeOfAnInstant) {
  // The fixed clock outlives this test unless it is released, so the reset at the end must be
  // reached: EXPECT carries on after a failure, where ASSERT would return early.
  db::fix_clock(*db::parse_instant("2026-05-01T10:00:00Z"));
  // Age is now minus the instant, negative for the future. 15:00:30.9+05:00 is 10:00:30.9 UTC,
  // which gives -30 with the fraction dropped. Text that is no time gets the largest age, so it
  // compares as older than any limit.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2026-05-01T09:59:00Z", 60},         {"2026-05-01 09:59:00Z", 60}, {"2026-05-01t10:10:00Z", -600},
      {"2026-05-01T15:00:30.9+05:00", -30}, {"not a time", INT64_MAX},    {"", INT64_MAX}};
  for (const auto& [text, age] : cases) EXPECT_EQ(crm_sync::age_seconds(text), age) << text;
  db::fix_clock(std::nullopt);
}

}  // namespace
