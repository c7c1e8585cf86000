// Until the centre's HTTP client exists no person can hold a centre session,
// so the centre's AI is never available and every caller answers locally.
#include "ai_remote/ai_remote.hpp"

namespace ai_remote {

bool remote_available(db::App&, std::int64_t) { return false; }

db::Result<std::string> ask(db::App&, std::int64_t, std::string_view, std::string_view, std::string_view,
                            std::uint32_t) {
  return db::app_error(db::ErrorCode::offline, "The centre cannot be reached.");
}

}  // namespace ai_remote
