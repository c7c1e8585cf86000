// The figures behind the windows' badges, which every open window asks for
// every two seconds. A write anywhere in the workspace empties the page cache
// of the reader that answers, so a badge counted from the rows read all its
// pages again after every write: the leadership's open tasks due by the end
// of the day (tens of thousands of index entries on a large centre) and an
// agent's unseen messages (each looked up on its lead for its owner). Kept
// per person by triggers, a badge reads a few rows instead.
#include "db/kept_sets.hpp"
#include "db/text.hpp"

namespace db {
namespace {

// Each person's open tasks by the day of their due instant as written: its
// first ten characters (the date in UTC). The badge's bound, the end of the
// centre's day, is an instant of that form, so every task of an earlier date
// is due before it and none of a later one; only the tasks of the bound's own
// date are counted from the rows. A due time that is not text (never written
// by the desk) is left out: the badge's bound, a text, is below it.
constexpr std::string_view kOpenTaskDaysTable = R"sql(CREATE TABLE open_task_days (
    assignee_id INTEGER NOT NULL,
    due_day NOT NULL,
    open_n INTEGER NOT NULL,
    PRIMARY KEY (assignee_id, due_day)
  ) WITHOUT ROWID)sql";
// A task that opens, closes, moves or goes adds one to its day or takes one
// away: what it costs does not grow with the tasks its person has that day
// (counting the day again on every change made 5,000 tasks written for one
// person and day take 1.8 s instead of 70 ms). After a large workspace opens,
// the figure is filled a slice of tasks at a time while windows write: a
// slice counts each day of its rows again from the rows, which holds every
// change made before it, and the triggers keep that count exact from then on.
// `@TAKE(OLD)@` stands for the statement that takes the task before the
// change from its day, and `@ADD(NEW)@` for the one that adds it after.
constexpr std::string_view kOpenTaskDaysTriggers[] = {
    R"sql(CREATE TRIGGER open_task_days_insert AFTER INSERT ON tasks WHEN NEW.done_at IS NULL
  BEGIN
    @ADD(NEW)@
  END)sql",
    R"sql(CREATE TRIGGER open_task_days_delete AFTER DELETE ON tasks WHEN OLD.done_at IS NULL
  BEGIN
    @TAKE(OLD)@
  END)sql",
    R"sql(CREATE TRIGGER open_task_days_update AFTER UPDATE OF assignee_id, due_at, done_at ON tasks
    WHEN (OLD.done_at IS NULL OR NEW.done_at IS NULL) AND ((OLD.done_at IS NULL) IS NOT (NEW.done_at IS NULL)
      OR OLD.assignee_id IS NOT NEW.assignee_id OR substr(OLD.due_at, 1, 10) IS NOT substr(NEW.due_at, 1, 10))
  BEGIN
    @TAKE(OLD)@
    @ADD(NEW)@
  END)sql",
};
// A day's open tasks of one person lie in the index between its ten
// characters and the same text with its last character's next one; the
// condition on the first ten characters keeps the count exact for a shorter
// due text, whose range holds longer ones. `@WHO@` and `@DAY@` name the
// person and the day, for the rows `@ROWS@` give.
constexpr std::string_view kCountDay = R"sql(
    INSERT OR REPLACE INTO open_task_days (assignee_id, due_day, open_n)
      SELECT @WHO@, @DAY@, (SELECT COUNT(*) FROM tasks
          WHERE assignee_id = @WHO@ AND done_at IS NULL AND due_at >= @DAY@
            AND due_at < CASE WHEN unicode(substr(@DAY@, -1)) BETWEEN 0 AND 1114110
                THEN substr(@DAY@, 1, length(@DAY@) - 1) || char(unicode(substr(@DAY@, -1)) + 1) ELSE x'' END
            AND substr(due_at, 1, 10) = @DAY@)
      @ROWS@;)sql";

std::string count_day(std::string_view who, std::string_view day, std::string_view rows) {
  std::string sql = replaced(std::string(kCountDay), "@WHO@", who);
  sql = replaced(std::move(sql), "@DAY@", day);
  return replaced(std::move(sql), "@ROWS@", rows);
}

