// `campaigns.send` as the router runs it: the campaign's audience read beside
// the database lock, then stored a piece at a time with the lock given up
// between pieces. Under one hold, the audience's read over every lead and its
// store held every window up for 190 ms on 100,000 families.
#include <chrono>
#include <memory>
#include <optional>

#include "db/app.hpp"
#include "db/args.hpp"
#include "db/beside.hpp"
#include "db/lock_holds.hpp"
#include "db/reader_pool.hpp"
#include "flow/campaigns.hpp"
#include "flow/flow.hpp"

namespace flow {
namespace {

using db::Json;

// A start whose campaign changed in a break begins again with the campaign as
// it then stands, its audience read again; the last of these rounds runs in
// one hold, so a campaign edited over and over still gets its answer.
constexpr int kStartRounds = 3;

db::Result<std::optional<ReadyAudience>> read_audience(db::Connection& reader, std::int64_t campaign_id) {
  CRM_TRY(db::begin_read(reader));
  const auto campaign =
      CRM_TRY(db::query_opt(reader, "SELECT id, channel, segment_json FROM campaigns WHERE id = ?1", {campaign_id}));
  if (!campaign) return std::optional<ReadyAudience>();
  return read_ready_audience(reader, *campaign);
}

// The campaign's audience as it stands now, read on a reader of its own
// without the lock. None without a reader (a workspace in memory), a campaign
// or a channel: the start then reads under the lock, or refuses.
std::optional<ReadyAudience> audience_beside(db::App& app, std::int64_t campaign_id) {
  auto taken = app.readers->take();
  if (!taken.ok()) return std::nullopt;
  std::unique_ptr<db::Connection> reader = std::move(taken).value();
  auto read = read_audience(*reader, campaign_id);
  app.readers->give_back(std::move(reader));
  return read.ok() ? std::move(read).value() : std::nullopt;
}

// Every piece a hold of its own: each takes about 2 ms.
db::Result<Started> start_between_pieces(db::LockHolds& hold, std::int64_t campaign_id, const ReadyAudience* ready) {
  const LockBreak pause = [&hold] { return hold.give_way(); };
  std::vector<Json> replies;
  PassHolds holds(*hold.conn(), pause, replies, std::chrono::milliseconds(0));
  auto started = start_in_pieces(holds, campaign_id, ready);
  // A refusal in the last hold has dropped the pieces stored before it: that
  // stays, as it does for the clock's start.
  CRM_TRY(holds.end());
  return started;
}

}  // namespace

db::Result<Json> send_campaign_by_hand(db::App& app, std::optional<std::int64_t>, const Json& args) {
  const std::int64_t id = CRM_TRY(db::arg_i64(args, "id"));
  for (int round = 1;; ++round) {
    const std::optional<ReadyAudience> ready = audience_beside(app, id);
    db::LockHolds hold(app);
    db::Connection* conn = hold.conn();
    if (!conn) return db::poisoned_lock();
    if (round == kStartRounds) {
      CRM_TRY(send_campaign(*conn, id, ready ? &*ready : nullptr));
      return campaign_json(*conn, id);
    }
    if (CRM_TRY(start_between_pieces(hold, id, ready ? &*ready : nullptr)) == Started::yes)
      return campaign_json(*hold.conn(), id);
  }
}

}  // namespace flow
