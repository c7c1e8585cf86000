// What the lead handlers share among themselves: the record SELECTs of a lead's
// history, phone keys, lead creation and the owner routine. Internal to src/core.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.hpp"
#include "db/app.hpp"
#include "db/connection.hpp"
#include "db/hold_watch.hpp"

namespace core {

// One timeline entry with the acting user's and the lead's names; an entry
// whose lead is gone is never found by it.
inline constexpr std::string_view ACTIVITY_SELECT =
    "SELECT a.*, u.full_name AS user_name, l.full_name AS lead_name FROM activities a "
    "JOIN leads l ON l.id = a.lead_id LEFT JOIN users u ON u.id = a.user_id";

// The phone key of a stored phone, computed inside SQL: the phone without plus
// signs, blanks, hyphens and brackets, and of that the last 9 characters.
inline constexpr std::string_view PHONE_KEY_SQL =
    "substr(replace(replace(replace(replace(replace(l.phone, '+', ''), ' ', ''), '-', ''), '(', ''), ')', ''), -9)";

// How long a long write (an import's rows, a bulk change of leads) holds the
// database lock at a time when nobody holds it for the whole operation: a
// window's call that arrives meanwhile waits at most this long, the piece of
// work that overruns it and the slice's commit (up to 10-20 ms on a busy disk),
// so the whole hold stays near 30 ms.
inline constexpr auto kWriteSlice = std::chrono::milliseconds(15);
// How long such a slice goes on while no window waits for the lock: a slice
// writes again the pages it shares with the next (the indexes' upper pages,
// the timeline's and the events' last ones), so fewer, longer slices write
// far less log. Bounded all the same, so that the log between two copies
// stays short and the hold, with the piece that overruns it and the commit,
// stays under 50 ms.
inline constexpr auto kUnwatchedSlice = std::chrono::milliseconds(30);
// The two lengths of such slices on one workspace. Kept in the App so that a
// test can give slices that are over at once but may run on for an hour:
// then only a window waiting for the lock ends one, however busy the machine.
struct WriteSliceLengths {
  std::chrono::steady_clock::duration usual = kWriteSlice;
  std::chrono::steady_clock::duration unwatched = kUnwatchedSlice;
  // An import's usual length, shorter than the bulk changes': its rows are
  // readied before the lock, so its piece (a batch of inserts) is short, and a
  // window that asks for the lock gets it after a few batches. Where a slice
  // ran 15 ms first, a computer whose cores were all busy paused the holder
  // within them too; giving the lock after every batch instead made each
  // break cost a search-index write and a commit (the import 1.7 times as
  // long beside a window that always waits).
  std::chrono::steady_clock::duration import_usual = std::chrono::milliseconds(8);
};

// The clock of one such slice, started when its hold began: the usual length,
// run on to the unwatched one while no window waits for the lock.
class WriteSliceTime {
 public:
  // `usual` names the usual length of this kind of slice among the lengths.
  using Usual = std::chrono::steady_clock::duration WriteSliceLengths::*;
  WriteSliceTime(db::App& app, std::chrono::steady_clock::time_point started, Usual usual = &WriteSliceLengths::usual)
      : WriteSliceTime(app, started, app.parts.get<WriteSliceLengths>(), usual) {}

  // Whether another piece of work fits after the one just done.
  bool room_for_another() {
    return m_time.room_for_another([this] { return m_app.db.others_waiting(); });
  }

 private:
  WriteSliceTime(const db::App& app, std::chrono::steady_clock::time_point started, const WriteSliceLengths& lengths,
                 Usual usual)
      : m_app(app), m_time(started + lengths.*usual, started + lengths.unwatched) {}

  const db::App& m_app;
  db::HoldTime m_time;
};

// Such a write touches the leads' two dozen indexes and the search index at
// scattered places. The connection's usual page cache holds too few of those
// pages, so an import read most of them again from the file, slice after
// slice (two fifths of its time on 100,000 leads). It gets this much while it
// runs.
inline constexpr int kLongWritePageCacheKiB = 32768;
// The usual page cache again, whatever the long write's outcome: the pages
// beyond it are given back rather than kept for the rest of the program's
// life. Takes the database lock.
void restore_page_cache(db::App& app);

// Keys shorter than this identify nobody and never make a duplicate.
inline constexpr std::size_t kMinPhoneKey = 7;

// The ASCII digits of `text`, in order: the phone part of a search and a phone.
std::string ascii_digits(std::string_view text);
// The stored form of a phone: 9 digits become "+998" and the digits, 12 digits
// beginning 998 become "+" and the digits, anything else is the text trimmed.
std::string normalize_phone(std::string_view text);
// The ASCII digits of a phone, only the last 9 when there are 10 or more.
std::string phone_key(std::string_view text);

// The catalog rows a creation reads, remembered for one operation or one
// import: a sheet of thousands of rows asks for the same few stages, sources
// and courses. Nothing can change them while the lock is held; an import,
// which lets the lock go between its slices, reads them all again at the
// start of each (read_again). Errors: those of stage_id_by_key and
// course_price, or a failed read.
class CatalogLookups {
 public:
  struct Stage {
    std::int64_t id = 0;
    std::string name;
    std::string kind;
    bool operator==(const Stage&) const = default;
  };
  struct Source {
    std::string name;  // empty, as the key, when the source is gone
    std::string key;
    bool operator==(const Source&) const = default;
  };

