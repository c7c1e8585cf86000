// The small text, value and figure helpers every part of the assistant shares.
// Internal to lumoai. All pure unless they take a connection, whose caller
// holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"

namespace lumoai {

// Who asks the assistant: leadership (role admin) sees the whole desk, an
// agent their own leads, calls, messages and follow-ups.
struct AskerScope {
  std::int64_t id = 0;
  bool leadership = false;
};

// The call outcomes in which somebody answered, ready to splice into SQL.
inline constexpr std::string_view ANSWERED_OUTCOMES =
    "('interested','trial_booked','enrolled','callback','not_interested')";
// The outcomes of a call that went well, in the same form.
inline constexpr std::string_view WENT_WELL_OUTCOMES = "('interested','trial_booked','enrolled')";

// The counts of a kind of stage's leads, asked as the stage ids of that kind so
// that SQLite counts them from an index that starts with the stage. Joined to
// the stages instead, an agent's counts walked every lead they own by the
// owner's index and read each one's row: 14 ms each on 100,000 leads, where
// these take a few hundredths. An owner's condition may follow; the decided
// ones bind ?1, the instant they count from.
inline constexpr std::string_view OPEN_LEAD_COUNT =
    "SELECT COUNT(*) FROM leads l WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = 'open')";
inline constexpr std::string_view HOT_LEAD_COUNT =
    "SELECT COUNT(*) FROM leads l WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = 'open') AND l.temperature "
    "= 'hot'";
inline constexpr std::string_view WON_SINCE_COUNT =
    "SELECT COUNT(*) FROM leads l WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = 'won') AND "
    "l.stage_changed_at >= ?1";
inline constexpr std::string_view LOST_SINCE_COUNT =
    "SELECT COUNT(*) FROM leads l WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = 'lost') AND "
    "l.stage_changed_at >= ?1";

// `column IN list` for a list written as ANSWERED_OUTCOMES is (each value a
// quoted word without a comma), as SQL that keeps the same rows in a WHERE
// clause: "(column IS NOT NULL AND (column = 'a' OR column = 'b'))"; as a
// value it is 0 where IN gives null, for a null column. SQLite keeps a list of more than two values in a
// temporary table that it builds afresh every time the statement runs, and
// opening a lead runs half a dozen such statements; compared one by one, the
// few values cost less than the table. The null test lets the planner still
// take an index kept only for calls with an outcome.
std::string any_of(std::string_view column, std::string_view list);

// The scope fragments, empty for leadership: own leads; own and unassigned
// leads; own follow-ups; own calls and sent messages.
std::string owner_filter(const AskerScope& asker);
std::string owner_scope_filter(const AskerScope& asker);
std::string assignee_filter(const AskerScope& asker);
std::string user_filter(const AskerScope& asker);
// The first two with the owner checked on each lead found by the read's other
// conditions, never searched by: for counts that a time narrows far better
// (the leads that came in since a day). Sure of the owner's index, SQLite
// otherwise read the row of every lead an agent owns (and, in their share, of
// every lead nobody owns) to find the few of the period.
std::string owner_check(const AskerScope& asker);
std::string owner_scope_check(const AskerScope& asker);

// The text on one line (runs of Unicode white space become one blank, none at
// the ends), at most `n` characters: a longer one keeps n - 1 characters,
// loses trailing blanks and ends in "…".
std::string one_line(std::string_view text, std::size_t n);
// A one-line plain preview of a Markdown answer, at most 120 characters:
// without bold, heading, quote and code marks, links replaced by their labels.
std::string markdown_preview(std::string_view text);
// The text without any occurrence of one ASCII character.
std::string strip_char(std::string_view text, char removed);
// The first character in lower case (possibly more than one character).
std::string lowercase_first(std::string_view text);
// A member as a signed 64-bit number: whole numbers as they are (saturated),
// fractions rounded half away from zero, anything else 0.
std::int64_t json_int(const db::Json& value, std::string_view key);
// A member's text, or the empty text.
std::string json_str(const db::Json& value, std::string_view key);

// The period of a report in days: the whole-number argument `days` held to
// 1..365; absent, a fraction or not a number gives 30.
std::int64_t report_days(const db::Json& args);

// The centre's name as texts should say it: a non-blank `name`, `centre_name`
// or `centre.name` of the stored settings `centre`, `centre_link`,
// `workspace`; else the setting `centre_name`; else "the centre".
std::string centre_name_for_texts(db::Connection& conn);

// "45 min", "1 h", "1 h 5 min", "1 day", "3 days".
std::string format_minutes(std::int64_t minutes);
// "1 lead", "0 leads", "-1 leads".
std::string count_noun(std::int64_t n, std::string_view singular, std::string_view plural);
// The new leads nobody has called or written to (outbound messages without a
// user do not count), `filter` appended to the WHERE clause, created at or
// before `created_by` (an instant; every one by default), oldest first, at most
// `limit` of them: only the leads shown are read.
inline constexpr std::string_view kAnyTime = "9999";
db::Result<db::Json> list_waiting_new_leads(db::Connection& conn, std::string_view filter, std::int64_t limit,
                                            std::string_view created_by = kAnyTime);
// How many leads list_waiting_new_leads would give without a limit.
db::Result<std::int64_t> count_waiting_new_leads(db::Connection& conn, std::string_view filter,
                                                 std::string_view created_by = kAnyTime);
// How many leads list_waiting_new_leads would give without a limit, and the
// first of them (null when none), from one walk over the new leads: on a busy
// desk nearly every new lead has been called, and a second walk to find the
// oldest one waiting passed them all again.
struct WaitingNewLeads {
  std::int64_t count = 0;
  db::Json oldest;
};
db::Result<WaitingNewLeads> count_and_oldest_waiting(db::Connection& conn, std::string_view filter,
                                                     std::string_view created_by = kAnyTime);
// The latest creation instant of a lead that has waited longer than `target`
// whole minutes at `now`.
std::string waiting_beyond_target(std::int64_t target, std::int64_t now);

}  // namespace lumoai
