// A read-only operation that must not hold the database lock while it reads:
// what needs the lock (checking the session, storing what the operation
// stores) runs under one short hold, in which a snapshot of pooled readers is
// pinned; the reading then runs on that snapshot while others write.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "db/app.hpp"
#include "db/beside.hpp"
#include "db/hold_watch.hpp"
#include "db/session.hpp"

namespace db {

// `under_lock(conn)` gives the operation's context on the workspace
// connection; `read(ctx)` then reads on the snapshot's own reader with
// `beside` readers next to it. The readers are opened before the lock is
// taken (opening one takes a while). A workspace without a file to read beside
// (in memory), or a snapshot that cannot begin, is read under the lock instead.
// The snapshot ends when this returns.
template <class UnderLock, class Read>
auto read_on_pinned_snapshot(App& app, std::size_t beside, UnderLock&& under_lock, Read&& read)
    -> decltype(read(std::declval<OpContext&>())) {
  auto opened = open_snapshot(app, beside);
  std::optional<Json> user;
  ReplyUse reply_use = ReplyUse::read;
  {
    auto conn = app.db.lock();
    const TimedHold timed;
    if (conn.poisoned()) return poisoned_lock();
    OpContext ctx = CRM_TRY(under_lock(**conn));
    if (!opened.ok() || !opened.value()->pin().ok()) return read(ctx);
    user = std::move(ctx.user);
    reply_use = ctx.reply_use;
  }
  const std::unique_ptr<Snapshot> snapshot = std::move(opened).value();
  OpContext ctx{std::move(user), *snapshot->own, &app, &snapshot->beside, reply_use};
  return read(ctx);
}

}  // namespace db
