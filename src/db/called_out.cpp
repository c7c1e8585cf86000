// Whether the desk has finished an outgoing call to a lead, kept on the lead.
// The call queue and the assistant look for the new leads nobody has called
// yet on every poll; asked of each lead's calls, that walked every lead of the
// new stage (thousands on a busy centre) to return the few never called. With
// the answer on the lead, the partial indexes below hold only the leads never
// called, and the walks read nothing else.
#include "db/connection.hpp"
#include "db/kept_figures.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"

namespace db {
namespace {

constexpr std::string_view kTriggerNames = R"sql(
  SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'lead\_called\_out\_%' ESCAPE '\')sql";
constexpr std::int64_t kTriggers = 5;

// `@LEAD@` stands for the lead whose flag is worked out again from its calls;
// a lead whose flag is already right is not written.
constexpr std::string_view kRecount = R"sql(
    UPDATE leads SET called_out = EXISTS (SELECT 1 FROM calls c
        WHERE c.lead_id = leads.id AND c.direction = 'out' AND c.outcome IS NOT NULL)
      WHERE @LEAD@ AND called_out IS NOT EXISTS (SELECT 1 FROM calls c
        WHERE c.lead_id = leads.id AND c.direction = 'out' AND c.outcome IS NOT NULL);)sql";

// A finished outgoing call sets its lead's flag; a call that stops being one
// (deleted, moved to another lead, its direction or outcome changed) works out
// both leads' flags again. A lead inserted with calls already stored (a row
// replaced whole by the sync) or given another id takes its flag from the
// calls stored under its id.
constexpr std::string_view kSetUp = R"sql(
  DROP TRIGGER IF EXISTS lead_called_out_call_insert;
  DROP TRIGGER IF EXISTS lead_called_out_call_update;
  DROP TRIGGER IF EXISTS lead_called_out_call_delete;
  DROP TRIGGER IF EXISTS lead_called_out_lead_insert;
  DROP TRIGGER IF EXISTS lead_called_out_lead_update;
  @RECOUNT_ALL@
  CREATE TRIGGER lead_called_out_call_insert AFTER INSERT ON calls
    WHEN NEW.direction = 'out' AND NEW.outcome IS NOT NULL
  BEGIN
    UPDATE leads SET called_out = 1 WHERE id = NEW.lead_id AND called_out = 0;
  END;
  CREATE TRIGGER lead_called_out_call_update AFTER UPDATE OF lead_id, direction, outcome ON calls
    WHEN OLD.lead_id IS NOT NEW.lead_id
      OR (OLD.direction = 'out' AND OLD.outcome IS NOT NULL) IS NOT (NEW.direction = 'out' AND NEW.outcome IS NOT NULL)
  BEGIN
    @RECOUNT_CHANGED@
  END;
  CREATE TRIGGER lead_called_out_call_delete AFTER DELETE ON calls
    WHEN OLD.direction = 'out' AND OLD.outcome IS NOT NULL
  BEGIN
    @RECOUNT_OLD@
  END;
  CREATE TRIGGER lead_called_out_lead_insert AFTER INSERT ON leads
    WHEN EXISTS (SELECT 1 FROM calls c WHERE c.lead_id = NEW.id AND c.direction = 'out' AND c.outcome IS NOT NULL)
  BEGIN
    UPDATE leads SET called_out = 1 WHERE id = NEW.id;
  END;
  CREATE TRIGGER lead_called_out_lead_update AFTER UPDATE OF id ON leads WHEN OLD.id IS NOT NEW.id
  BEGIN
    @RECOUNT_NEW@
  END;)sql";

// The walks these serve: the call queue's new leads in id order, the
// assistant's waiting new leads in creation order (and counted), each with
// every column its conditions read, the condition's own included (SQLite
// counts it as read), so that the walks never read a lead's row.
constexpr std::string_view kIndexes = R"sql(
  CREATE INDEX IF NOT EXISTS leads_uncalled_by_id
    ON leads (stage_id, id, do_not_contact, owner_id, created_at, called_out) WHERE called_out = 0;
  CREATE INDEX IF NOT EXISTS leads_uncalled_by_created
    ON leads (stage_id, created_at, id, do_not_contact, owner_id, called_out) WHERE called_out = 0;)sql";

std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

std::string recount(std::string_view which) { return replaced(std::string(kRecount), "@LEAD@", which); }

// The flags are written by the triggers from the start; a large workspace's
// leads are then worked out a slice at a time after it opens.
std::string set_up_batch(FillMode mode) {
  std::string sql = replaced(std::string(kSetUp), "@RECOUNT_ALL@", mode == FillMode::at_once ? recount("1") : "");
  sql = replaced(std::move(sql), "@RECOUNT_CHANGED@", recount("id IN (OLD.lead_id, NEW.lead_id)"));
  sql = replaced(std::move(sql), "@RECOUNT_OLD@", recount("id = OLD.lead_id"));
  return replaced(std::move(sql), "@RECOUNT_NEW@", recount("id = NEW.id"));
}

}  // namespace

Result<void> keep_called_out(Connection& conn, FillMode mode) {
  const bool complete = CRM_TRY(query_i64(conn, kTriggerNames)) == kTriggers;
  if (!complete) {
    // The column, every lead's flag (or the mark that they are still to be
    // worked out) and the triggers in one transaction: a start that stops
    // half-way leaves no lead with a flag nothing keeps.
    CRM_TRY(in_transaction(conn, [&conn, mode]() -> Result<void> {
      CRM_TRY(add_column_if_missing(conn, "leads", "called_out", "INTEGER NOT NULL DEFAULT 0"));
      const FigureFill fill = called_out_fill();
      CRM_TRY(mode == FillMode::later ? mark_unfilled(conn, fill) : mark_filled(conn, fill));
      return execute_batch(conn, set_up_batch(mode));
    }));
  }
  if (mode == FillMode::later) return {};
  return execute_batch(conn, kIndexes);
}

// Each slice reads its range of leads by id, whatever the statistics say.
FigureFill called_out_fill() {
  return {"called_out:leads",
          "leads",
          {replaced(recount("id > ?1 AND id <= ?2"), "UPDATE leads", "UPDATE leads NOT INDEXED")}};
}

std::string_view called_out_indexes() { return kIndexes; }

}  // namespace db
