#!/usr/bin/env bash
# The fault-injection run of the sync at length: ROUNDS rounds of a manager's
# changes (follow-ups, notes, calls with recordings, SMS, app messages) and of
# another desk's (new leads, follow-ups, completions, and phones, stages and
# owners of leads the desk holds, often while the desk's own phone change of
# the lead waits) through a centre that
# drops, loses, garbles and refuses answers at random from a fixed seed, with
# a pull every cycle and some cycles killed midway, then the drain; SEEDS
# seeds from 20261215. Prints per seed the changes, the centre's edits,
# requests, faults, kills, duplicates, lost and reverted changes, undone
# centre writes and the time to drain; the test fails on any duplicate, lost
# or reverted change or undone centre write.
#   bench/sync_faults.sh [ROUNDS] [SEEDS]   (default 300 and 1; the suite runs 12 and 3)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${CORVANTIS_BUILD_DIR:-$ROOT/build}"
CORVANTIS_FAULT_ROUNDS="${1:-300}" CORVANTIS_FAULT_SEEDS="${2:-1}" "$BUILD_DIR/tests/sync_test" \
  --gtest_filter='FaultInjection.*' | grep -E '^seed|OK|FAILED'
