/*
 * Keeps a list, one per thread, of the ranks held and their owners, and aborts when a rank asked
 * for is not above the highest held of the same owner. Being thread_local, the list needs no lock.
 * A RankHeld must therefore end on the thread that took it, as another thread's list lacks its
 * entry.
 */
#include "db/lock_order.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

namespace db {
namespace {

struct Held {
  const void* owner;
  LockRank rank;
};

std::vector<Held>& held_by_this_thread() {
  thread_local std::vector<Held> held;
  return held;
}

const char* rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::none:
      return "nothing";
    case LockRank::write_turn:
      return "the turn of the pass and large writes";
    case LockRank::log_turn:
      return "the turn of the log's copies";
    case LockRank::database:
      return "the database lock";
  }
  return "?";
}

}  // namespace

LockRank highest_rank_held(const void* owner) {
  LockRank highest = LockRank::none;
  for (const Held& held : held_by_this_thread())
    if (held.owner == owner) highest = std::max(highest, held.rank);
  return highest;
}

RankHeld& RankHeld::operator=(RankHeld&& other) noexcept {
  if (this != &other) {
    // Without this, the rank held until now would stay listed and make later takes fail.
    release();
    m_owner = std::exchange(other.m_owner, nullptr);
    m_rank = other.m_rank;
  }
  return *this;
}

void RankHeld::check(const void* owner, LockRank rank) {
  const LockRank held = highest_rank_held(owner);
  // Equal ranks fail too: holding log_turn (2), only database (3) passes.
  if (rank > held) return;
  std::cerr << "[crm] lock order: " << rank_name(rank) << " taken while holding " << rank_name(held) << std::endl;
  std::abort();
}

void RankHeld::take(const void* owner, LockRank rank) {
  check(owner, rank);
  held_by_this_thread().push_back({owner, rank});
  m_owner = owner;
  m_rank = rank;
}

void RankHeld::let_go() {
  auto& held = held_by_this_thread();
  const auto found = std::find_if(held.rbegin(), held.rend(),
                                  [this](const Held& h) { return h.owner == m_owner && h.rank == m_rank; });
  // Ranks may end in any order; a reverse iterator's base() lies one past its element, hence the
  // next().
  if (found != held.rend()) held.erase(std::next(found).base());
  m_owner = nullptr;
}

}  // namespace db
