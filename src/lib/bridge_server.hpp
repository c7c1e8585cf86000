// The bridge's HTTP server: one loop owns every connection, from accepting it
// to closing it, and a fixed pool of workers answers requests that have
// arrived whole, so that no client can make the bridge start a thread or hold
// a worker.
//
// The loop reads each request's head and body as they arrive and hands a
// request over only once it is whole: a connection that is idle, or that
// sends its head or body a byte at a time, costs a file descriptor and its
// bytes so far, never a worker, and the interface's polls are answered
// whatever other clients send. The loop has no thread of its own: one thread
// of the pool at a time leads it, and a leader that reads a whole request
// answers it itself while an idle thread is there to lead after it, so that a
// request is answered on the thread, and the core, that read it, with no
// thread woken on its way. When it takes longer than a moment, a watchman
// wakes an idle thread to lead meanwhile. Only the loop's leader accepts,
// reads, writes a waiting answer and closes; a thread that answered gives the
// connection back (or, when the answer went out whole, sets it to wait for its
// next request itself), so a connection is never closed while another thread
// uses it.
//
// What connections cost is bounded: at most `max_connections` are open (a new
// one past the cap takes the place of the newest that has shown no signed-in
// person, else of the one whose reader has left its answer unread longest,
// never of a signed-in person's that takes its answers); a request must arrive whole in time (its head and a small
// body within the idle time, a large body within a time of its size); and a
// body over kSmallBody is read on past its first part only for a caller that
// part shows to be known, and then only when the bodies' budget has room for
// it, so that many large bodies at once wait their turn instead of filling
// memory, and a caller nobody knows never takes a turn. Whole requests wait
// for a worker by caller, callers in turn (TurnQueue), so that one caller's
// many requests never stand before everyone else's, and within a caller by
// session, so that one session's many never stand before another's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/answer_bytes.hpp"
#include "lib/bridge_http.hpp"

namespace lib {

struct BridgeLimits {
  std::size_t workers = 16;                      // requests answered at once (the pool has one thread more)
  std::size_t max_connections = 512;             // open connections kept at once
  std::chrono::milliseconds idle_timeout{5000};  // longest wait for a request's head and small body
  // Bytes of bodies over kSmallBody held at once, from the first byte read
  // until the answer is made: one body at the limit and then some.
  std::size_t bodies_budget = kMaxBridgeBody + 16u * 1024u * 1024u;
  // The same for bodies whose first part does not show who sends them: they
  // are read whole before their caller is known, and wait for this budget
  // among themselves, never for the one above.
  std::size_t unproven_bodies_budget = kMaxBridgeBody + 16u * 1024u * 1024u;
  // Longest wait of a large body for room in that budget: past it the body is
  // answered busy and its connection closed.
  std::chrono::milliseconds room_wait{60000};
  // Bytes of answers made and not yet taken by their readers, over all
  // connections, held as shares by caller (UnsentShares). A connection's next
  // request is read only once its answer is taken whole, and one that takes
  // nothing of it for the idle time is closed; past this budget, the answers
  // of the caller holding most that its readers took nothing of for longest
  // are closed at once, so that callers who never read cost a bounded amount
  // and never one another's room.
  std::size_t unsent_budget = 64u * 1024u * 1024u;
  // Of that budget, what no one caller may hold: past the rest, a caller's
  // own unread answers are closed for its next, and another caller's answer
  // finds room beside them.
  std::size_t unsent_reserve = 8u * 1024u * 1024u;
  // Bytes of the largest answer a handler makes. Each answer that may be
  // large (AnswerClass) holds this much of its caller's share from its start
  // until it is made, and then its own size until the loop counts it with the
  // unsent: while what they leave of the share or the budget is less than
  // this, a caller's such answers are made one at a time, each only once the
  // one before is counted and room made for it (UnsentShares::may_start).
  // Another caller who holds less than its part of the budget waits for none
  // of them, and answers known to be small, a window's poll among them, go
  // on as ever.
  std::size_t largest_answer = db::kMostAnswerBytes;
  // Requests of one caller (BridgeCallerKey) answered at once; the rest of
  // its requests wait for those, and the other callers' requests are taken in
  // turn with its own. Nearly every call takes the database lock, so more of
  // one caller's requests at once would only wait for it among themselves,
  // while another window's call waited behind all of them; with four it waits
  // behind four of them at most.
  std::size_t per_caller = 4;
};

// Four workers a core (from 8 to 64): every call may block on the database
// lock or on the centre, and a slow call should rarely hold up a quick one.
BridgeLimits default_bridge_limits();

// Answers one request that arrived whole: the JSON text sent back with status 200.
// Runs on a worker; may block.
using BridgeHandler = std::function<std::string(BridgeRequest&&)>;

// What a large body's first part shows of its caller: one the body may come
// from (known), one it does not show (unproven: the body is read whole, and
// its handler judges it), or one refused.
enum class CallerStanding { known, unproven, refused };
struct CallerVerdict {
  CallerStanding standing = CallerStanding::refused;
  std::string refusal;  // when refused: the JSON text sent with status 200, and the connection closed
};

// Of a body over kSmallBody, its first kSmallBody bytes: what they show of its
// caller. Runs on a worker; may block. With none given, every large body is
// read as a known caller's.
using BridgeCallerCheck = std::function<CallerVerdict(std::string_view body_start)>;

// How large a request's answer may be, judged by what it asks before it is
// answered. What a connection answered last tells nothing: one that read a
// small answer may ask for a list next, and many of them at once would all
// be made past the budget.
enum class AnswerClass {
  may_be_large,  // up to largest_answer: made one at a time while unread answers fill the budget
  small,         // a few KiB at most: never waits for the budget
};

// Whose turn a request takes: requests of the same `caller` take turns with
// the other callers' for the workers, and within the caller's share those of
// each `session` take turns with its other sessions' (SessionTurns).
struct BridgeTurn {
  std::string caller;
  std::string session;
  AnswerClass answer = AnswerClass::may_be_large;
  // A signed-in person's (an account the engine knows): a connection that
  // asked so is closed to make room for others only while its reader leaves
  // its answer unread, never while it takes its answers.
  bool signed_in = false;
};

// Who sends a request, from its body's first kSmallBody bytes (all of a
// smaller body). Runs on the thread that read the request, before any worker
// takes it: it must be quick and must not block. With none given, every
// request is one caller's in one session (and per_caller bounds the requests
// answered at once).
using BridgeCallerKey = std::function<BridgeTurn(std::string_view body_start)>;

class BridgeServer {
 public:
  explicit BridgeServer(BridgeHandler handler, BridgeLimits limits = default_bridge_limits(),
                        BridgeCallerCheck check_caller = {}, BridgeCallerKey caller_key = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Listens on 127.0.0.1:port, any free port for 0. The port it listens on, or
  // 0 with errno telling why it could not.
  std::uint16_t listen(std::uint16_t port);
  // Serves on the calling thread, as one of the pool, until stop().
  void serve();
  // From any thread: serve() returns soon after, once the request its thread
  // answers, if any, is answered.
  void stop();
  // The most bytes of answers made and not yet sent (those the loop counts
  // and those made and not yet counted) held at once since the server began,
  // as it stood whenever an answer that may be large, or one over kSmallBody,
  // was made. From any thread.
  std::size_t most_unsent() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> m_loop;
};

}  // namespace lib
