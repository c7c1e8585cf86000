// The assistant's part in a call beyond the local review: the centre's review
// on its way. The request is built under the database lock, the centre is
// asked with the lock free, a quick answer is merged before calls.finish
// replies, and a late one is left to a worker that waits on for a minute and a
// half.
#include <atomic>
#include <iostream>

#include "ai_remote/ai_remote.hpp"
#include "db/app.hpp"
#include "db/args.hpp"
#include "db/connection.hpp"
#include "db/session.hpp"
#include "db/settings.hpp"
#include "lumoai/lumoai.hpp"
#include "lumoai/review.hpp"

namespace lumoai {
namespace {

using db::Json;

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kReviewTokens = 700;
std::atomic<std::chrono::milliseconds> g_inline_wait{std::chrono::seconds(6)};
std::atomic<std::chrono::milliseconds> g_worker_wait{std::chrono::seconds(90)};

bool is_language(const std::string& text) { return text == "uz" || text == "ru" || text == "en"; }

void log_review(std::string_view text) { std::cerr << "[crm] LumoAI review: " << text << std::endl; }

// The body of the worker "review:{call id}": waits on the job with no lock held
// and merges the answer under the lock; whatever happens is only printed.
void run_review_worker(const std::shared_ptr<db::App>& app, std::int64_t job_id, const ReviewRequest& request) {
  const auto answer = ai_remote::poll_job(*app, request.user_id, job_id, Clock::now() + g_worker_wait.load());
  if (!answer.ok()) return log_review(answer.error().text());
  if (!answer.value()) return log_review("no answer within a minute and a half");
  auto conn = app->db.lock();
  if (conn.poisoned()) return;
  review_call(**conn, request, *answer.value());
}

void hand_to_worker(const std::shared_ptr<db::App>& app, std::int64_t job_id, const ReviewRequest& request) {
  const std::string key = "review:" + std::to_string(request.call_id);
  const WorkerStart started = start_ai_worker(key, [app, job_id, request] { run_review_worker(app, job_id, request); });
  if (started == WorkerStart::too_many) log_review("too many reviews are waiting on the centre; the local one stands");
}

}  // namespace

std::string answer_language(db::Connection& conn, const Json& args) {
  if (auto lang = db::arg_opt_str(args, "lang"); lang && is_language(*lang)) return *lang;
  const auto setting = db::stored_setting(conn, "ui_language");
  if (setting && setting->is_string() && is_language(setting->get<std::string>())) return setting->get<std::string>();
  return "en";
}

bool review_call(db::Connection& conn, const ReviewRequest& request, std::string_view answer) {
  const auto object = ai_remote::strip_json_fence(answer);
  if (!object) {
    log_review("the answer was not usable");
    return false;
  }
  return merge_centre_review(conn, request, *object);
}

db::Result<std::optional<ReviewRequest>> build_review_request(db::OpContext& ctx, std::int64_t call_id,
                                                              const std::string& language) {
  if (!ai_remote::centre_ai_enabled(ctx.conn)) return std::optional<ReviewRequest>();
  return prepare_review_request(ctx.conn, call_id, language);
}

db::Result<Json> request_call_review(const std::shared_ptr<db::App>& app, Json reply,
                                     const std::optional<ReviewRequest>& request, const CallReader& read_call) {
  if (!request || !ai_remote::remote_available(*app, request->user_id)) return reply;
  const auto job =
      ai_remote::submit_job(*app, request->user_id, "call_review", request->system, request->prompt, kReviewTokens);
  if (!job.ok()) {
    log_review(job.error().text());
    return reply;
  }
  const auto answer = ai_remote::poll_job(*app, request->user_id, job.value(), Clock::now() + g_inline_wait.load());
  if (!answer.ok()) {
    log_review(answer.error().text());
    return reply;
  }
  if (!answer.value()) {
    hand_to_worker(app, job.value(), *request);
    return reply;
  }
  // The lock is held from the merge to the read, so the reply shows the review just stored.
  auto conn = app->db.lock();
  if (conn.poisoned()) return db::poisoned_lock();
  if (!review_call(**conn, *request, *answer.value())) return reply;
  const auto reread = CRM_TRY(read_call(**conn));
  return reread ? *reread : reply;
}

void set_review_waits(std::chrono::milliseconds inline_wait, std::chrono::milliseconds worker_wait) {
  g_inline_wait = inline_wait;
  g_worker_wait = worker_wait;
}

}  // namespace lumoai
