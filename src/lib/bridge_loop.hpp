// The bridge server's loop and its pool, declared once for the files that
// define it: bridge_server.cpp (its making, its end, the pool and the
// watchman), bridge_lead.cpp and bridge_lead_answers.cpp (what the loop's
// leader runs).
//
// Who may touch what: the leader's state (m_lead) only a function that holds
// m_role, that is one that runs as the loop's leader; the shared state only
// through a Shared::Held; a connection a worker answers only through its Lent.
// The members above them are set once, before any thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/thread.hpp"
#include "db/thread_safety.hpp"
#include "lib/bridge_connection.hpp"
#include "lib/bridge_loop_state.hpp"
#include "lib/bridge_server.hpp"

namespace lib {

struct BridgeServer::Loop {
  Loop(BridgeHandler handler, BridgeLimits limits, BridgeCallerCheck check_caller, BridgeCallerKey caller_key);
  ~Loop();

  std::uint16_t listen(std::uint16_t port);
  std::size_t most_unsent() const { return m_most_unsent.load(std::memory_order_relaxed); }
  void serve();
  void stop();

 private:
  using Clock = loop::Clock;
  using Connection = loop::Connection;
  using Lent = loop::Lent;
  using RoomPool = loop::RoomPool;
  using Shared = loop::Shared;

  // ---- The loop: only its leader runs these (bridge_lead*.cpp) ---------------

  std::optional<Lent> lead() CRM_REQUIRES(m_role);
  std::optional<Lent> take_own() CRM_REQUIRES(m_role);
  std::optional<Lent> stop_pool();
  void on_event(const epoll_event& event) CRM_REQUIRES(m_role);
  Connection* take_home_returned(int fd) CRM_REQUIRES(m_role);
  void take_home_returned(Shared::Held& shared) CRM_REQUIRES(m_role);
  void drain_ready() CRM_REQUIRES(m_role);
  void accept_all() CRM_REQUIRES(m_role);
  void watch_listener(bool watched) CRM_REQUIRES(m_role);
  void add(int fd) CRM_REQUIRES(m_role);
  void read_from(Connection& c) CRM_REQUIRES(m_role);
  void after_reading(Connection& c) CRM_REQUIRES(m_role);
  void give_room() CRM_REQUIRES(m_role);
  enum class Queue { in_order, fitting_first };
  void give_room_of(RoomPool& pool, Queue queue) CRM_REQUIRES(m_role);
  void give_back_room(Connection& c) CRM_REQUIRES(m_role);
  void hand_over(Connection& c) CRM_REQUIRES(m_role);
  void check_caller(Connection& c) CRM_REQUIRES(m_role);
  void hand_on(Connection& c) CRM_REQUIRES(m_role);
  BridgeTurn turn_of(const Connection& c) const;
  void keep_habit(Connection& c) CRM_REQUIRES(m_role);
  void learn_habit(const Connection& c) CRM_REQUIRES(m_role);
  bool take_answers(bool before_waiting = false) CRM_REQUIRES(m_role);
  void go_on_after_answer(Connection& c) CRM_REQUIRES(m_role);
  void take_noted(Connection& c) CRM_REQUIRES(m_role);
  void answer_counted(const std::string& caller, bool made_large) CRM_REQUIRES(m_role);
  void note_burst(Shared::Held& shared) CRM_REQUIRES(m_role);
  void read_on(Connection& c, CallerStanding standing) CRM_REQUIRES(m_role);
  void answer_made(Connection& c) CRM_REQUIRES(m_role);
  void count_unsent(Connection& c) CRM_REQUIRES(m_role);
  void count_unsent_as(Shared::Held& shared, Connection& c, std::size_t bytes) CRM_REQUIRES(m_role);
  void close_unread_answers(const Connection& newest) CRM_REQUIRES(m_role);
  Connection* unread_to_close(const Connection& newest) CRM_REQUIRES(m_role);
  void answer_busy(Connection& c) CRM_REQUIRES(m_role);
  void write_to(Connection& c) CRM_REQUIRES(m_role);
  void answer_sent(Connection& c) CRM_REQUIRES(m_role);
  void drain(Connection& c) CRM_REQUIRES(m_role);
  void arm(Connection& c, std::uint32_t events) CRM_REQUIRES(m_role);
  void close(Connection& c) CRM_REQUIRES(m_role);
  void let_go_of_answer(Connection& c) CRM_REQUIRES(m_role);
  bool make_room() CRM_REQUIRES(m_role);
  void close_late() CRM_REQUIRES(m_role);

  // ---- Any thread ---------------------------------------------------------------

  // The loop hears of `events` on the connection once.
  bool watch_once(const Connection& c, std::uint32_t events);
  bool watch(int fd, std::uint32_t events);
  void wake_loop();
  bool set_rescue_timer(Clock::time_point when);

  // ---- The pool and the watchman (bridge_server.cpp) ----------------------------

  std::optional<Lent> lead_until_own(const loop::LeadGrant& granted) CRM_EXCLUDES(m_role);
  void wake_latest_idle(Shared::Held& shared);
  void wake_for_startable(Shared::Held& shared);
  std::optional<Lent> take_ready(Shared::Held& shared);
  static std::vector<std::string> take_to_free(Shared::Held& shared);
  void note_made(Connection& c, std::size_t bytes);
  void take_part(std::optional<loop::LeadGrant> lead);
  std::optional<loop::LeadGrant> answer_and_give_back(Lent c);
  void watch_over_the_loop();
  void rescue_at(Shared::Held& shared, Clock::time_point when);
  bool wait_for_next_request(Shared::Held& shared, Lent& lent);
  void answer(Connection& c);
  void decide_on_caller(Connection& c);

  const BridgeHandler m_handler;
  const BridgeCallerCheck m_check_caller;
  const BridgeCallerKey m_caller_key;
  const BridgeLimits m_limits;
  const int m_epoll;
  const int m_wake;
  // Steady clock, read by the watchman blocking until it is due.
  const int m_rescue_timer;
  int m_setup_failure = 0;  // errno of a descriptor above that could not be made or watched
  int m_listener = -1;
  std::atomic<bool> m_stopping{false};
  std::atomic<std::size_t> m_most_unsent{0};  // most_unsent()

  loop::LeadRole m_role;
  loop::Leader m_lead CRM_GUARDED_BY(m_role);
  Shared m_shared;
  std::vector<db::Thread> m_workers;
  db::Thread m_watchman;
};

}  // namespace lib