// The task `@ROW@` ("OLD" or "NEW") added to its day or taken from it, when
// it is open and due at a text.
constexpr std::string_view kAddToDay = R"sql(
    INSERT INTO open_task_days (assignee_id, due_day, open_n)
      SELECT @ROW@.assignee_id, substr(@ROW@.due_at, 1, 10), 1
      WHERE @ROW@.done_at IS NULL AND typeof(@ROW@.due_at) = 'text'
      ON CONFLICT DO UPDATE SET open_n = open_n + 1;)sql";
constexpr std::string_view kTakeFromDay = R"sql(
    UPDATE open_task_days SET open_n = open_n - 1
      WHERE @ROW@.done_at IS NULL AND typeof(@ROW@.due_at) = 'text'
        AND assignee_id = @ROW@.assignee_id AND due_day = substr(@ROW@.due_at, 1, 10);)sql";

std::string of_row(std::string_view statement, std::string_view row) {
  return replaced(std::string(statement), "@ROW@", row);
}

constexpr std::string_view kCountOpenTaskDays = R"sql(
    DELETE FROM open_task_days;
    INSERT INTO open_task_days (assignee_id, due_day, open_n)
      SELECT assignee_id, substr(due_at, 1, 10), COUNT(*) FROM tasks
      WHERE done_at IS NULL AND typeof(due_at) = 'text' GROUP BY 1, 2;)sql";

// A slice counts again every day that an open task of its rows is due on.
FigureFill open_task_days_slices() {
  constexpr std::string_view kDaysOfSlice = R"sql(FROM (SELECT DISTINCT assignee_id, substr(due_at, 1, 10) AS due_day
        FROM tasks NOT INDEXED WHERE rowid > ?1 AND rowid <= ?2 AND done_at IS NULL AND typeof(due_at) = 'text') d)sql";
  return {"open_task_days_:tasks", "tasks", {count_day("d.assignee_id", "d.due_day", kDaysOfSlice)}};
}

KeptSet open_task_days() {
  std::vector<std::string> triggers;
  for (std::string_view trigger : kOpenTaskDaysTriggers) {
    std::string text = replaced(std::string(trigger), "@TAKE(OLD)@", of_row(kTakeFromDay, "OLD"));
    triggers.push_back(replaced(std::move(text), "@ADD(NEW)@", of_row(kAddToDay, "NEW")));
  }
  return {"open_task_days_",   {std::string(kOpenTaskDaysTable)}, std::nullopt,
          std::move(triggers), std::string(kCountOpenTaskDays),   {open_task_days_slices()}};
}

// Each owner's unseen incoming messages: those of the leads the owner has.
// A message moves its lead's owner's figure when it arrives, is seen, is
// moved or goes; a lead takes its unseen messages from one owner to another
// when it is given to someone else, made, removed or given another id.
constexpr std::string_view kOwnerUnseenTable = R"sql(CREATE TABLE owner_unseen_messages (
    owner_id INTEGER PRIMARY KEY,
    unseen_n INTEGER NOT NULL
  ) WITHOUT ROWID)sql";
