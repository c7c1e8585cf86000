// Stand-ins for the lead scoring and the lead brief until the assistant is
// built: the score is left as it is, and the brief repeats the stored score
// with nothing more to say.
#include "core/core.hpp"
#include "db/connection.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

db::Result<void> save_lead_score(db::Connection& conn, std::int64_t lead_id) {
  CRM_TRY(core::load_lead(conn, lead_id));
  return {};
}

db::Result<db::Json> build_lead_brief(db::Connection& conn, std::int64_t lead_id) {
  const db::Json lead = CRM_TRY(core::load_lead(conn, lead_id));
  return db::Json{
      {"lead_id", lead_id},
      {"score", lead.value("score", db::Json(50))},
      {"temperature", lead.value("temperature", db::Json("warm"))},
      {"reasons", db::Json::array()},
      {"summary", ""},
      {"next_best_action", {{"label", ""}, {"detail", ""}, {"kind", "call"}, {"template_id", nullptr}}},
      {"best_time", ""},
      {"risk", "low"},
  };
}

}  // namespace lumoai
