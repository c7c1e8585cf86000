// How many notes each lead holds, kept by triggers: a new note is counted
// against the lead's bound of notes, and counting them among a long history
// cost a note tens of milliseconds under the lock.
#include "db/kept_sets.hpp"

namespace db {
namespace {

constexpr std::string_view kNoteCountsTable = R"sql(CREATE TABLE lead_note_counts (
    lead_id INTEGER PRIMARY KEY,
    notes_n INTEGER NOT NULL
  ) WITHOUT ROWID)sql";

constexpr std::string_view kNoteCountsTriggers[] = {
    R"sql(CREATE TRIGGER lead_note_counts_insert AFTER INSERT ON activities WHEN NEW.kind = 'note' BEGIN
    INSERT INTO lead_note_counts (lead_id, notes_n) VALUES (NEW.lead_id, 1)
      ON CONFLICT DO UPDATE SET notes_n = notes_n + 1;
  END)sql",
    R"sql(CREATE TRIGGER lead_note_counts_delete AFTER DELETE ON activities WHEN OLD.kind = 'note' BEGIN
    UPDATE lead_note_counts SET notes_n = notes_n - 1 WHERE lead_id = OLD.lead_id;
  END)sql",
    R"sql(CREATE TRIGGER lead_note_counts_update AFTER UPDATE OF lead_id, kind ON activities
    WHEN OLD.kind = 'note' OR NEW.kind = 'note' BEGIN
    UPDATE lead_note_counts SET notes_n = notes_n - 1 WHERE OLD.kind = 'note' AND lead_id = OLD.lead_id;
    INSERT INTO lead_note_counts (lead_id, notes_n) SELECT NEW.lead_id, 1 WHERE NEW.kind = 'note'
      ON CONFLICT DO UPDATE SET notes_n = notes_n + 1;
  END)sql",
};

constexpr std::string_view kCountNotes = R"sql(
    DELETE FROM lead_note_counts;
    INSERT INTO lead_note_counts (lead_id, notes_n)
      SELECT lead_id, COUNT(*) FROM activities WHERE kind = 'note' GROUP BY lead_id;)sql";

}  // namespace

KeptSet lead_note_counts_set() {
  std::vector<std::string> triggers;
  for (std::string_view trigger : kNoteCountsTriggers) triggers.emplace_back(trigger);
  return {"lead_note_counts_",
          {std::string(kNoteCountsTable)},
          std::nullopt,
          std::move(triggers),
          std::string(kCountNotes)};
}

}  // namespace db
