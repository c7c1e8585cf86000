// Core's own calls of the hooks that lib fills in (core::Hooks). Internal to
// src/core: only core's operations start this work; a domain above core that
// wants a score or a brief calls the domain that makes it.
#pragma once

#include <cstdint>

#include "core/core.hpp"
#include "db/connection.hpp"

namespace core {

// Each calls its hook; an unset hook does nothing: a score or pass succeeds, a
// new lead keeps 50 and "warm", a brief is null, a queue is empty.
db::Result<void> score_lead(db::Connection& conn, std::int64_t lead_id);
NewLeadScore score_new_lead(const db::Json& lead);
db::Result<db::Json> lead_brief(db::Connection& conn, const db::Json& lead);
db::Result<void> daily_score_pass(db::Connection& conn);
db::Result<std::int64_t> call_queue_size(db::Connection& conn, bool only_user, std::int64_t user_id);

// The automations' handler of many lead events within one hold of the lock
// (Hooks::lead_events); the single event's hook when only that one is set;
// none when neither is.
LeadEventHandler lead_events();
// announce_lead_event with the automations' part handed to `automations` (a
// handler of lead_events, kept for one hold); none runs no automation.
void announce_lead_event(db::Connection& conn, const LeadEvent& event, const LeadEventHandler& automations);

}  // namespace core
