// The rows test desk with the rest of the pipeline (trial, negotiation), and
// writers for messages and templates, for the assistant's lead knowledge.
// The clock stands at 2026-12-11T10:00:00Z, a Friday, 15:00 on the centre's clock.
#pragma once

#include "core/rows_desk.hpp"
#include "db/connection.hpp"
#include "lumoai/lead_intel.hpp"
#include "lumoai/lumoai.hpp"

namespace test {

struct LeadDesk : RowsDesk {
  std::int64_t trial_stage = add_stage("trial", 5);
  std::int64_t negotiation_stage = add_stage("negotiation", 6);

  LeadDesk() {
    must(db::execute_sql(*desk.conn, "UPDATE stages SET name = 'Trial lesson' WHERE key = 'trial'"));
    must(db::execute_sql(*desk.conn, "UPDATE stages SET name = 'Negotiation' WHERE key = 'negotiation'"));
  }

  std::int64_t put_message(std::int64_t lead_id, const char* direction, std::int64_t created,
                           db::Json extra = db::Json::object()) {
    db::Json row = {{"lead_id", lead_id},
                    {"channel", "sms"},
                    {"direction", direction},
                    {"body", "Hello"},
                    {"status", std::string(direction) == "in" ? "received" : "sent"},
                    {"created_at", at(created)}};
    for (auto& [key, value] : extra.items()) row[key] = value;
    return must(db::insert_row(*desk.conn, "messages", row));
  }

  std::int64_t put_template(const std::string& name, const std::string& channel, const std::string& category,
                            std::int64_t usage) {
    return must(db::insert_row(*desk.conn, "templates",
                               db::Json{{"name", name},
                                        {"channel", channel},
                                        {"category", category},
                                        {"body", "Hi {{name}}"},
                                        {"usage_count", usage},
                                        {"updated_at", "2026-12-01T00:00:00Z"}}));
  }

  db::Json lead(std::int64_t id) { return must(core::load_lead(*desk.conn, id)); }
  lumoai::intel::LeadScore score(std::int64_t id) { return must(lumoai::intel::score_lead(*desk.conn, lead(id))); }
  db::Json brief(std::int64_t id) { return must(lumoai::build_lead_brief(*desk.conn, id)); }
  db::Json stored(std::int64_t id) { return row("SELECT score, temperature FROM leads WHERE id = ?1", {id}); }
};

// Seconds in a day, for offsets from the desk's clock.
inline constexpr std::int64_t kDay = 86400;

}  // namespace test
