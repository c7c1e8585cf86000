// Where the card texts come from: the centre's AI service, asked through the
// desk's AI job client with the centre session of the person behind the
// operation, never another's.
#include "ai_remote/ai_remote.hpp"
#include "db/rows.hpp"
#include "lumoai/cards.hpp"

namespace lumoai {

CoachRoad coach_road(const db::OpContext& ctx) {
  if (!ctx.app || !ctx.user) return {};
  db::App* app = ctx.app;
  const std::int64_t user_id = db::json_to_i64(db::member_or_null(*ctx.user, "id"));
  return {[](db::Connection& conn) { return ai_remote::centre_ai_enabled(conn); },
          [app, user_id](const std::string& system, const std::string& prompt) -> db::Result<std::optional<db::Json>> {
            if (!ai_remote::remote_available(*app, user_id))
              return db::app_error(db::ErrorCode::offline, "LumoAI through the centre cannot be reached.");
            const std::string answer = CRM_TRY(ai_remote::ask(*app, user_id, "coach", system, prompt, 900));
            return ai_remote::strip_json_fence(answer);
          }};
}

}  // namespace lumoai
