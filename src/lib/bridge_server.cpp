// The bridge server's loop: its making and its end, what any thread may ask
// of it, and the pool of threads that by turns lead it and answer requests,
// with the watchman that hands the lead on when its leader is away too long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/bridge_loop.hpp"
#include "lib/malloc_settings.hpp"

namespace lib {
namespace {

using loop::kRescueAfter;
using loop::LeadGrant;
using loop::Leading;
using loop::Phase;
using loop::status_of;

constexpr std::string_view kFailed = R"({"error":"error: the operation failed","ok":false})";

// Whether a caller's answer that may be large may start now: its share of
// the unsent budget says (UnsentShares::may_start). With the mutex held.
auto large_may_start(loop::Shared::Held& shared) {
  return [&shares = shared->shares](const std::string& caller) { return shares.may_start(caller); };
}

}  // namespace

BridgeLimits default_bridge_limits() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return BridgeLimits{.workers = std::clamp<std::size_t>(4 * cores, 8, 64)};
}

BridgeServer::Loop::Loop(BridgeHandler handler, BridgeLimits limits, BridgeCallerCheck check_caller,
                         BridgeCallerKey caller_key)
    : m_handler(std::move(handler)),
      m_check_caller(std::move(check_caller)),
      m_caller_key(std::move(caller_key)),
      m_limits(limits),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_rescue_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)),
      m_lead(m_limits),
      m_shared(m_limits) {
  // Without any of these the loop cannot run: listen() says why.
  if (m_epoll < 0 || m_wake < 0 || m_rescue_timer < 0 || !watch(m_wake, EPOLLIN)) m_setup_failure = errno;
  for (std::size_t i = 0; i < m_limits.workers; ++i) m_workers.emplace_back([this] { take_part(std::nullopt); });
  m_watchman = db::Thread([this] { watch_over_the_loop(); });
}

BridgeServer::Loop::~Loop() {
  stop();  // a leader still in the loop leaves it
  {
    Shared::Held shared(m_shared);
    shared->workers_stopping = true;
    while (!shared->idle.empty()) wake_latest_idle(shared);
    (void)set_rescue_timer(Clock::time_point());  // at once, for the watchman to see the stop
  }
  m_watchman.join();
  for (db::Thread& worker : m_workers) worker.join();
  if (const auto lead = Shared::Held(m_shared).take_lead_of_stopped_pool()) {
    Leading last(m_role, *lead);  // every other thread has ended
    m_lead.connections.close_all();
  }
  if (m_listener >= 0) ::close(m_listener);
  ::close(m_epoll);
  ::close(m_wake);
  ::close(m_rescue_timer);
}

std::uint16_t BridgeServer::Loop::listen(std::uint16_t port) {
  if (m_setup_failure != 0) {
    errno = m_setup_failure;
    return 0;
  }
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return 0;
  // Not SO_REUSEPORT: a second desk must not share the port silently.
  int yes = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A wide backlog: in a burst of connections (a flood, or pages opening
  // several at once) a short one made the kernel drop the rest, and a
  // window's poll among them waited a second or more to try again.
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, SOMAXCONN) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !watch(m_listener, EPOLLIN)) {
    const int reason = errno;
    ::close(m_listener);
    m_listener = -1;
    errno = reason;
    return 0;
  }
  return ntohs(address.sin_port);
}

void BridgeServer::Loop::stop() {
  m_stopping = true;
  wake_loop();
}

bool BridgeServer::Loop::watch_once(const Connection& c, std::uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.fd = c.fd;
  return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event) == 0;
}

