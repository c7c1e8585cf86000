/*
 * Keeps one set of callbacks for the whole process and passes core's requests for scores, briefs,
 * daily passes and queue sizes on to it. Each call looks the set up afresh and gives a neutral,
 * successful answer when its callback is empty, so core works without them. No lock guards the
 * set, so set_hooks must not run beside other calls.
 */
#include "core/hooks.hpp"

#include <optional>
#include <type_traits>
#include <variant>

#include "core/core.hpp"
#include "core/leads.hpp"
#include "db/connection.hpp"

namespace core {
namespace {

// A static inside the function is built at its first use, so the order in which source files are
// initialised does not matter.
Hooks& installed() {
  static Hooks hooks;
  return hooks;
}

// The lead whose score an event may have changed; none for a finished
// follow-up, which changes no score.
std::optional<std::int64_t> rescored_lead(const LeadEvent& event) {
  return std::visit(
      [](const auto& happened) -> std::optional<std::int64_t> {
        // Decided at compile time, so LeadTaskDone needs no `lead_id` member; every other kind of
        // event must have one, and a kind added later is rescored unless it is excepted here.
        if constexpr (std::is_same_v<std::decay_t<decltype(happened)>, LeadTaskDone>)
          return std::nullopt;
        else
          return happened.lead_id;
      },
      event);
}

}  // namespace

// Replaces the whole set: a hook left empty in `hooks` is unset even if it was set before.
void set_hooks(Hooks hooks) { installed() = std::move(hooks); }

void announce_lead_event(db::Connection& conn, const LeadEvent& event) {
  announce_lead_event(conn, event, installed().lead_event);
}

void announce_lead_event(db::Connection& conn, const LeadEvent& event, const LeadEventHandler& automations) {
  // The automations run first, so that the score is worked out after whatever they changed on the
  // lead. Without a handler the lead is still rescored.
  if (automations) automations(conn, event);
  if (const auto lead_id = rescored_lead(event)) rescore_lead(conn, *lead_id);
}

LeadEventHandler lead_events() {
  if (installed().lead_events) return installed().lead_events();
  return installed().lead_event;
}

db::Result<void> score_lead(db::Connection& conn, std::int64_t lead_id) {
  if (!installed().score_lead) return {};
  return installed().score_lead(conn, lead_id);
}

NewLeadScore score_new_lead(const db::Json& lead) {
  if (!installed().score_new_lead) return NewLeadScore{};
  return installed().score_new_lead(lead);
}

db::Result<db::Json> lead_brief(db::Connection& conn, const db::Json& lead) {
  if (!installed().lead_brief) return db::Json(nullptr);
  return installed().lead_brief(conn, lead);
}

db::Result<void> daily_score_pass(db::Connection& conn) {
  if (!installed().daily_score_pass) return {};
  return installed().daily_score_pass(conn);
}

db::Result<std::int64_t> call_queue_size(db::Connection& conn, bool only_user, std::int64_t user_id) {
  if (!installed().call_queue_size) return std::int64_t{0};
  return installed().call_queue_size(conn, only_user, user_id);
}

}  // namespace core
