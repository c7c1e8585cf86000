#!/usr/bin/env python3
"""Times every local ai.ask answer and ai.insights through the bridge, beside
the raw SQLite time of the statements behind the desk-now and today answers
and of the heaviest statements of the other answers, the cards and the facts
brief.

Needs a workspace made by make_workspace.py. Works on a copy of it (every
question writes its conversation), asks each question as leadership and as an
agent, and prints the median and 99th percentile of each; then each counting
statement of the two answers straight through SQLite with its plan, so the
engine's share can be told from the database's. The goals: every local answer
under 300 ms at the median, ai.insights under 200 ms. The facts brief is built
only for a question to the centre; its reads are timed here as the operations
that build the same lists (calls.queue, reports.overview, ai.insights, ai.team
over 30 days) and their sum is printed as the brief's estimate.

    bench/assistant.py --dir /tmp/crm-big
"""
import argparse, http.client, os, shutil, sqlite3, statistics, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import AGENT_ID, DEFAULT_BINARY, TOKENS, call, plan, raw_samples, samples_ms, start_bridge, stop_bridge, summary  # noqa: E402

QUESTIONS = {
    "desk now": "hello",
    "today": "What happened today?",
    "who to call first": "Who should I call first?",
    "one agent (a name)": "How is Dilnoza doing?",
    "team": "How is the team doing?",
    "lost leads": "Why are we losing leads?",
    "sources": "Which source brings the families who enrol?",
    "forecast": "What is the forecast for this month?",
    "first response": "How fast do we respond?",
    "hot leads": "Which leads are hot?",
    "funnel": "Where are leads stuck in the funnel?",
    "message (template)": "Write a welcome message",
}

# The operations the facts brief builds its lists from, asked as the asker.
BRIEF_PARTS = {
    "calls.queue": {},
    "reports.overview": {"days": 30},
    "ai.insights": {},
    "ai.team": {"days": 30},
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


def time_operations(port, count):
    """ai.insights (goal under 200 ms) and the reads of the facts brief."""
    conn = http.client.HTTPConnection("127.0.0.1", port)
    medians = {}
    for op, args in BRIEF_PARTS.items():
        samples = samples_ms(lambda: call(conn, op, args, TOKENS["admin"]), count, warm=2)  # noqa: B023
        medians[op] = statistics.median(samples)
        print(f"bridge admin {op:18} {summary(samples)}")
    print(f"facts brief estimate (sum of its reads' medians): {sum(medians.values()):.2f} ms (goal: under 200 ms)")
    return medians["ai.insights"]


def other_statements(agent):
    """The heaviest statements of the answers and cards beyond desk now and today."""
    now = int(time.time())
    own = f" AND l.owner_id = {agent}" if agent else ""
    scope = f" AND (l.owner_id = {agent} OR l.owner_id IS NULL)" if agent else ""
    lead_select = ("SELECT l.*, s.key AS stage_key, s.name AS stage_name FROM leads l CROSS JOIN stages s ON s.id = "
                   "l.stage_id")
    return [
        ("hot leads", lead_select + " WHERE s.kind = 'open' AND l.temperature = 'hot'" + own +
         " ORDER BY l.score DESC, l.id", []),
        ("silent hot leads page", "SELECT l.id FROM leads l INDEXED BY leads_hot_quiet CROSS JOIN stages s ON s.id = "
         "l.stage_id WHERE s.kind = 'open' AND l.temperature = 'hot' AND l.do_not_contact = 0 AND "
         "COALESCE(l.last_contact_at, l.created_at) < ?1 AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = "
         "l.id AND m.created_at >= ?1)" + own + " ORDER BY l.score DESC, l.id LIMIT 16", [instant(now - 3 * 86400)]),
        ("silent hot leads count", "SELECT COUNT(*) FROM leads l INDEXED BY leads_hot_quiet CROSS JOIN stages s ON "
         "s.id = l.stage_id WHERE s.kind = 'open' AND l.temperature = 'hot' AND l.do_not_contact = 0 AND "
         "COALESCE(l.last_contact_at, l.created_at) < ?1 AND l.id NOT IN (SELECT m.lead_id FROM messages m INDEXED BY "
         "messages_created WHERE m.created_at >= ?1)" + own, [instant(now - 3 * 86400)]),
        ("waiting new leads, 8", "SELECT l.id FROM stages s CROSS JOIN leads l INDEXED BY leads_stage_newest ON "
         "l.stage_id = s.id" + WAITING[WAITING.index(" WHERE"):] + " AND l.created_at <= '9999'" + scope +
         " ORDER BY l.created_at, l.id LIMIT 8", []),
        ("unanswered messages", "SELECT l.id AS id, m.body AS body, MAX(m.created_at) AS created_at FROM messages m "
         "JOIN leads l ON l.id = m.lead_id WHERE m.direction = 'in' AND m.seen = 0" + own +
         " GROUP BY l.id ORDER BY created_at DESC", []),
        ("lost reasons 90 days", "SELECT COALESCE(NULLIF(l.lost_reason, ''), 'No reason written') AS reason, COUNT(*) "
         "AS leads, COALESCE(SUM(l.value), 0) AS fees FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = "
         "'lost' AND l.stage_changed_at >= ?" + own + " GROUP BY reason ORDER BY leads DESC", [instant(now - 90 * 86400)]),
        ("funnel stages", "SELECT s.name, COUNT(l.id), COALESCE(SUM(l.value), 0) FROM stages s LEFT JOIN leads l ON "
         "l.stage_id = s.id" + own + " GROUP BY s.id ORDER BY s.position", []),
        ("sources 90 days", "SELECT so.name, so.monthly_cost, COUNT(l.id), COALESCE(SUM(CASE WHEN s.kind = 'won' THEN "
         "1 ELSE 0 END), 0) FROM leads l INDEXED BY leads_created_source CROSS JOIN sources so ON so.id = l.source_id "
         "CROSS JOIN stages s ON s.id = l.stage_id WHERE l.created_at >= ? GROUP BY so.id ORDER BY so.name",
         [instant(now - 90 * 86400)]),
        ("named-lead candidates", "SELECT l.id, l.full_name, l.student_name FROM leads l WHERE 1 = 1" + scope +
         " ORDER BY l.updated_at DESC LIMIT 5000", []),
        ("message lead names", "SELECT id, full_name FROM leads INDEXED BY leads_full_name", []),
    ]


def time_raw(path, count):
    db = sqlite3.connect(path)
    for who, agent in (("admin", None), ("agent", AGENT_ID)):
        total = 0.0
        for label, sql, params in statements(agent):
            samples, _ = raw_samples(db, sql, params, count)
            total += statistics.median(samples)
            print(f"sqlite {who:5} {label:18} {summary(samples)}  plan: {plan(db, sql, params)}")
        print(f"sqlite {who:5} all of them: {total:.2f} ms at the median")
        for label, sql, params in other_statements(agent):
            samples, _ = raw_samples(db, sql, params, count)
            print(f"sqlite {who:5} {label:22} {summary(samples)}  plan: {plan(db, sql, params)}")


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
        proc = start_bridge(args.binary, copy)
        port = proc.port
        try:
            worst = time_bridge(port, args.count)
            insights = time_operations(port, args.count)
        finally:
            stop_bridge(proc)
        time_raw(os.path.join(copy, "crm.db"), args.count)
    print(f"slowest median through the bridge: {worst:.2f} ms (goal: under 300 ms)")
    print(f"ai.insights median: {insights:.2f} ms (goal: under 200 ms)")


if __name__ == "__main__":
    main()
