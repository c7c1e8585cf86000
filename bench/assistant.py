#!/usr/bin/env python3
"""Times local ai.ask answers through the bridge, beside the raw SQLite time of
the statements behind the desk-now and today answers.

Needs a workspace made by make_workspace.py. Works on a copy of it (every
question writes its conversation), asks each question as leadership and as an
agent, and prints the median and 99th percentile of each; then each counting
statement of the two answers straight through SQLite with its plan, so the
engine's share can be told from the database's. The goal: every local answer
under 300 ms at the median.

    bench/assistant.py --dir /tmp/crm-big
"""
import argparse, http.client, os, shutil, sqlite3, statistics, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import AGENT_ID, DEFAULT_BINARY, TOKENS, call, free_port, plan, raw_samples, samples_ms, start_bridge, stop_bridge, summary  # noqa: E402

QUESTIONS = {
    "desk now": "hello",
    "today": "What happened today?",
    "who to call first": "Who should I call first?",
    "one agent (a name)": "How is Dilnoza doing?",
}

ANSWERED = "('interested','trial_booked','enrolled','callback','not_interested')"
WAITING = ("SELECT COUNT(*) FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.key = 'new' AND "
           "l.do_not_contact = 0 AND NOT EXISTS (SELECT 1 FROM calls c WHERE c.lead_id = l.id) AND NOT EXISTS "
           "(SELECT 1 FROM messages m WHERE m.lead_id = l.id AND m.direction = 'out' AND m.user_id IS NOT NULL)")


def instant(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def statements(agent):
    """The answers' statements as the engine builds them, for leadership or one agent."""
    now = int(time.time())
    local = now + 5 * 3600
    day_start = instant(local - local % 86400 - 5 * 3600)
    own = f" AND l.owner_id = {agent}" if agent else ""
    scope = f" AND (l.owner_id = {agent} OR l.owner_id IS NULL)" if agent else ""
    tasks = f" AND assignee_id = {agent}" if agent else ""
    user = f" AND user_id = {agent}" if agent else ""
    won = "SELECT COUNT(*) FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'won' AND l.stage_changed_at >= ?"
    return [
        ("open", "SELECT COUNT(*) FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'open'" + own, []),
        ("hot", "SELECT COUNT(*) FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = 'open' AND "
         "l.temperature = 'hot'" + own, []),
        ("enrolled 30 days", won + own, [instant(now - 30 * 86400)]),
        ("families waiting", "SELECT COUNT(DISTINCT m.lead_id) FROM messages m JOIN leads l ON l.id = m.lead_id "
         "WHERE m.direction = 'in' AND m.seen = 0" + own, []),
        ("overdue", "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?" + tasks, [instant(now)]),
        ("not called yet", WAITING + scope, []),
        ("came in today", "SELECT COUNT(*) FROM leads l WHERE l.created_at >= ?" + scope, [day_start]),
        ("calls today", f"SELECT COUNT(*) AS calls, COALESCE(SUM(CASE WHEN outcome IN {ANSWERED} THEN 1 ELSE 0 END), 0) "
         "AS answered, COALESCE(SUM(duration_sec), 0) AS seconds FROM calls WHERE outcome IS NOT NULL AND "
         "started_at >= ?" + user, [day_start]),
        ("sent today", "SELECT COUNT(*) FROM messages WHERE direction = 'out' AND created_at >= ?" + user, [day_start]),
    ]


def time_bridge(port, count):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    worst = 0.0
    for who in ("admin", "agent"):
        for label, question in QUESTIONS.items():
            ask = lambda: call(conn, "ai.ask", {"text": question}, TOKENS[who])  # noqa: E731
            samples = samples_ms(ask, count, warm=2)
            worst = max(worst, statistics.median(samples))
            print(f"bridge {who:5} {label:18} {summary(samples)}")
    return worst


def time_raw(path, count):
    db = sqlite3.connect(path)
    for who, agent in (("admin", None), ("agent", AGENT_ID)):
        total = 0.0
        for label, sql, params in statements(agent):
            samples, _ = raw_samples(db, sql, params, count)
            total += statistics.median(samples)
            print(f"sqlite {who:5} {label:18} {summary(samples)}  plan: {plan(db, sql, params)}")
        print(f"sqlite {who:5} all of them: {total:.2f} ms at the median")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace folder made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=20)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="crm-assistant-") as copy:
        for name in os.listdir(args.dir):
            if name.startswith("crm.db"):
                shutil.copy(os.path.join(args.dir, name), copy)
        port = free_port()
        proc = start_bridge(args.binary, copy, port)
        try:
            worst = time_bridge(port, args.count)
        finally:
            stop_bridge(proc)
        time_raw(os.path.join(copy, "crm.db"), args.count)
    print(f"slowest median through the bridge: {worst:.2f} ms (goal: under 300 ms)")


if __name__ == "__main__":
    main()