  explicit CatalogLookups(db::Connection& conn) : m_conn(&conn) {}
  // Lookups that read nothing until given a connection (read_on).
  CatalogLookups() : m_conn(nullptr) {}
  db::Result<Stage> stage(const std::string& key);
  db::Result<std::int64_t> price(std::int64_t course_id);
  db::Result<Source> source(std::int64_t id);
  // The course's name, the empty text when the course is gone.
  db::Result<std::string> course_name(std::int64_t id);

  // Reads on `conn` from now on; with none (work before the lock), answers
  // only what it remembers: a lookup of anything else gives an empty answer
  // and marks the lookups as missed, and whatever used that answer must be
  // done again with the lock held.
  void read_on(db::Connection* conn) { m_conn = conn; }
  bool missed() const { return m_missed; }
  void clear_missed() { m_missed = false; }
  // Reads again every answer remembered, on the connection it reads on (the
  // lock held): whether any changed since. One that is now refused is
  // forgotten, so that the next lookup of it gives the refusal.
  bool read_again();

 private:
  template <class Key, class Value, class Read>
  db::Result<Value> remembered(std::unordered_map<Key, Value>& answers, const Key& key, const Read& read);
  db::Result<Stage> read_stage(const std::string& key);
  db::Result<Source> read_source(std::int64_t id);
  db::Result<std::string> read_course_name(std::int64_t id);

  db::Connection* m_conn;
  bool m_missed = false;
  std::unordered_map<std::string, Stage> m_stages;
  std::unordered_map<std::int64_t, std::int64_t> m_prices;
  std::unordered_map<std::int64_t, Source> m_sources;
  std::unordered_map<std::int64_t, std::string> m_courses;
};

// What a lead's own fields settle, read before any lock is taken: the row
// without its stage, value and instants, and what the catalog must still
// answer. A `created_at` that is no instant is refused only once the stage
// and the course are known to exist, as when the lead is created alone.
struct LeadDraft {
  db::Json row;
  std::string name;
  std::string stage_key;
  std::optional<std::int64_t> value;
  db::Result<std::string> created_at = std::string();
  std::optional<std::int64_t> owner_id;
  std::optional<std::int64_t> source_id;
  std::optional<std::int64_t> course_id;
};

// A lead ready to be inserted: its row, and what its "created" entry and
// announcement say.
struct NewLead {
  db::Json row;
  std::string name;
  std::string created_at;
  std::optional<std::int64_t> owner_id;
  std::optional<std::int64_t> source_id;
  std::optional<std::int64_t> course_id;
};

// Reads no database. Errors: "invalid: A lead needs a name.".
db::Result<LeadDraft> draft_lead(const db::Json& fields);
// Completes the row from the catalog. Errors: "invalid: There is no stage
// `{key}`.", a missing course's price, then the refusal of `created_at`.
db::Result<NewLead> settle_lead(CatalogLookups& catalog, LeadDraft draft);
// The "created" timeline entry of lead `id`, as a row for insert_rows.
db::Result<db::Json> creation_entry(CatalogLookups& catalog, std::int64_t id, const NewLead& lead,
                                    std::optional<std::int64_t> creator);

enum class Announce { no, yes };
// Inserts one lead built from the accepted keys of `fields` (defaults for the
// rest) and its "created" timeline entry; with Announce::yes also re-scores it,
// writes the "New lead" event and hands it to the automations. Gives the new id.
// Errors: "invalid: A lead needs a name.", "invalid: There is no stage `{key}`.",
// "invalid: `created_at` must be an instant such as 2026-12-08T11:53:00Z." or a
// statement's error text; no transaction, so a late failure leaves the lead.
db::Result<std::int64_t> create_lead(db::Connection& conn, const db::Json& fields, std::optional<std::int64_t> creator,
                                     Announce announce);
// Scores the lead again; a failure is only written to the error output.
void rescore_lead(db::Connection& conn, std::int64_t lead_id);

// move_lead_stage with the automations' part of its event handed to
// `automations` (lead_events' handler, kept for one hold of many moves).
db::Result<bool> move_lead_stage(db::Connection& conn, std::int64_t lead_id, std::string_view stage_key,
                                 std::optional<std::string> lost_reason, std::optional<std::int64_t> actor,
                                 const LeadEventHandler& automations);

// Gives the lead a new owner (or none) with an "owner" activity by `actor` and one
// "lead.updated" event (notifying the new owner unless that is the actor).
// Gives whether the owner changed; the same owner again writes nothing and checks
// nothing. Errors: "not_found: That record no longer exists.",
// "invalid: That person is not on the team." or a statement's error text.
db::Result<bool> set_lead_owner(db::Connection& conn, std::int64_t lead_id, std::optional<std::int64_t> owner,
                                std::optional<std::int64_t> actor);
// "invalid: That person is not on the team.": the refusal of an owner who is
// not an active user.
db::AppError not_on_team();
// The `lost_reason` of a stage move, at most 2,000 characters: "invalid:
// `lost_reason` is longer than 2000 characters." for a longer one.
db::Result<std::optional<std::string>> lost_reason_arg(const db::Json& args);

// For each listed key whose value is a text of white space only, sets the value
// to null; other values are left as they are.
void blank_fields_to_null(db::Json& object, std::initializer_list<std::string_view> keys);

// The course's price as a whole number; 0 when there is no such course.
db::Result<std::int64_t> course_price(db::Connection& conn, std::int64_t course_id);

}  // namespace core