bool BridgeServer::Loop::watch(int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void BridgeServer::Loop::wake_loop() {
  const std::uint64_t one = 1;
  (void)!::write(m_wake, &one, sizeof one);
}

// The thread leads until it takes a request of its own, or the server stops.
std::optional<loop::Lent> BridgeServer::Loop::lead_until_own(const LeadGrant& granted) {
  Leading as_leader(m_role, granted);
  return lead();
}

// The thread that went idle last leads or answers next: its stack, its heap
// and the core's caches are still warm from its work before, where the one
// idle longest (a shared condition's choice) starts cold each time. With the
// mutex held.
void BridgeServer::Loop::wake_latest_idle(Shared::Held& shared) {
  if (shared->idle.empty()) return;
  shared->idle.back()->wake.notify_one();
  shared->idle.pop_back();
}

// An answer that may be large is made: its own size takes the place of the
// room held for it, and counts against its caller's share from before its
// first byte is sent until the loop counts it with the unsent.
void BridgeServer::Loop::note_made(Connection& c, std::size_t bytes) {
  Shared::Held shared(m_shared);
  shared->shares.remove(c.caller, UnsentPart::reserved, std::exchange(c.reserved, 0));
  shared->shares.add(c.caller, UnsentPart::noted, bytes);
  c.noted = bytes;
  const std::size_t unsent = shared->shares.total(UnsentPart::unsent) + shared->shares.total(UnsentPart::noted);
  if (unsent > m_most_unsent.load(std::memory_order_relaxed)) m_most_unsent.store(unsent, std::memory_order_relaxed);
}

// The next request whose turn it is, with what it was charged at its start
// kept on its connection for the worker to give back. While a caller's share
// leaves no room for the largest answer, its answers that may be large are
// made one at a time, and the rest of its own wait; other callers' do not.
std::optional<loop::Lent> BridgeServer::Loop::take_ready(Shared::Held& shared) {
  auto taken = shared->ready.take(large_may_start(shared));
  if (!taken) return std::nullopt;
  Connection& c = *taken->item;
  c.charged = taken->charged;
  if (c.large_turn) {
    shared->shares.start(c.caller);
    c.reserved = m_limits.largest_answer;
  }
  return std::move(taken->item);
}

void BridgeServer::Loop::wake_for_startable(Shared::Held& shared) {
  for (std::size_t woken = shared->ready.startable(large_may_start(shared)); woken > 0 && !shared->idle.empty();
       --woken)
    wake_latest_idle(shared);
}

// Every thread of the pool, the one in serve() among them: by turns the
// loop's leader, or answering a request. A thread that leaves the loop to
// answer a request it read has woken an idle one to lead, so the loop runs
// while any thread is idle; with none idle, requests wait in `ready` for
// the next thread done.
void BridgeServer::Loop::take_part(std::optional<LeadGrant> lead) {
  loop::IdleWorker me;
  for (;;) {
    std::optional<Lent> c;
    bool give_back = false;
    std::vector<std::string> to_free;
    if (lead) {
      c = lead_until_own(*std::exchange(lead, std::nullopt));
    } else {
      Shared::Held shared(m_shared);
      for (;;) {
        if (shared->workers_stopping) return;
        if ((lead = shared.take_lead())) break;
        if (auto next = take_ready(shared)) {
          c = std::move(next);
          break;
        }
        if (!(to_free = take_to_free(shared)).empty()) break;
        // A burst of large answers is over (note_burst): this thread is idle.
        if ((give_back = std::exchange(shared->trim_due, false))) break;
        shared->idle.push_back(&me);
        me.wake.wait(shared.lock());
        std::erase(shared->idle, &me);  // a spurious wake-up leaves it listed
      }
    }
    to_free.clear();  // with the mutex let go: see kFreedBeside
    if (give_back) give_back_free_memory();
    if (c) lead = answer_and_give_back(std::move(*c));
  }
}

std::vector<std::string> BridgeServer::Loop::take_to_free(Shared::Held& shared) {
  shared->to_free_bytes = 0;
  return std::exchange(shared->to_free, {});
}

// The lead when the thread leads the loop again: the loop had nobody else to
// lead it (it waited for this answer, or every thread was busy), and the
// answer goes on in it at once.
std::optional<loop::LeadGrant> BridgeServer::Loop::answer_and_give_back(Lent lent) {
  Connection& c = *lent;
  const auto started = Clock::now();
  if (c.phase == Phase::checking_caller) {
    decide_on_caller(c);
  } else {
    answer(c);
  }
  c.last_cost = std::chrono::duration_cast<TurnCost>(Clock::now() - started);
  // An answer the socket took whole is freed here, never with the mutex
  // held that every thread and the loop take (see kFreedBeside).
  std::string sent_whole = c.unsent() == 0 ? std::exchange(c.reply_body, std::string()) : std::string();
  if (!sent_whole.empty()) forget_answer(c);
  std::optional<LeadGrant> lead;
  {
    Shared::Held shared(m_shared);
    shared->ready.finished(c.caller, c.session, c.charged, *c.last_cost);
    lead = shared.take_lead();
    if (!lead) {
      if (wait_for_next_request(shared, lent)) return std::nullopt;
      shared->answered.push_back(std::move(lent));
      if (shared->leader_waiting) wake_loop();
      return std::nullopt;
    }
    // A request of the same caller that waited for this one's end goes to
    // another thread, as this one leads now.
    wake_for_startable(shared);
  }
  std::string().swap(sent_whole);
  Leading as_leader(m_role, *lead);
  go_on_after_answer(m_lead.connections.take_home(std::move(lent)));
  return lead;
}

// Hands the loop to an idle thread when the leader that took a request of
// its own has not come back to it in kRescueAfter.
void BridgeServer::Loop::watch_over_the_loop() {
  for (;;) {
    std::uint64_t expired = 0;
    // A timer that cannot be read is one listen() refused to serve with.
    if (::read(m_rescue_timer, &expired, sizeof expired) < 0 && errno != EINTR) return;
    Shared::Held shared(m_shared);
    shared->rescue_armed = false;
    if (shared->workers_stopping) return;
    if (shared->led) continue;
    const auto now = Clock::now();
    if (now < shared->unled_since + kRescueAfter) {
      rescue_at(shared, shared->unled_since + kRescueAfter);
      continue;
    }
    // With every thread busy the first one done leads; until then, and
    // until the one woken leads, the watchman looks again.
    wake_latest_idle(shared);
    rescue_at(shared, now + kRescueAfter);
  }
}

// The watchman looks at the loop at `when`, or sooner.
void BridgeServer::Loop::rescue_at(Shared::Held& shared, Clock::time_point when) {
  if (shared->rescue_armed) return;
  shared->rescue_armed = set_rescue_timer(when);
  // Without the watchman's timer an idle thread leads at once rather than
  // nobody for good.
  if (!shared->rescue_armed) wake_latest_idle(shared);
}

bool BridgeServer::Loop::set_rescue_timer(Clock::time_point when) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
  at.it_value.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;  // zero disarms
  return ::timerfd_settime(m_rescue_timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
}

// The commonest end of an answer, done by the thread that made it without
// waking the loop: the answer went out whole and the connection waits for
// its next request, nothing of it read yet; it goes back among the returned,
// which the leader takes home before it sees the connection's next event or
// sweeps. Anything else (the rest of an answer to send, a closing, a body's
// room to give back) is the loop's. True when it went back so.
bool BridgeServer::Loop::wait_for_next_request(Shared::Held& shared, Lent& lent) {
  Connection& c = *lent;
  if (c.phase != Phase::answering || c.send_failed || c.unsent() > 0 || c.close_after || c.drain > 0 || c.room > 0 ||
      c.reader.started())
    return false;
  forget_answer(c);
  if (std::exchange(c.large_turn, false)) {  // it left nothing unsent
    shared->shares.end(c.caller);
    shared->shares.taken_whole(c.caller);
  }
  shared->shares.remove(c.caller, UnsentPart::noted, std::exchange(c.noted, 0));
  shared->shares.remove(c.caller, UnsentPart::reserved, std::exchange(c.reserved, 0));
  await_next_request(c, m_limits.idle_timeout);
  if (watch_once(c, EPOLLIN | EPOLLRDHUP)) {
    shared->returned.push_back(std::move(lent));
    return true;
  }
  c.phase = Phase::answering;  // the loop arms it again, or closes it
  return false;
}

// Makes the answer and sends what the socket takes at once; the loop sends
// the rest. An answer that cannot even be made (no memory left) costs only
// its connection, closed, never the process.
void BridgeServer::Loop::answer(Connection& c) {
  try {
    const bool head_only = c.request.method == "HEAD";
    const AnswerStatus status = status_of(c.request);
    std::string body;
    try {
      body = m_handler(std::move(c.request));
    } catch (...) {
      body = kFailed;
    }
    c.request = BridgeRequest();
    if (c.large_turn || body.size() > kSmallBody) note_made(c, body.size());
    prepare_answer(c, std::move(body), status, head_only);
  } catch (...) {
    c.send_failed = true;
  }
}

// Reads on for a caller the check knows; answers anyone else with its
// refusal, and the rest of the body is dropped.
void BridgeServer::Loop::decide_on_caller(Connection& c) {
  try {
    CallerVerdict verdict = m_check_caller(c.reader.body_start());
    c.standing = verdict.standing;
    if (verdict.standing != CallerStanding::refused) return;
    c.reader.refuse_caller();
    c.close_after = true;
    c.drain = c.reader.drain_after();
    c.reader = RequestReader();
    prepare_answer(c, std::move(verdict.refusal), AnswerStatus::ok, false);
  } catch (...) {
    c.standing = CallerStanding::refused;
    c.send_failed = true;
  }
}

BridgeServer::BridgeServer(BridgeHandler handler, BridgeLimits limits, BridgeCallerCheck check_caller,
                           BridgeCallerKey caller_key)
    : m_loop(std::make_unique<Loop>(std::move(handler), limits, std::move(check_caller), std::move(caller_key))) {}

BridgeServer::~BridgeServer() = default;

std::uint16_t BridgeServer::listen(std::uint16_t port) { return m_loop->listen(port); }

// The calling thread leads first, then takes its part in the pool.
void BridgeServer::Loop::serve() {
  auto first = Shared::Held(m_shared).take_first_lead();  // the mutex let go before the thread takes part
  take_part(std::move(first));
}

void BridgeServer::serve() { m_loop->serve(); }

void BridgeServer::stop() { m_loop->stop(); }

std::size_t BridgeServer::most_unsent() const { return m_loop->most_unsent(); }

}  // namespace lib
