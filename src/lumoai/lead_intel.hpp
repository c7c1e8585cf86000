// What the assistant knows about one lead: its score, brief, best time to call,
// the live-call advice and the local message drafts, with the small text
// pieces they share. Internal to lumoai; tests include it to reach the pieces.
//
// The pieces live in `lumoai::intel`; the assistant's shared text helpers
// (one_line, lowercase_first, json_int, json_str, ANSWERED_OUTCOMES) come from
// lumoai/texts.hpp.
//
// Every function that takes a Connection expects the caller to hold the
// database lock (or to run during start-up). Instants are the engine's
// 20-character UTC texts; "now" is db::now_seconds(), which tests may fix.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "lumoai/texts.hpp"

namespace lumoai::intel {

// ---- Text pieces -------------------------------------------------------------

// The pattern with each "{}" replaced by the next value, unchanged; slots
// beyond the values stay as they are.
std::string fill_slots(std::string_view pattern, std::initializer_list<std::string_view> values);
// Whether the member is JSON true.
bool json_true(const db::Json& value, std::string_view key);
// The number of characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view text);
// Whole 24-hour periods from the instant to now; 0 for a later or unreadable instant.
std::int64_t days_since(std::string_view instant);
// "today", "yesterday" or "{n} days ago"; "today" for an unreadable instant.
std::string relative_day_text(std::string_view instant);
// "e-mail", "the Corvantis app", "SMS", else "a call".
std::string channel_phrase(std::string_view channel);
// "Russian", "English", or Uzbek in Latin script for "uz".
std::string language_name(std::string_view code);

// ---- Scoring -----------------------------------------------------------------

struct ScoreReason {
  std::string text;
  std::int64_t points = 0;
};

struct LeadScore {
  std::vector<ScoreReason> reasons;  // in the order the rules were tried
  std::string temperature;           // "hot", "warm" or "cold"
  std::int64_t score = 0;
  std::int64_t days_since_contact = 0;
  std::int64_t unanswered_streak = 0;
};

// The latest of the lead's newest message, its newest answered call's start and
// its stored `last_contact_at`; none when it has none of them.
db::Result<std::optional<std::string>> last_contact(db::Connection& conn, const db::Json& lead);
// The statement that finds the first two for the lead whose id `lead_id` names:
// a placeholder, or a column of the statement it stands in as a subquery, so
// that a read of many leads finds each one's in the same pass.
std::string newest_contact_sql(std::string_view lead_id);
// The later of what that statement found and the stored `last_contact_at`, as
// last_contact gives it.
std::optional<std::string> later_contact(std::optional<std::string> found, std::optional<std::string> stored);
// Scores a Lead record (as core::load_lead gives it); reads calls and messages,
// writes nothing. Errors: the text of the first statement that fails.
db::Result<LeadScore> score_lead(db::Connection& conn, const db::Json& lead);
// Scores a lead that has no calls or messages yet (one about to be created)
// from its record alone: the same result score_lead gives it, without a read.
LeadScore score_unreached_lead(const db::Json& lead);
// The reasons by the size of their points, smallest first; equal sizes keep
// the scoring order.
std::vector<ScoreReason> reasons_by_impact(std::vector<ScoreReason> reasons);

// ---- Best time and live advice ----------------------------------------------

struct BestHour {
  std::int64_t hour = 0;      // first hour (centre clock) of the best two-hour window
  std::int64_t rate = 0;      // answered percent in that window
  std::int64_t calls = 0;     // calls in that window
  std::int64_t day_rate = 0;  // answered percent across the day
};
// The best two-hour window of one lead's calls, or of the desk's calls of the
// last 90 days when `lead_id` is none; none when nothing was answered.
db::Result<std::optional<BestHour>> answer_rate_by_hour(db::Connection& conn, std::optional<std::int64_t> lead_id);
// The desk's window as answer_rate_by_hour gives it without a lead, kept for
// up to ten minutes per workspace file while no call is added.
db::Result<std::optional<BestHour>> desk_best_window(db::Connection& conn);
// "Weekdays 18:00–20:00" and the like, from the lead's answered calls or the desk's.
db::Result<std::string> best_time_to_call(db::Connection& conn, std::int64_t lead_id);
// The written channel a lead may be sent a message on: "app", "sms", "email" or none.
std::optional<std::string> lead_written_channel(const db::Json& lead);

// ---- Drafts ------------------------------------------------------------------

struct DraftVariables {
  std::string contact_first_name;
  std::string learner_name;
  std::string learner_possessive;
  std::string for_learner;
  std::string course;
  std::string monthly_fee;
  std::string centre;
  std::string branch;
  std::string sender_first_name;
  std::string last_message_lower;
};

struct DraftPhrases {
  std::string subject;
  std::vector<std::string> lines;  // the last one closes the body
};

struct LocalDraft {
  std::optional<std::string> subject;
  std::string body;
};

// The values a draft is written with, for a Lead record and the user who sends it.
db::Result<DraftVariables> draft_variables(db::Connection& conn, const db::Json& lead,
                                           std::optional<std::int64_t> sender);
// The phrase bank's subject and lines for the intent, in the variant turn mod 3.
DraftPhrases draft_phrases(const DraftVariables& vars, std::string_view intent, std::int64_t turn);
// A draft laid out for the channel ("app", "sms", "email") and tone. Pure.
LocalDraft compose_local_draft(const DraftVariables& vars, std::string_view channel, std::string_view intent,
                               std::string_view tone, std::int64_t turn);
// An SMS text cut after its last sentence within 300 characters, or none when
// that leaves fewer than 120.
std::optional<std::string> shorten_sms(std::string_view text);
// The stored wording turn: a whole number as stored, 0 for anything else.
std::int64_t stored_draft_turn(db::Connection& conn);
// The turn stored after `turn`: ((turn mod 3000) + 1) mod 3000 of a
// non-negative turn, so that any stored integer moves on without overflow.
std::int64_t next_draft_turn(std::int64_t turn);

}  // namespace lumoai::intel
