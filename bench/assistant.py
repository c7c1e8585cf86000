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
under 300 ms at the median, ai.insights under 200 ms.

The facts brief is built only for a question that goes to the centre: with
--brief the copy is then linked by hand to the `fake-centre` program on
loopback (centre mode, the centre's AI switched on, a centre key for the admin
and the agent, the sync switched off) and a question naming a lead and one
naming an agent are asked as each. For each, the time from sending the
question until the fake centre receives it (the local answer, the brief and
the submission) beside the same question answered on this computer alone
before the link: the difference is the brief's own build. The size of the
prompt the fake received, and of its facts, is printed with the length of each
list in them (goal: the brief under 200 ms and under 64 KB).

With --against OTHER_BINARY (and --brief-only) the two builds answer side by
side instead, each on a copy of its own linked to the same fake centre, the
question sent to each in turn, so that both see the same load: on a busy
machine the difference of the pairs says more than either median alone. The
leadership's question naming an agent is asked, as the slowest brief.

    bench/assistant.py --dir /tmp/crm-big [--brief] [--brief-only] [--against OTHER_BINARY]
"""
import argparse, http.client, json, os, shutil, sqlite3, statistics, sys, tempfile, time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from leads import newest_contact  # noqa: E402
from timing import AGENT_ID, DEFAULT_BINARY, TOKENS, call, plan, raw_samples, samples_ms, start_bridge, start_fake_centre, stop_bridge, summary  # noqa: E402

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
WAITING_WHERE = (" WHERE s.key = 'new' AND l.called_out = 0 AND l.do_not_contact = 0 AND NOT EXISTS (SELECT 1 FROM "
                 "calls c WHERE c.lead_id = l.id) AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = l.id AND "
                 "m.direction = 'out' AND m.user_id IS NOT NULL)")
WAITING_FROM = " FROM stages s CROSS JOIN leads l INDEXED BY leads_uncalled_by_created ON l.stage_id = s.id"
# As an engine that kept no `called_out` on the lead read them, probing every
# new lead's calls: the raw figures of a workspace such an engine opened.
WAITING_WHERE_PROBING = WAITING_WHERE.replace(" AND l.called_out = 0", "")
WAITING_FROM_PROBING = " FROM stages s CROSS JOIN leads l INDEXED BY leads_stage_newest ON l.stage_id = s.id"
WAITING_COUNT_FROM_PROBING = " FROM leads l JOIN stages s ON s.id = l.stage_id"


def waiting_reads(db):
    """The count and the first ids of the new leads waiting for a first call, as
    the engine that last opened the workspace reads them."""
    if "called_out" in {row[1] for row in db.execute("PRAGMA table_info(leads)")}:
        return "SELECT COUNT(*)" + WAITING_FROM + WAITING_WHERE, "SELECT l.id" + WAITING_FROM + WAITING_WHERE
    return ("SELECT COUNT(*)" + WAITING_COUNT_FROM_PROBING + WAITING_WHERE_PROBING,
            "SELECT l.id" + WAITING_FROM_PROBING + WAITING_WHERE_PROBING)


WAITING_COUNT, WAITING_IDS = None, None  # set by time_raw for the workspace measured


def instant(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def statements(agent):
    """The answers' statements as the engine builds them, for leadership or one agent."""
    now = int(time.time())
    local = now + 5 * 3600
    day_start = instant(local - local % 86400 - 5 * 3600)
    own = f" AND l.owner_id = {agent}" if agent else ""
    scope = f" AND (l.owner_id = {agent} OR l.owner_id IS NULL)" if agent else ""
    # today's new leads are found by the time they came in, the owner checked on each
    checked_scope = f" AND (+l.owner_id = {agent} OR +l.owner_id IS NULL)" if agent else ""
    tasks = f" AND assignee_id = {agent}" if agent else ""
    user = f" AND user_id = {agent}" if agent else ""
    of_kind = "SELECT COUNT(*) FROM leads l WHERE l.stage_id IN (SELECT id FROM stages WHERE kind = '{}')"
    won = of_kind.format("won") + " AND l.stage_changed_at >= ?"
    return [
        ("open", of_kind.format("open") + own, []),
        ("hot", of_kind.format("open") + " AND l.temperature = 'hot'" + own, []),
        ("enrolled 30 days", won + own, [instant(now - 30 * 86400)]),
        ("families waiting", "SELECT COUNT(DISTINCT m.lead_id) FROM messages m JOIN leads l ON l.id = m.lead_id "
         "WHERE m.direction = 'in' AND m.seen = 0" + own, []),
        ("overdue", "SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?" + tasks, [instant(now)]),
        ("not called yet", WAITING_COUNT + scope, []),
        ("came in today", "SELECT COUNT(*) FROM leads l WHERE l.created_at >= ?" + checked_scope, [day_start]),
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
    return [
        # every hot lead with its newest contact, in one pass; the eight listed are then read whole
        ("hot leads", f"SELECT l.id, l.last_contact_at, l.created_at, ({newest_contact('l.id')}) FROM leads l CROSS JOIN "
         "stages s ON s.id = l.stage_id WHERE s.kind = 'open' AND l.temperature = 'hot'" + own +
         " ORDER BY l.score DESC, l.id", []),
        ("silent hot leads page", "SELECT l.id FROM leads l INDEXED BY leads_hot_quiet CROSS JOIN stages s ON s.id = "
         "l.stage_id WHERE s.kind = 'open' AND l.temperature = 'hot' AND l.do_not_contact = 0 AND "
         "COALESCE(l.last_contact_at, l.created_at) < ?1 AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = "
         "l.id AND m.created_at >= ?1)" + own + " ORDER BY l.score DESC, l.id LIMIT 16", [instant(now - 3 * 86400)]),
        ("silent hot leads count", "SELECT COUNT(*) FROM leads l INDEXED BY leads_hot_quiet CROSS JOIN stages s ON "
         "s.id = l.stage_id WHERE s.kind = 'open' AND l.temperature = 'hot' AND l.do_not_contact = 0 AND "
         "COALESCE(l.last_contact_at, l.created_at) < ?1 AND l.id NOT IN (SELECT m.lead_id FROM messages m INDEXED BY "
         "messages_created WHERE m.created_at >= ?1)" + own, [instant(now - 3 * 86400)]),
        ("waiting new leads, 8", WAITING_IDS + " AND l.created_at <= '9999'" + scope +
         " ORDER BY l.created_at, l.id LIMIT 8", []),
        ("unanswered messages", "SELECT l.id AS id, m.body AS body, MAX(m.created_at) AS created_at FROM messages m "
         "JOIN leads l ON l.id = m.lead_id WHERE m.direction = 'in' AND m.seen = 0" + own +
         " GROUP BY l.id ORDER BY created_at DESC", []),
        ("lost reasons 90 days", "SELECT COALESCE(NULLIF(l.lost_reason, ''), 'No reason written') AS reason, COUNT(*) "
         "AS leads, COALESCE(SUM(l.value), 0) AS fees FROM leads l JOIN stages s ON s.id = l.stage_id WHERE s.kind = "
         "'lost' AND l.stage_changed_at >= ?" + own + " GROUP BY reason ORDER BY leads DESC", [instant(now - 90 * 86400)]),
        ("funnel stages", "SELECT s.name, COUNT(l.id), COALESCE(SUM(l.value), 0) FROM stages s LEFT JOIN leads l "
         "INDEXED BY leads_stage_owner_value ON l.stage_id = s.id" + own + " GROUP BY s.id ORDER BY s.position", []),
        ("forecast pipeline", "SELECT COALESCE(SUM(s.probability), 0) / 100.0, COALESCE(SUM(l.value * s.probability), "
         "0) / 100 FROM stages s CROSS JOIN leads l INDEXED BY leads_stage_owner_value ON l.stage_id = s.id WHERE "
         "s.kind = 'open'", []),
        ("sources 90 days", "SELECT so.name, so.monthly_cost, COUNT(l.id), COALESCE(SUM(CASE WHEN s.kind = 'won' THEN "
         "1 ELSE 0 END), 0) FROM leads l INDEXED BY leads_created_source CROSS JOIN sources so ON so.id = l.source_id "
         "CROSS JOIN stages s ON s.id = l.stage_id WHERE l.created_at >= ? GROUP BY so.id ORDER BY so.name",
         [instant(now - 90 * 86400)]),
        ("named-lead candidates", "SELECT l.id, l.full_name, l.student_name FROM leads l WHERE 1 = 1" + scope +
         " ORDER BY l.updated_at DESC LIMIT 5000", []),
        ("message lead names", "SELECT id, full_name FROM leads INDEXED BY leads_full_name", []),
    ]


def time_raw(path, count):
    global WAITING_COUNT, WAITING_IDS
    db = sqlite3.connect(path)
    WAITING_COUNT, WAITING_IDS = waiting_reads(db)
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


def fake_request(port, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1{path}", data=data,
                                     method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())["data"]


def brief_questions(path):
    """A question naming one of the agent's leads, and one naming the agent, as someone would ask them."""
    db = sqlite3.connect(path)
    lead = db.execute("SELECT full_name FROM leads WHERE owner_id = ? ORDER BY updated_at DESC LIMIT 1",
                      (AGENT_ID,)).fetchone()[0]
    agent = db.execute("SELECT full_name FROM users WHERE id = ?", (AGENT_ID,)).fetchone()[0]
    db.close()
    return {"names a lead": f"What should I tell {lead} about the course?",
            "names an agent": f"How is {agent.split()[0]} doing this month?"}


def link_to_fake(path, fake_port):
    """Links the copy to the fake centre as a finished link leaves it, with nothing for the sync to push."""
    keys = {1: fake_request(fake_port, "/auth/role-login/", {"username": "director", "password": "director-pass"}),
            AGENT_ID: fake_request(fake_port, "/auth/role-login/", {"username": "aziza", "password": "aziza-pass"})}
    origin = f"http://127.0.0.1:{fake_port}"
    centre = {"origin": origin, "host": f"127.0.0.1:{fake_port}", "base": origin + "/api/v1",
              "slug": "bright-future", "name": "Bright Future", "timezone": "Asia/Tashkent"}
    db = sqlite3.connect(path)
    with db:
        db.execute("UPDATE sync_control SET active = 0, pulling = 0 WHERE id = 1")
        for name, value in (("workspace_mode", "centre"), ("centre", centre), ("centre_features", {"ai": True})):
            db.execute("INSERT INTO settings (key, value_json) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json", (name, json.dumps(value)))
        for user, key in keys.items():
            db.execute("UPDATE users SET external_id = ?1 WHERE id = ?2", (f"staff:{user}", user))
            db.execute("INSERT INTO centre_keys (user_id, key, created_at) VALUES (?1, ?2, '2026-12-14T00:00:00Z') "
                       "ON CONFLICT(user_id) DO UPDATE SET key = excluded.key", (user, key["access"]))
    db.close()


def facts_of(prompt):
    """The facts JSON at the head of a prompt the desk sent."""
    head = "Facts (JSON):\n"
    return json.JSONDecoder().raw_decode(prompt[len(head):])[0] if prompt.startswith(head) else {}


def list_lengths(facts):
    lengths = {key: len(value) for key, value in sorted(facts.items()) if isinstance(value, list)}
    if isinstance(facts.get("now"), dict):
        lengths["now.new_leads_not_contacted_yet"] = len(facts["now"].get("new_leads_not_contacted_yet", []))
    return " ".join(f"{key}={n}" for key, n in lengths.items())


def time_locally(port, questions, count):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    medians = {}
    for who in ("admin", "agent"):
        for label, question in questions.items():
            samples = samples_ms(lambda: call(conn, "ai.ask", {"text": question}, TOKENS[who]), count, warm=1)  # noqa: B023
            medians[(who, label)] = statistics.median(samples)
            print(f"local  {who:5} {label:15} {summary(samples)}")
    return medians


def time_to_centre(port, fake_port, questions, count, local):
    """Each question asked count times; the time until the fake centre had it, and what came with it."""
    conn = http.client.HTTPConnection("127.0.0.1", port)
    worst_brief, largest = 0.0, 0
    for who in ("admin", "agent"):
        for label, question in questions.items():
            waits, sizes = [], []
            for run in range(count + 1):
                sent = time.time() * 1000
                reply = call(conn, "ai.ask", {"text": question}, TOKENS[who])
                job = fake_request(fake_port, "/fake/ai-jobs/")[-1]
                if reply["reply"]["source"] != "centre":
                    sys.exit(f"the question went unanswered by the centre: {reply}")
                if run == 0:
                    continue  # the first warms the brief's statements
                waits.append(job["received_at_ms"] - sent)
                sizes.append(len(job["prompt"].encode()))
            brief = statistics.median(waits) - local[(who, label)]
            worst_brief, largest = max(worst_brief, brief), max(largest, max(sizes))
            facts = facts_of(job["prompt"])
            print(f"centre {who:5} {label:15} until received {summary(waits)}; brief about {brief:.1f} ms; "
                  f"prompt {max(sizes):,} bytes, facts {len(json.dumps(facts, ensure_ascii=False).encode()):,} "
                  f"bytes; lists: {list_lengths(facts)}")
    print(f"the facts brief: slowest about {worst_brief:.1f} ms (goal: under 200 ms), largest prompt "
          f"{largest:,} bytes (goal: under 65,536)")


def time_brief(binary, copy, count):
    path = os.path.join(copy, "crm.db")
    questions = brief_questions(path)
    proc = start_bridge(binary, copy)
    try:
        local = time_locally(proc.port, questions, count)
    finally:
        stop_bridge(proc)
    fake = start_fake_centre()
    fake_port = fake.port
    try:
        link_to_fake(path, fake_port)
        proc = start_bridge(binary, copy)
        try:
            time_to_centre(proc.port, fake_port, questions, count, local)
        finally:
            stop_bridge(proc)
    finally:
        fake.terminate()
        fake.wait()


def time_brief_pairs(binaries, copies, count):
    """The leadership's brief of the question naming an agent, the builds asked in turn."""
    path = os.path.join(copies[0], "crm.db")
    question = brief_questions(path)["names an agent"]
    fake = start_fake_centre()
    bridges = []
    try:
        for copy in copies:
            link_to_fake(os.path.join(copy, "crm.db"), fake.port)
        bridges = [start_bridge(binary, copy) for binary, copy in zip(binaries, copies)]
        conns = [http.client.HTTPConnection("127.0.0.1", bridge.port) for bridge in bridges]
        ask = [lambda conn=conn: call(conn, "ai.ask", {"text": question}, TOKENS["admin"]) for conn in conns]
        for warm in ask:
            samples_ms(warm, 0, warm=2)
        samples = [[], []]
        for run in range(count):
            for k in ((0, 1) if run % 2 == 0 else (1, 0)):  # neither always goes first
                samples[k] += samples_ms(ask[k], 1)
        for binary, taken in zip(binaries, samples):
            print(f"pair   admin names an agent  {binary}: until answered {summary(taken)}")
        differences = [b - a for a, b in zip(*samples)]
        print(f"pair   the second build less the first, median of the pairs: {statistics.median(differences):.1f} ms")
    finally:
        for bridge in bridges:
            stop_bridge(bridge)
        fake.terminate()
        fake.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace folder made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--brief", action="store_true", help="then time the facts brief against the fake centre")
    parser.add_argument("--brief-only", action="store_true", help="time only the facts brief")
    parser.add_argument("--brief-count", type=int, default=7, help="questions of each kind sent to the fake centre")
    parser.add_argument("--against", help="with --brief-only: a second build, asked in turn with --binary")
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}")

    with tempfile.TemporaryDirectory(prefix="crm-assistant-") as copy:
        for name in os.listdir(args.dir):
            if name.startswith("crm.db"):
                shutil.copy(os.path.join(args.dir, name), copy)
        if args.brief_only and args.against:
            second = os.path.join(copy, "second")
            os.mkdir(second)
            for name in os.listdir(copy):
                if name.startswith("crm.db"):
                    shutil.copy(os.path.join(copy, name), second)
            time_brief_pairs([args.binary, args.against], [copy, second], args.brief_count)
            print(f"load average at the end: {os.getloadavg()}")
            return
        if args.brief_only:
            time_brief(args.binary, copy, args.brief_count)
            print(f"load average at the end: {os.getloadavg()}")
            return
        proc = start_bridge(args.binary, copy)
        port = proc.port
        try:
            worst = time_bridge(port, args.count)
            insights = time_operations(port, args.count)
        finally:
            stop_bridge(proc)
        time_raw(os.path.join(copy, "crm.db"), args.count)
        if args.brief:
            time_brief(args.binary, copy, args.brief_count)
    print(f"slowest median through the bridge: {worst:.2f} ms (goal: under 300 ms)")
    print(f"ai.insights median: {insights:.2f} ms (goal: under 200 ms)")
    print(f"load average at the end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
