#!/usr/bin/env bash
# The fault-injection run of the sync at length: ROUNDS rounds of a manager's
# changes (follow-ups, notes, calls with recordings, SMS, app messages) through
# a centre that drops, loses and garbles answers at random from a fixed seed,
# then the drain. Prints the changes made, the requests, the faults injected
# and the time to drain; the test fails on any duplicate or lost change.
#   bench/sync_faults.sh [ROUNDS]   (default 300; the suite runs 12)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${CORVANTIS_BUILD_DIR:-$ROOT/build}"
CORVANTIS_FAULT_ROUNDS="${1:-300}" "$BUILD_DIR/tests/sync_test" --gtest_filter='FaultInjection.*' |
  grep -E '^changes|OK|FAILED'
