// The unsent answers' budget held as shares by caller.
#include "lib/unsent_shares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lib::UnsentPart;
using lib::UnsentShares;

constexpr std::size_t kMiB = 1u << 20;

// What one caller holds before the question is asked.
struct Holding {
  const char* caller;
  std::size_t unsent_mib;
  int making;                  // answers of its that may be large being made, each holding the largest
  bool closed_unread = false;  // unread answers of its were closed to make room, none taken whole since
};

// A budget of 64 MiB with 8 MiB kept back, answers of 8 MiB at most.
UnsentShares shares_of(const std::vector<Holding>& holdings) {
  UnsentShares shares(64 * kMiB, 8 * kMiB, 8 * kMiB);
  for (const Holding& h : holdings) {
    if (h.closed_unread) shares.closed_unread(h.caller);
    shares.add(h.caller, UnsentPart::unsent, h.unsent_mib * kMiB);
    for (int i = 0; i < h.making; ++i) shares.start(h.caller);
  }
  return shares;
}

// Whether `asking` may start an answer that may be large, given the holdings.
struct Case {
  const char* name;
  std::vector<Holding> holdings;
  const char* asking;
  bool may_start;
};

void expect_may_start(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shares_of(c.holdings).may_start(c.asking), c.may_start);
  }
}

TEST(UnsentShares, ACallerWaitsOnlyBehindItsOwnWhileItHoldsLittle) {
  const std::vector<Case> cases = {
      {"a caller holding nothing", {{"a", 60, 1}}, "b", true},
      {"room in its share and the budget", {{"a", 40, 1}}, "a", true},
      {"its share spent and one of its own being made", {{"a", 48, 1}}, "a", false},
      {"the budget spent, none of its own being made", {{"a", 60, 0}}, "a", true},
      {"a light caller beside heavy ones being made", {{"a", 40, 0}, {"b", 30, 1}, {"c", 2, 0}}, "c", true},
      {"a heavy caller while another heavy one's is made", {{"a", 40, 0}, {"b", 30, 1}}, "a", false},
      {"a heavy caller while nothing is made", {{"a", 40, 0}, {"b", 30, 0}}, "a", true},
  };
  expect_may_start(cases);
}

// Callers whose unread answers were closed take turns for one answer in the
// making between them, however little they hold now (all of theirs closed,
// or room left in the budget); everyone else is as before.
TEST(UnsentShares, CallersWhoseUnreadWereClosedMakeOneAtATimeBetweenThem) {
  const std::vector<Case> cases = {
      {"a closed caller holding nothing while another's is made", {{"a", 0, 0, true}, {"b", 6, 1, true}}, "a", false},
      {"a closed caller with room in the budget while another's is made",
       {{"a", 2, 0, true}, {"b", 2, 1, true}},
       "a",
       false},
      {"a closed caller while only a light one's is made", {{"a", 0, 0, true}, {"c", 2, 1, false}}, "a", true},
      {"a closed caller while nothing is made", {{"a", 40, 0, true}, {"b", 20, 0, true}}, "a", true},
      {"a closed caller whose own is being made", {{"a", 0, 1, true}}, "a", false},
      {"a light caller while a closed one's is made", {{"a", 40, 1, true}, {"c", 2, 0, false}}, "c", true},
      {"a new caller while closed ones' are made", {{"a", 30, 1, true}, {"b", 20, 0, true}}, "n", true},
  };
  expect_may_start(cases);
}

// The mark goes once an answer of the caller is taken whole, and an answer
// started under it lets the next closed caller's start when it ends.
TEST(UnsentShares, AClosedCallerIsLightAgainOnceItTakesAnAnswerWhole) {
  UnsentShares shares = shares_of({{"a", 0, 0, true}, {"b", 6, 1, true}});
  ASSERT_FALSE(shares.may_start("a"));
  shares.taken_whole("a");
  EXPECT_TRUE(shares.may_start("a"));

  shares.closed_unread("a");
  ASSERT_FALSE(shares.may_start("a"));
  shares.taken_whole("b");  // b's answer under way was started while it was heavy
  EXPECT_FALSE(shares.may_start("a"));
  shares.end("b");
  EXPECT_TRUE(shares.may_start("a"));
}

// Bytes move from held for the making to made to counted, and a caller that
// holds nothing any more is forgotten: shares never grow with callers gone.
TEST(UnsentShares, ACallerHoldingNothingIsForgotten) {
  UnsentShares shares(64 * kMiB, 8 * kMiB, 8 * kMiB);
  shares.start("a");
  shares.remove("a", UnsentPart::reserved, 8 * kMiB);
  shares.add("a", UnsentPart::noted, 5 * kMiB);
  EXPECT_EQ(shares.total(UnsentPart::noted), 5 * kMiB);
  shares.remove("a", UnsentPart::noted, 5 * kMiB);
  shares.add("a", UnsentPart::unsent, 5 * kMiB);
  shares.end("a");
  EXPECT_EQ(shares.callers(), 1u);
  shares.remove("a", UnsentPart::unsent, 5 * kMiB);
  EXPECT_EQ(shares.callers(), 0u);
  EXPECT_EQ(shares.total(UnsentPart::unsent), 0u);
  shares.remove("b", UnsentPart::unsent, 1);  // never held: nothing to take
  EXPECT_EQ(shares.callers(), 0u);
}

}  // namespace
