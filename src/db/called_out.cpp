// Whether the desk has finished an outgoing call to a lead, kept on the lead.
// The call queue and the assistant look for the new leads nobody has called
// yet on every poll; asked of each lead's calls, that walked every lead of the
// new stage (thousands on a busy centre) to return the few never called. With
// the answer on the lead, the partial indexes below hold only the leads never
// called, and the walks read nothing else.
#include "db/kept_figures.hpp"
#include "db/kept_sets.hpp"
#include "db/text.hpp"

namespace db {
namespace {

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
// calls stored under its id. Each trigger as SQLite keeps it.
constexpr std::string_view kTriggers[] = {
    R"sql(CREATE TRIGGER lead_called_out_call_insert AFTER INSERT ON calls
    WHEN NEW.direction = 'out' AND NEW.outcome IS NOT NULL
  BEGIN
    UPDATE leads SET called_out = 1 WHERE id = NEW.lead_id AND called_out = 0;
  END)sql",
    R"sql(CREATE TRIGGER lead_called_out_call_update AFTER UPDATE OF lead_id, direction, outcome ON calls
    WHEN OLD.lead_id IS NOT NEW.lead_id
      OR (OLD.direction = 'out' AND OLD.outcome IS NOT NULL) IS NOT (NEW.direction = 'out' AND NEW.outcome IS NOT NULL)
  BEGIN
    @RECOUNT_CHANGED@
  END)sql",
    R"sql(CREATE TRIGGER lead_called_out_call_delete AFTER DELETE ON calls
    WHEN OLD.direction = 'out' AND OLD.outcome IS NOT NULL
  BEGIN
    @RECOUNT_OLD@
  END)sql",
    R"sql(CREATE TRIGGER lead_called_out_lead_insert AFTER INSERT ON leads
    WHEN EXISTS (SELECT 1 FROM calls c WHERE c.lead_id = NEW.id AND c.direction = 'out' AND c.outcome IS NOT NULL)
  BEGIN
    UPDATE leads SET called_out = 1 WHERE id = NEW.id;
  END)sql",
    R"sql(CREATE TRIGGER lead_called_out_lead_update AFTER UPDATE OF id ON leads WHEN OLD.id IS NOT NEW.id
  BEGIN
    @RECOUNT_NEW@
  END)sql",
};

// The walks these serve: the call queue's new leads in id order, the
// assistant's waiting new leads in creation order (and counted), each with
// every column its conditions read, the condition's own included (SQLite
// counts it as read), so that the walks never read a lead's row.
constexpr std::string_view kIndexes = R"sql(
  CREATE INDEX IF NOT EXISTS leads_uncalled_by_id
    ON leads (stage_id, id, do_not_contact, owner_id, created_at, called_out) WHERE called_out = 0;
  CREATE INDEX IF NOT EXISTS leads_uncalled_by_created
    ON leads (stage_id, created_at, id, do_not_contact, owner_id, called_out) WHERE called_out = 0;)sql";

std::string recount(std::string_view which) { return replaced(std::string(kRecount), "@LEAD@", which); }

std::vector<std::string> triggers() {
  std::vector<std::string> texts;
  for (std::string_view trigger : kTriggers) {
    std::string text = replaced(std::string(trigger), "@RECOUNT_CHANGED@", recount("id IN (OLD.lead_id, NEW.lead_id)"));
    text = replaced(std::move(text), "@RECOUNT_OLD@", recount("id = OLD.lead_id"));
    texts.push_back(replaced(std::move(text), "@RECOUNT_NEW@", recount("id = NEW.id")));
  }
  return texts;
}

// Each slice reads its range of leads by id, whatever the statistics say.
FigureFill called_out_slices() {
  return {"called_out:leads",
          "leads",
          {replaced(recount("id > ?1 AND id <= ?2"), "UPDATE leads", "UPDATE leads NOT INDEXED")}};
}

}  // namespace

// The flags are written by the triggers from the start; a large workspace's
// leads are then worked out a slice at a time after it opens.
KeptSet called_out_set() {
  return {"lead_called_out_", {},           KeptColumn{"leads", "called_out", "INTEGER", true, "0"},
          triggers(),         recount("1"), {called_out_slices()}};
}

std::string_view called_out_indexes() { return kIndexes; }

}  // namespace db
