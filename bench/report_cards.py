#!/usr/bin/env python3
"""Times ai.team and ai.agent, LumoAI's report cards, on a year of a team's calls.

Needs a workspace made by make_workspace.py with 31 users (leadership and 30
agents: `--users 31`); the first run gives it the calling history of
calls_queue.py (300,000 calls), spreads the finished calls over the last 365
days and gives every reviewed call the rubric marks and talk facts that a
review holds. Starts corvantis-crm --bridge on it and prints, through the
bridge, the median of ai.team and of ai.agent (the busiest agent) over 365
and 30 days; then each statement an agent's record reads beyond the team's
figures (which bench/reports.py times), straight through SQLite with its
plan, for that agent over the year.

    bench/make_workspace.py --dir /tmp/crm-cards --users 31
    bench/report_cards.py --dir /tmp/crm-cards --binary build/corvantis-crm
"""
import argparse, http.client, json, os, random, sqlite3, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calls_queue import prepare  # noqa: E402
from reports import engine_sql  # noqa: E402
from timing import DEFAULT_BINARY, call, free_port, samples_ms, start_bridge, stop_bridge, summary, time_statement  # noqa: E402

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


def time_raw(path, agent, count):
    db = sqlite3.connect(path)
    now = time.time()
    year = (agent, iso(now - YEAR), iso(now))
    total = 0.0
    for name, source, constant in [("review counts", STATS, "kReviewCounts"), ("daily scores", STATS, "kDailyScores"),
                                   ("rubric marks", STATS, "kRubricMarks")]:
        total += time_statement(db, f"one agent's {name:13}", engine_sql(source, constant), year, count)
    print(f"sqlite  one agent's reviews, sum of medians: {total:.1f} ms (the team's report reads them for each agent)")
    time_statement(db, "one agent's calls by hour", engine_sql(CARD, "kCallsAtHours"), year[:2], count)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py --users 31")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--calls", type=int, default=300_000)
    parser.add_argument("--count", type=int, default=5)
    args = parser.parse_args()
    path = os.path.join(args.dir, "crm.db")
    prepare(path, args.calls)
    spread_over_a_year(path)
    agent = busiest_agent(path)
    port = free_port()
    proc = start_bridge(args.binary, args.dir, port)
    try:
        time_bridge(port, agent, args.count)
    finally:
        stop_bridge(proc)
    time_raw(path, agent, 3)


if __name__ == "__main__":
    main()
