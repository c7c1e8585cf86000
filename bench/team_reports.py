#!/usr/bin/env python3
"""Times ai.team and ai.agent over every period, two builds side by side, and
checks that both give the same answers.

Needs a workspace made by make_workspace.py; it is copied once into --work
(the reports keep the centre's words in the workspace). Each round starts
every build in turn on that copy and times, through the bridge, ai.team and
ai.agent (an agent's card asked by leadership and by the agent) over 7, 30,
90 and 365 days and the --custom periods, so that a busy machine weighs on
both builds alike; the rounds' medians come out per build. `--binary` is the
build measured, `--against` the one it is compared with.

`--compare` instead starts each build with its clock held at one instant
(libfaketime's `faketime`, which must be installed) and compares the JSON of
every answer over every period and role: a differential check.
`--against-work` gives the --against build a copy of its own (made from the
same workspace and opened once by that build): a build that keeps other
figures would otherwise build them again on the shared copy first.

The raw figures: a team's leads handled of the period before the year (the
walk over every lead touched after it, three seeks each, as it was read
before) and of the same period as the engine reads it now, stepped straight
through SQLite with the engine's page cache.

    bench/team_reports.py --dir /tmp/crm-big --work /tmp/crm-team --against /tmp/old/corvantis-crm
    bench/team_reports.py --dir /tmp/crm-big --work /tmp/crm-team --against /tmp/old/corvantis-crm --compare
"""
import argparse, http.client, json, os, re, signal, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (AGENT_ID, DEFAULT_BINARY, TOKENS, announced_port, call, copy_workspace, samples_ms,  # noqa: E402
                    start_bridge, stop_bridge, time_statement)

DAY = 86400
PERIODS = [7, 30, 90, 365]

# The three kinds of touch a lead's owner makes, on the rows, in [?1, ?2).
TOUCHED_IN_PERIOD = """
  EXISTS(SELECT 1 FROM activities a
         WHERE a.lead_id = t.lead_id AND a.user_id = t.owner_id AND a.created_at >= ?1 AND a.created_at < ?2)
  OR EXISTS(SELECT 1 FROM calls c
            WHERE c.lead_id = t.lead_id AND c.user_id = t.owner_id AND c.started_at >= ?1 AND c.started_at < ?2)
  OR EXISTS(SELECT 1 FROM messages m WHERE m.lead_id = t.lead_id AND m.user_id = t.owner_id AND m.direction = 'out'
            AND m.created_at >= ?1 AND m.created_at < ?2)"""

# How leads handled of a long period were read: every lead touched after the
# period's start, in the order of its latest touch, with three seeks each for
# the leads touched after its end.
LEADS_HANDLED_BEFORE = ("SELECT t.owner_id AS user_id FROM lead_owner_touches t WHERE t.last_at >= ?1 "
                        "AND (t.last_at < ?2 OR " + TOUCHED_IN_PERIOD + ")")

# How they are read now: every lead touched since the period's start, those
# touched again after its end marked late, then the period's kept touch days
# (counted up to twice the late leads first) when they are fewer than that.
LEADS_TOUCHED_SINCE = """SELECT t.lead_id, t.owner_id, t.last_at >= ?2 AS late FROM lead_owner_touches t
WHERE t.last_at >= ?1 AND (?3 IS NULL OR t.owner_id = ?3)"""
TOUCH_DAYS_UP_TO = "SELECT COUNT(*) FROM (SELECT 1 FROM lead_touch_days WHERE day >= ?1 AND day < ?2 LIMIT ?3)"
TOUCH_DAYS_IN_PERIOD = """
SELECT t.user_id, t.lead_id FROM lead_touch_days t
WHERE t.day >= ?3 AND t.day < ?4 AND t.last_at >= ?1 AND t.first_at < ?2"""


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def asks(periods):
    """(label, op, args, token) of every answer measured."""
    out = []
    for days in periods:
        out.append((f"ai.team {days:3} days", "ai.team", {"days": days}, TOKENS["admin"]))
        out.append((f"ai.agent {days:3} days (leadership)", "ai.agent", {"user_id": AGENT_ID, "days": days},
                    TOKENS["admin"]))
        out.append((f"ai.agent {days:3} days (the agent)", "ai.agent", {"user_id": AGENT_ID, "days": days},
                    TOKENS["agent"]))
    return out


