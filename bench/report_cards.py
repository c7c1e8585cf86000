#!/usr/bin/env python3
"""Times ai.team and ai.agent, LumoAI's report cards, on a year of a team's calls.

Needs a workspace made by make_workspace.py with 31 users (leadership and 30
agents: `--users 31`); the first run gives it the calling history of
calls_queue.py (300,000 calls), spreads the finished calls over the last 365
days and gives every reviewed call the rubric marks and talk facts that a
review holds. Starts corvantis-crm --bridge on it and prints, through the
bridge, the median of ai.team and of ai.agent (the busiest agent) over 365
and 30 days; then, straight through SQLite with their plans, the statements
of the team's figures of the year (the sliced ones slice by slice, as the
engine reads them at once) and each statement a card reads beyond them, for
that agent over the year. Between the two, while one thread polls
events.since as an agent back to back (as every open window does), it runs
ai.team and ai.agent over the year in turn and prints the polls' longest
time beside a poll's own: the cards must not hold the polls up. With
--raw-only it skips the bridge.

    bench/make_workspace.py --dir /tmp/crm-cards --users 31
    bench/report_cards.py --dir /tmp/crm-cards --binary build/corvantis-crm
"""
import argparse, http.client, json, os, random, sqlite3, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calls_queue import prepare  # noqa: E402
from poll_wait import Poller, phase  # noqa: E402
from reports import FIGURES, OVERVIEW_SQL, PARTED, engine_sql, id_parts  # noqa: E402
from timing import DEFAULT_BINARY, call, samples_ms, start_bridge, stop_bridge, summary, time_statement  # noqa: E402

STATS = "src/lumoai/agent_stats.cpp"
CARD = "src/lumoai/report_card.cpp"
RUBRIC = ["greeting", "discovery", "value", "objections", "closing", "script", "tone"]
YEAR = 365 * 86400


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def spread_over_a_year(path):
    """Finished calls over the last 365 days, and reviews with marks and facts; each done once."""
    db = sqlite3.connect(path, isolation_level=None)
    rng = random.Random(20261214)
    now = int(time.time())
    db.execute("BEGIN")
    oldest = db.execute("SELECT MIN(started_at) FROM calls WHERE outcome IS NOT NULL").fetchone()[0]
    if oldest and oldest > iso(now - 300 * 86400):
        ids = [row[0] for row in db.execute("SELECT id FROM calls WHERE outcome IS NOT NULL")]
        db.executemany("UPDATE calls SET started_at = ?, ended_at = ? WHERE id = ?",
                       ((iso(t), iso(t + 90), i) for i in ids for t in [now - rng.randrange(YEAR)]))
    reviewed = db.execute("SELECT id, ai_json FROM calls WHERE ai_json IS NOT NULL "
                          "AND json_type(ai_json, '$.rubric') IS NULL").fetchall()

    def full(row):
        review = json.loads(row[1])
        review["rubric"] = [{"key": key, "score": rng.randrange(3, 11)} for key in RUBRIC]
        review["facts"] = {"ask_done": rng.randrange(0, 3), "ask_total": 2, "price_first": rng.random() < 0.2,
                           "agent_words": rng.randrange(40, 400), "client_words": rng.randrange(40, 400)}
        return json.dumps(review), row[0]
    db.executemany("UPDATE calls SET ai_json = ? WHERE id = ?", (full(row) for row in reviewed))
    db.execute("COMMIT")
    db.close()


def busiest_agent(path):
    db = sqlite3.connect(path)
    return db.execute("SELECT user_id FROM calls WHERE outcome IS NOT NULL GROUP BY user_id "
                      "ORDER BY COUNT(*) DESC LIMIT 1").fetchone()[0]


def time_bridge(port, agent, count):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for days in (365, 30):
        samples = samples_ms(lambda: call(conn, "ai.team", {"days": days}), count, warm=1)
        reply = call(conn, "ai.team", {"days": days})
        print(f"bridge  ai.team {days:3} days: {summary(samples)}  agents={len(reply['agents'])} "
              f"calls={reply['totals']['calls']} insights={[card['id'] for card in reply['insights']]}")
        samples = samples_ms(lambda: call(conn, "ai.agent", {"user_id": agent, "days": days}), count, warm=1)
        reply = call(conn, "ai.agent", {"user_id": agent, "days": days})
        print(f"bridge  ai.agent {days:3} days (user {agent}): {summary(samples)}  calls={reply['metrics']['calls']} "
              f"score={reply['score']} best={len(reply['best_calls'])}")


def polls_beside(port, agent, rounds):
    """The events.since polls' times while the year's cards are built, beside a poll alone."""
    poller = Poller(port)
    poller.start()
    time.sleep(0.5)
    own = statistics.median(phase(poller, "poll alone (2 s)", lambda: time.sleep(2)))
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(rounds):
        for op, args in (("ai.team", {"days": 365}), ("ai.agent", {"user_id": agent, "days": 365})):
            samples = phase(poller, f"polls during {op}", lambda: call(conn, op, args))
            print(f"        the longest poll waited {max(samples) - own:.1f} ms behind {op}")
    poller.running = False
    poller.join()


def time_team_figures(db, count):
    """The team's figures of the year: each statement, and each slice of a sliced one."""
    for name, source, constant, params in OVERVIEW_SQL:
        if name.startswith("team: "):
            time_statement(db, f"{name:26}", engine_sql(source, constant), params(), count)
    now = time.time()
    year = (iso(now - YEAR), iso(now), None)
    for name, constant, count_parts in PARTED:
        parts = [time_statement(db, f"team: {name}, slice {k + 1} of {count_parts}", engine_sql(FIGURES, constant),
                                year + ids, count) for k, ids in enumerate(id_parts(db, count_parts))]
        print(f"sqlite  team: {name}, longest slice: {max(parts):.1f} ms, all slices {sum(parts):.1f} ms")


def time_raw(path, agent, count):
    db = sqlite3.connect(path)
    time_team_figures(db, count)
    now = time.time()
    year = (agent, iso(now - YEAR), iso(now))
    time_statement(db, "everyone's reviewed calls", engine_sql(STATS, "kReviewedByUser"), year[1:], count)
    total = 0.0
    for name, source, constant in [("review counts", STATS, "kReviewCounts"), ("daily scores", STATS, "kDailyScores"),
                                   ("rubric marks", STATS, "kRubricMarks")]:
        total += time_statement(db, f"one agent's {name:13}", engine_sql(source, constant), year, count)
    print(f"sqlite  one agent's reviews, sum of medians: {total:.1f} ms (the team's report reads them for each agent)")
    time_statement(db, "one agent's calls by hour", engine_sql(CARD, "kCallsAtHours"), year[:2], count)
    best = engine_sql(CARD, "kCallRows") + "DESC, f.started_at DESC LIMIT 3"
    time_statement(db, "one agent's best calls", best, year[:2], count)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py --users 31")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--calls", type=int, default=300_000)
    parser.add_argument("--count", type=int, default=5)
    parser.add_argument("--raw-only", action="store_true", help="only the statements straight through SQLite")
    args = parser.parse_args()
    path = os.path.join(args.dir, "crm.db")
    prepare(path, args.calls)
    spread_over_a_year(path)
    agent = busiest_agent(path)
    if not args.raw_only:
        proc = start_bridge(args.binary, args.dir)
        port = proc.port
        try:
            time_bridge(port, agent, args.count)
            polls_beside(port, agent, 2)
        finally:
            stop_bridge(proc)
    time_raw(path, agent, 3)


if __name__ == "__main__":
    main()
