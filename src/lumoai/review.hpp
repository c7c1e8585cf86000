// The assistant's part in a call: live advice, the review of a finished call,
// and the road of `calls.finish`, which reaches the calls code through here so
// that a review by the centre never waits with the database lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace lumoai {

// A one-sentence hint for the manager on a live call, given the family's latest
// words (or none); none when there is nothing to say. Caller holds the lock.
db::Result<std::optional<std::string>> script_step_advice(db::Connection& conn, std::int64_t call_id,
                                                          const std::optional<std::string>& family_words);
// Reviews a finished call on this computer and stores the review in its
// `ai_json`; gives the review, or null for a call that did not reach the family.
// Caller holds the lock.
db::Result<db::Json> review_call_locally(db::Connection& conn, std::int64_t call_id);
// `lang` when it is "uz", "ru" or "en", else the setting `ui_language` when it
// is a text, else "en".
std::string answer_language(db::Connection& conn, const db::Json& args);

// What the centre's AI service is asked about one finished call.
struct ReviewRequest {
  std::int64_t call_id = 0;
  std::string language;
};
// The request for the centre's review of the call, or none when the workspace
// has no centre review available. Caller holds the lock.
db::Result<std::optional<ReviewRequest>> build_review_request(db::OpContext& ctx, std::int64_t call_id,
                                                             const std::string& language);
// Called WITHOUT the lock: the reply of calls.finish, replaced by the reviewed
// call when the centre answers in time; unchanged without a request.
db::Json request_call_review(const std::shared_ptr<db::App>& app, db::Json reply,
                             const std::optional<ReviewRequest>& request);

// `calls.finish` from the router, before any lock: checks the session, finishes
// the call under the lock, then asks for the centre's review with the lock free.
db::Result<db::Json> finish_call_road(const std::shared_ptr<db::App>& app, const db::Json& args,
                                      const std::optional<std::string>& token);

}  // namespace lumoai