def bridge(binary, folder, at=None):
    """A bridge of `binary` on the folder; its clock held at `at` (seconds) when given."""
    if at is None:
        return start_bridge(binary, folder)
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder, FAKETIME_DONT_FAKE_MONOTONIC="1", TZ="UTC")
    held = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(at))
    proc = subprocess.Popen(["faketime", "-f", held, binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE,
                            text=True, start_new_session=True)
    proc.port = announced_port(proc, "the bridge")
    return proc


def one_round(binary, folder, periods, count):
    proc = bridge(binary, folder)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", proc.port)
        return {label: statistics.median(samples_ms(lambda: call(conn, op, args, token), count, warm=1))
                for label, op, args, token in asks(periods)}
    finally:
        stop_bridge(proc)


def timed(args, folder, periods):
    builds = {"new": args.binary, "old": args.against} if args.against else {"new": args.binary}
    medians = {name: {} for name in builds}
    for r in range(args.rounds):
        load = os.getloadavg()[0]
        for name, binary in builds.items():
            for label, ms in one_round(binary, folder, periods, args.count).items():
                medians[name].setdefault(label, []).append(ms)
        print(f"round {r + 1} done, load {load:.1f}", flush=True)
    for label, _, _, _ in asks(periods):
        line = f"bridge  {label:34}"
        for name in builds:
            values = medians[name][label]
            line += (f"  {name} median {statistics.median(values):7.1f} ms "
                     f"(rounds {min(values):.1f}-{max(values):.1f})")
        print(line)


def answers(binary, folder, periods, at):
    proc = bridge(binary, folder, at)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", proc.port)
        return {label: call(conn, op, args, token) for label, op, args, token in asks(periods)}
    finally:
        # A held clock never lets the engine's timed waits end, so it is not
        # asked to stop; faketime runs it as a child in the same session.
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def compare(args, folder, periods):
    at = int(time.time()) - 3600
    new = answers(args.binary, folder, periods, at)
    old = answers(args.against, args.against_work or folder, periods, at)
    differ = [label for label in new if json.dumps(new[label], sort_keys=True) != json.dumps(old[label], sort_keys=True)]
    print(f"compare  {len(new)} answers at {iso(at)}: {len(new) - len(differ)} the same, {len(differ)} differ")
    for label in differ:
        print(f"  differs: {label}")
    return not differ


# The other reads of the team's figures of a period, as the engine runs them
# (?3 is one user's id, or null for everyone).
ANSWERED = "('interested','trial_booked','enrolled','callback','not_interested')"
PERIOD_READS = [
    ("finished calls, by user", f"""
SELECT user_id, COUNT(*) AS calls, CAST(TOTAL(duration_sec) AS INTEGER) AS seconds,
  COALESCE(SUM(CASE WHEN outcome IN {ANSWERED} THEN 1 ELSE 0 END), 0) AS answered,
  COALESCE(AVG(CASE WHEN outcome IN {ANSWERED} AND duration_sec > 0 THEN duration_sec END), 0) AS average
FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?2 AND (?3 IS NULL OR user_id = ?3)
GROUP BY user_id"""),
    ("reviewed calls, by user", """
SELECT user_id, COUNT(*) AS reviewed, COALESCE(AVG(score), 0) AS quality, COALESCE(AVG(adherence), 0) AS adherence
FROM call_review_figures
WHERE finished = 1 AND started_at >= ?1 AND started_at < ?2 AND (?3 IS NULL OR user_id = ?3)
GROUP BY user_id"""),
    ("messages out, by user", """
SELECT user_id, COUNT(*) AS n FROM messages
WHERE user_id IS NOT NULL AND (?3 IS NULL OR user_id = ?3) AND direction = 'out' AND created_at >= ?1
  AND created_at < ?2
GROUP BY user_id"""),
    ("first contacts of the period's new leads (all ids in one part)", """
SELECT l.owner_id AS user_id, l.created_at AS created_at, f.first_at AS first_at
FROM leads l NOT INDEXED LEFT JOIN lead_first_contacts f ON f.lead_id = l.id AND f.user_id = l.owner_id
WHERE l.id >= 0 AND l.id <= 9223372036854775807 AND l.owner_id IS NOT NULL AND (?3 IS NULL OR l.owner_id = ?3)
  AND l.created_at >= ?1 AND l.created_at < ?2"""),
    ("enrolments, by user", """
SELECT l.owner_id AS user_id, COUNT(*) AS enrolled, CAST(TOTAL(l.value * COALESCE(c.duration_months, 1)) AS INTEGER) AS revenue
FROM leads l LEFT JOIN courses c ON c.id = l.course_id
WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = 'won') AND l.owner_id IS NOT NULL AND l.value IS NOT NULL
  AND (?3 IS NULL OR l.owner_id = ?3) AND l.stage_changed_at >= ?1 AND l.stage_changed_at < ?2
GROUP BY l.owner_id"""),
    ("follow-ups done, by user", """
SELECT assignee_id AS user_id, COUNT(*) AS n FROM tasks
WHERE assignee_id IS NOT NULL AND (?3 IS NULL OR assignee_id = ?3) AND done_at >= ?1 AND done_at < ?2
GROUP BY assignee_id"""),
    ("reviewed calls counted, by user (an agent's card)", """
SELECT user_id, COUNT(*) AS n FROM call_review_figures WHERE started_at >= ?1 AND started_at < ?2
GROUP BY user_id"""),
    ("the team's new leads", "SELECT COUNT(*) FROM leads WHERE created_at >= ?1 AND created_at < ?2"),
    ("the team's finished calls",
     "SELECT COUNT(*) FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?2"),
    ("the team's messages out",
     "SELECT COUNT(*) FROM messages WHERE direction = 'out' AND created_at >= ?1 AND created_at < ?2"),
]
# One agent's reviews of the period (?1), read for every agent's card.
AGENT_REVIEW_READS = [
    ("one agent's review counts", """
SELECT COUNT(*) AS reviewed, COALESCE(SUM(discovery_skipped), 0) AS discovery_skipped,
  COALESCE(SUM(price_first), 0) AS price_first, CAST(TOTAL(agent_words) AS INTEGER) AS agent_words,
  CAST(TOTAL(client_words) AS INTEGER) AS client_words
FROM call_review_figures WHERE user_id = ?1 AND started_at >= ?2 AND started_at < ?3"""),
    ("one agent's review scores by day", """
SELECT date(started_at, '+5 hours') AS day, CAST(TOTAL(score_whole) AS INTEGER) AS total, COUNT(*) AS n
FROM call_review_figures WHERE user_id = ?1 AND started_at >= ?2 AND started_at < ?3
GROUP BY day"""),
    ("one agent's rubric marks", """
SELECT key, TOTAL(marks) AS marks FROM call_review_marks
WHERE user_id = ?1 AND started_at >= ?2 AND started_at < ?3
GROUP BY key"""),
]


# The same reads as the engine makes them now: the period's whole days from
# the figures kept per day and person, the days at its ends from the rows
# (?4 and ?5 the first and last day, ?6 the end of the first, ?7 the start of the last).
KEPT_READS = [
    ("finished calls, by user (kept days)", f"""
SELECT user_id, SUM(calls) AS calls, CAST(TOTAL(seconds) AS INTEGER) AS seconds, SUM(answered) AS answered,
  COALESCE(TOTAL(answered_seconds) / NULLIF(SUM(answered_timed), 0), 0) AS average
FROM (
  SELECT user_id, calls, seconds, answered, answered_timed, answered_seconds FROM user_day_calls
  WHERE day > ?4 AND day < ?5 AND (?3 IS NULL OR user_id = ?3)
  UNION ALL
  SELECT user_id, 1, duration_sec, outcome IN {ANSWERED}, outcome IN {ANSWERED} AND duration_sec > 0,
    CASE WHEN outcome IN {ANSWERED} AND duration_sec > 0 THEN duration_sec END
  FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1 AND started_at < ?6 AND (?3 IS NULL OR user_id = ?3)
  UNION ALL
  SELECT user_id, 1, duration_sec, outcome IN {ANSWERED}, outcome IN {ANSWERED} AND duration_sec > 0,
    CASE WHEN outcome IN {ANSWERED} AND duration_sec > 0 THEN duration_sec END
  FROM calls WHERE outcome IS NOT NULL AND started_at >= ?7 AND started_at < ?2 AND (?3 IS NULL OR user_id = ?3))
GROUP BY user_id"""),
    ("one agent's rubric marks (kept days)", """
SELECT key, TOTAL(marks) AS marks FROM (
  SELECT key, marks FROM user_day_marks WHERE user_id = ?3 AND day > ?4 AND day < ?5
  UNION ALL
  SELECT key, marks FROM call_review_marks WHERE user_id = ?3 AND started_at >= ?1 AND started_at < ?6
  UNION ALL
  SELECT key, marks FROM call_review_marks WHERE user_id = ?3 AND started_at >= ?7 AND started_at < ?2)
GROUP BY key"""),
]


def kept_days(frm, to):
    """The period's first and last day, the end of its first day and the start of its last, as the engine cuts it."""
    first, last = frm[:10], to[:10]
    past_first = first[:-1] + chr(ord(first[-1]) + 1)
    first_end = min(to, past_first)
    return [first, last, first_end, max(last, first_end)]


def busiest_agent(db, frm, to):
    row = db.execute("SELECT user_id FROM call_review_figures WHERE started_at >= ? AND started_at < ? "
                     "GROUP BY user_id ORDER BY COUNT(*) DESC LIMIT 1", [frm, to]).fetchone()
    return row[0] if row else AGENT_ID


def raw_period_reads(db, days, count):
    """Every read of a period's team figures but the leads handled, straight through SQLite."""
    now = int(time.time())
    frm, to = iso(now - days * DAY), iso(now)
    agent = busiest_agent(db, frm, to)
    print(f"the last {days} days: {frm} to {to}; the busiest agent {agent}")
    total = 0.0
    for label, sql in PERIOD_READS:
        params = [frm, to, None][:max(int(n) for n in re.findall(r"\?(\d)", sql))]
        total += time_statement(db, f"{days:3} days {label}", sql, params, count)
    for label, sql in AGENT_REVIEW_READS:
        total += time_statement(db, f"{days:3} days {label}", sql, [agent, frm, to], count)
    print(f"sqlite  {days:3} days: the reads above add up to {total:.1f} ms")
    if db.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'user_day_calls'").fetchone()[0]:
        team, agent_only = [frm, to, None] + kept_days(frm, to), [frm, to, agent] + kept_days(frm, to)
        time_statement(db, f"{days:3} days {KEPT_READS[0][0]}", KEPT_READS[0][1], team, count)
        time_statement(db, f"{days:3} days {KEPT_READS[1][0]}", KEPT_READS[1][1], agent_only, count)


def raw(folder, periods):
    """The slow statement as it was, beside what reads the same figure now."""
    import sqlite3
    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    now = int(time.time())
    frm, to = iso(now - 730 * DAY), iso(now - 365 * DAY)
    print(f"the period before the year: {frm} to {to}")
    time_statement(db, "leads handled, every lead touched after its start (before)", LEADS_HANDLED_BEFORE,
                   [frm, to], 5)
    time_statement(db, "leads handled, every lead touched since its start (now)", LEADS_TOUCHED_SINCE,
                   [frm, to, None], 5)
    time_statement(db, "leads handled, the period's touch days counted (now)", TOUCH_DAYS_UP_TO,
                   [frm[:10], to[:10] + "\x01", 200_000], 5)
    # The engine ends the days just after the last day's text; \x01 does so
    # here, as an argument cannot hold the engine's \0.
    time_statement(db, "leads handled, the period's touch days (now)", TOUCH_DAYS_IN_PERIOD,
                   [frm, to, frm[:10], to[:10] + "\x01"], 5)
    for days in periods:
        raw_period_reads(db, days, 5)
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="folder of a make_workspace.py workspace")
    parser.add_argument("--work", help="folder for the copy (made once; default: a new temporary one)")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--against", help="another build, timed in the same rounds")
    parser.add_argument("--custom", type=int, nargs="*", default=[45, 200], help="more periods, in days")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=5, help="calls of each answer a round")
    parser.add_argument("--compare", action="store_true", help="compare the answers of the two builds")
    parser.add_argument("--against-work", help="the --against build's own copy for --compare: a build that keeps "
                        "other figures builds them again on a shared copy, and answers only once they are built")
    parser.add_argument("--no-raw", action="store_true")
    parser.add_argument("--raw-only", action="store_true")
    args = parser.parse_args()
    periods = PERIODS + args.custom
    if args.work and os.path.exists(os.path.join(args.work, "crm.db")):
        folder = args.work
    else:
        folder = copy_workspace(os.path.join(args.dir, "crm.db"))
        if args.work:
            os.makedirs(args.work, exist_ok=True)
            os.replace(os.path.join(folder, "crm.db"), os.path.join(args.work, "crm.db"))
            folder = args.work
    print(f"workspace {folder}; load {os.getloadavg()}")
    if args.compare:
        if not args.against:
            sys.exit("--compare needs --against")
        sys.exit(0 if compare(args, folder, periods) else 1)
    if not args.raw_only:
        timed(args, folder, periods)
    if not args.no_raw:
        raw(folder, periods)


if __name__ == "__main__":
    main()