// `@UNSEEN_OF@` stands for the condition of a lead's unseen incoming messages.
constexpr std::string_view kOwnerUnseenTriggers[] = {
    R"sql(CREATE TRIGGER owner_unseen_messages_insert AFTER INSERT ON messages
    WHEN NEW.direction = 'in' AND NEW.seen = 0
  BEGIN
    INSERT INTO owner_unseen_messages (owner_id, unseen_n)
      SELECT owner_id, 1 FROM leads WHERE id = NEW.lead_id AND owner_id IS NOT NULL
      ON CONFLICT DO UPDATE SET unseen_n = unseen_n + 1;
  END)sql",
    R"sql(CREATE TRIGGER owner_unseen_messages_delete AFTER DELETE ON messages
    WHEN OLD.direction = 'in' AND OLD.seen = 0
  BEGIN
    UPDATE owner_unseen_messages SET unseen_n = unseen_n - 1
      WHERE owner_id = (SELECT owner_id FROM leads WHERE id = OLD.lead_id);
  END)sql",
    R"sql(CREATE TRIGGER owner_unseen_messages_update AFTER UPDATE OF lead_id, direction, seen ON messages
    WHEN OLD.lead_id IS NOT NEW.lead_id
      OR (OLD.direction = 'in' AND OLD.seen = 0) IS NOT (NEW.direction = 'in' AND NEW.seen = 0)
  BEGIN
    UPDATE owner_unseen_messages SET unseen_n = unseen_n - 1
      WHERE OLD.direction = 'in' AND OLD.seen = 0 AND owner_id = (SELECT owner_id FROM leads WHERE id = OLD.lead_id);
    INSERT INTO owner_unseen_messages (owner_id, unseen_n)
      SELECT owner_id, 1 FROM leads
      WHERE NEW.direction = 'in' AND NEW.seen = 0 AND id = NEW.lead_id AND owner_id IS NOT NULL
      ON CONFLICT DO UPDATE SET unseen_n = unseen_n + 1;
  END)sql",
    R"sql(CREATE TRIGGER owner_unseen_messages_lead_insert AFTER INSERT ON leads
    WHEN NEW.owner_id IS NOT NULL AND EXISTS (SELECT 1 FROM messages WHERE @UNSEEN_OF@ NEW.id)
  BEGIN
    INSERT INTO owner_unseen_messages (owner_id, unseen_n)
      SELECT NEW.owner_id, COUNT(*) FROM messages WHERE @UNSEEN_OF@ NEW.id HAVING COUNT(*) > 0
      ON CONFLICT DO UPDATE SET unseen_n = unseen_n + excluded.unseen_n;
  END)sql",
    R"sql(CREATE TRIGGER owner_unseen_messages_lead_delete AFTER DELETE ON leads
    WHEN OLD.owner_id IS NOT NULL AND EXISTS (SELECT 1 FROM messages WHERE @UNSEEN_OF@ OLD.id)
  BEGIN
    UPDATE owner_unseen_messages SET unseen_n = unseen_n - (SELECT COUNT(*) FROM messages WHERE @UNSEEN_OF@ OLD.id)
      WHERE owner_id = OLD.owner_id;
  END)sql",
    R"sql(CREATE TRIGGER owner_unseen_messages_lead_update AFTER UPDATE OF id, owner_id ON leads
    WHEN (OLD.id IS NOT NEW.id OR OLD.owner_id IS NOT NEW.owner_id)
      AND (EXISTS (SELECT 1 FROM messages WHERE @UNSEEN_OF@ OLD.id)
        OR EXISTS (SELECT 1 FROM messages WHERE @UNSEEN_OF@ NEW.id))
  BEGIN
    UPDATE owner_unseen_messages SET unseen_n = unseen_n - (SELECT COUNT(*) FROM messages WHERE @UNSEEN_OF@ OLD.id)
      WHERE owner_id = OLD.owner_id;
    INSERT INTO owner_unseen_messages (owner_id, unseen_n)
      SELECT NEW.owner_id, COUNT(*) FROM messages WHERE NEW.owner_id IS NOT NULL AND @UNSEEN_OF@ NEW.id
      HAVING COUNT(*) > 0
      ON CONFLICT DO UPDATE SET unseen_n = unseen_n + excluded.unseen_n;
  END)sql",
};
constexpr std::string_view kUnseenOf = "direction = 'in' AND seen = 0 AND lead_id =";
constexpr std::string_view kCountOwnerUnseen = R"sql(
    DELETE FROM owner_unseen_messages;
    INSERT INTO owner_unseen_messages (owner_id, unseen_n)
      SELECT l.owner_id, COUNT(*) FROM messages m JOIN leads l ON l.id = m.lead_id
      WHERE m.direction = 'in' AND m.seen = 0 AND l.owner_id IS NOT NULL GROUP BY l.owner_id;)sql";

KeptSet owner_unseen_messages() {
  std::vector<std::string> triggers;
  for (std::string_view trigger : kOwnerUnseenTriggers)
    triggers.push_back(replaced(std::string(trigger), "@UNSEEN_OF@", kUnseenOf));
  return {"owner_unseen_messages_",
          {std::string(kOwnerUnseenTable)},
          std::nullopt,
          std::move(triggers),
          std::string(kCountOwnerUnseen)};
}

}  // namespace

std::vector<KeptSet> badge_figure_sets() { return {open_task_days(), owner_unseen_messages()}; }

}  // namespace db
