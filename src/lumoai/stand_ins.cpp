// Operations whose builders are not written yet answer as an operation the
// engine does not know, as they did before the assistant routed them.
#include "db/args.hpp"
#include "lumoai/lumoai.hpp"

namespace lumoai {

db::Result<db::Json> draft_message(db::OpContext&, const db::Json&) { return db::unknown_operation("ai.draft"); }

db::Result<db::Json> draft_remotely(const std::shared_ptr<db::App>&, std::int64_t, db::Json prepared) {
  return prepared;
}

db::Result<db::Json> build_nudges(db::Connection&) { return db::unknown_operation("ai.insights"); }

}  // namespace lumoai
