#!/usr/bin/env python3
"""Times calls.queue, which every window's events poll rebuilds for its badge.

Needs a workspace made by make_workspace.py (100,000 leads, 200,000 tasks).
The first run gives it a calling history once: 300,000 finished calls (some
inbound, a third unanswered), open calls, hot leads, and follow-ups of the
kinds the queue reads (call, follow-up, trial). Then it starts corvantis-crm
--bridge on it, asks for the queue as the leadership account and as an agent,
and prints median and 99th percentile (and of reports.today, which rebuilds the
same queue); then it runs each source's SQL straight through SQLite with its
query plan, so the engine's share can be told from the database's.

With --empty-new the new leads are moved to the next stage first, so the later
sources are read as well: use it on a copy of the workspace.

    bench/calls_queue.py --dir /tmp/crm-big --binary build-calls/corvantis-crm
"""
import argparse, calendar, json, os, random, sqlite3, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_sqlite import RawDb  # noqa: E402
from timing import (LeanConnection, AGENT_ID, DEFAULT_BINARY, TOKENS, call, samples_ms, start_bridge,  # noqa: E402
                    stop_bridge, summary, time_statement)


NOW = int(time.time())
DAY = 86400
OUTCOMES = ["interested", "trial_booked", "enrolled", "callback", "not_interested", "wrong_number"] * 2 + \
           ["no_answer", "busy"] * 3


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def review(rng):
    """A call review as the assistant writes it, with the score the team's figures read."""
    return json.dumps({"score": rng.randrange(40, 101), "summary": "Reviewed", "strengths": [], "improvements": []})


def add_calls(db, rng, calls):
    """The calling history: finished calls (some inbound, a third unanswered; a
    third of the answered ones follow a script and are reviewed), one open call
    per agent, hot leads, and follow-ups of the kinds the queue reads. Every
    new lead but the ten newest has had an answered call, so that the queue's
    first source settles few places and its later sources are read too."""
    leads = db.execute("SELECT MAX(id) FROM leads").fetchone()[0]
    users = db.execute("SELECT MAX(id) FROM users").fetchone()[0]
    scripts = db.execute("SELECT COUNT(*) FROM scripts").fetchone()[0]

    def rows():
        for _ in range(calls):
            started = NOW - rng.randrange(180 * DAY)
            outcome = rng.choice(OUTCOMES)
            direction = "in" if rng.random() < 0.1 else "out"
            scripted = scripts and outcome not in ("no_answer", "busy") and rng.random() < 0.33
            steps = json.dumps([f"s{i}" for i in range(1, rng.randrange(2, 8))]) if scripted else "[]"
            yield (rng.randrange(1, leads + 1), rng.randrange(2, users + 1), direction, iso(started),
                   iso(started + 90), 90, outcome, rng.randrange(1, scripts + 1) if scripted else None, steps,
                   6 if scripted else 0, review(rng) if scripted else None)

    db.executemany("INSERT INTO calls (lead_id, user_id, direction, started_at, ended_at, duration_sec, outcome, "
                   "script_id, steps_done_json, steps_total, ai_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   rows())
    db.executemany("INSERT INTO calls (lead_id, user_id, started_at) VALUES (?, ?, ?)",
                   [(rng.randrange(1, leads + 1), u, iso(NOW - 60)) for u in range(2, users + 1)])
    new_leads = db.execute("SELECT l.id, COALESCE(l.owner_id, 2), l.created_at FROM leads l "
                           "JOIN stages s ON s.id = l.stage_id WHERE s.key = 'new' ORDER BY l.created_at DESC "
                           "LIMIT -1 OFFSET 10").fetchall()
    db.executemany("INSERT INTO calls (lead_id, user_id, direction, started_at, ended_at, duration_sec, outcome) "
                   "VALUES (?, ?, 'out', ?, ?, 60, 'callback')",
                   [(lead, owner, created, created) for lead, owner, created in new_leads])
    db.execute("UPDATE leads SET temperature = 'hot' WHERE id % 7 = 0")
    db.execute("UPDATE tasks SET kind = CASE id % 5 WHEN 0 THEN 'call' WHEN 1 THEN 'trial' WHEN 2 THEN 'meeting' "
               "ELSE 'follow_up' END")


def prepare(path, calls):
    """Gives a workspace made before make_workspace.py wrote calls its calling history."""
    db = sqlite3.connect(path, isolation_level=None)
    if db.execute("SELECT COUNT(*) FROM calls").fetchone()[0] >= calls:
        return
    db.execute("BEGIN")
    add_calls(db, random.Random(20261213), calls)
    db.execute("COMMIT")
    db.close()


def empty_new_stage(path):
    """Moves every new lead to the next stage, so the new-lead source finds none."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("UPDATE leads SET stage_id = (SELECT id FROM stages WHERE key = 'contacted') "
               "WHERE stage_id = (SELECT id FROM stages WHERE key = 'new')")
    db.close()


def start_of_centre_day():
    local = NOW + 5 * 3600
    return local - local % DAY - 5 * 3600


def end_of_centre_day():
    return iso(start_of_centre_day() + DAY)


def scoped(sql, user):
    lead = f" AND (l.owner_id = {user} OR l.owner_id IS NULL)" if user else ""
    task = f" AND (t.assignee_id = {user} OR l.owner_id = {user})" if user else ""
    return sql.replace("{lead}", lead).replace("{task}", task)


def ceiling_start():
    """The start of the centre day nine days back: follow-ups due before it are at the ceiling."""
    return iso(start_of_centre_day() - 9 * DAY)


FOLLOW_UPS = """SELECT t.id, t.lead_id, t.kind, t.due_at, t.created_at,
        (SELECT MAX(c.started_at) FROM calls c WHERE c.lead_id = t.lead_id AND c.direction = 'out'
         AND c.outcome IS NOT NULL) AS last_try
        FROM tasks t INDEXED BY {index} JOIN leads l ON l.id = t.lead_id
        WHERE t.done_at IS NULL AND t.kind IN ('call', 'follow_up') AND t.due_at < ?1
        AND l.do_not_contact = 0{{task}} AND ({order}) > ({after})
        ORDER BY {order} LIMIT ?5"""

UNANSWERED = """SELECT c.lead_id AS id, c.started_at, c.direction,
        (SELECT COUNT(*) FROM calls t WHERE t.lead_id = c.lead_id AND t.direction = 'out'
          AND t.outcome IN ('no_answer', 'busy')
          AND t.started_at > COALESCE((SELECT MAX(a.started_at) FROM calls a WHERE a.lead_id = c.lead_id
          AND a.outcome IS NOT NULL AND a.outcome NOT IN ('no_answer', 'busy')), '')) AS tries
        FROM calls c CROSS JOIN leads l ON l.id = c.lead_id JOIN stages s ON s.id = l.stage_id
        WHERE c.direction {direction} 'in' AND c.outcome IN ('no_answer', 'busy') AND s.kind = 'open'
        AND l.do_not_contact = 0{{lead}} AND c.lead_id > ?1
        AND c.id = (SELECT f.id FROM calls f WHERE f.lead_id = c.lead_id AND f.outcome IS NOT NULL
                    ORDER BY f.started_at DESC, f.id DESC LIMIT 1)
        ORDER BY c.lead_id LIMIT ?2"""

# The sources as the engine runs them (src/insight/queue.cpp).
SOURCES = {
    # The first page of new leads; the engine reads further pages only while
    # fewer than 40 of those read have waited 15 hours or more.
    "new leads": ("""SELECT l.id, l.created_at FROM stages s CROSS JOIN leads l INDEXED BY leads_uncalled_by_id
        ON l.stage_id = s.id WHERE s.key = 'new' AND l.called_out = 0 AND l.do_not_contact = 0{lead} AND l.id > ?1
        ORDER BY l.id LIMIT ?2""",
                  lambda: (-2**63, 40)),
    # The first page of each follow-up walk: those overdue for ten centre days
    # or more in lead order, the later ones in due order; the engine reads
    # further pages only while the first 40 places are not settled.
    "ceiling follow-ups": (FOLLOW_UPS.format(index="tasks_open_calls_lead", order="t.lead_id, t.due_at, t.id",
                                             after="?2, ?3, ?4"),
                           lambda: (ceiling_start(), 0, "", 0, 40)),
    "later follow-ups": (FOLLOW_UPS.format(index="tasks_open_calls", order="t.due_at, t.id, t.lead_id",
                                           after="?3, ?4, ?2"),
                         lambda: (end_of_centre_day(), 0, ceiling_start(), 0, 40)),
    # The first page of each walk of unanswered calls in lead order, the
    # family's missed calls and the desk's unanswered ones; the engine reads
    # further pages only while the first 40 places are not settled.
    "missed calls": (UNANSWERED.format(direction="="), lambda: (-2**63, 40)),
    "unanswered calls": (UNANSWERED.format(direction="<>"), lambda: (-2**63, 40)),
    "trials": ("""SELECT t.id, t.lead_id, t.due_at,
        (SELECT MAX(c.started_at) FROM calls c WHERE c.lead_id = t.lead_id AND c.direction = 'out'
         AND c.outcome IS NOT NULL AND c.outcome NOT IN ('no_answer', 'busy', 'wrong_number')) AS last_talk
        FROM tasks t JOIN leads l ON l.id = t.lead_id JOIN stages s ON s.id = l.stage_id
        WHERE t.done_at IS NULL AND t.kind = 'trial' AND s.key = 'trial' AND l.do_not_contact = 0
        AND t.due_at >= ?1 AND t.due_at < ?2{task}""",
               lambda: (iso(NOW - 43200), iso(NOW + 86400))),
    "hot leads": ("""SELECT l.id, COALESCE(l.last_contact_at, l.created_at) AS last FROM leads l
        JOIN stages s ON s.id = l.stage_id
        WHERE s.kind = 'open' AND l.temperature = 'hot' AND l.do_not_contact = 0
        AND COALESCE(l.last_contact_at, l.created_at) < ?1{lead}""",
                  lambda: (iso(NOW - 259200),)),
}


# The new leads as an engine that kept no `called_out` on the lead read them,
# probing every new lead's calls: the raw figure of a workspace such an engine
# opened.
NEW_LEADS_PROBING_CALLS = """SELECT l.id, l.created_at FROM leads l JOIN stages s ON s.id = l.stage_id
        WHERE s.key = 'new' AND l.do_not_contact = 0{lead} AND l.id > ?1
        AND NOT EXISTS (SELECT 1 FROM calls c WHERE c.lead_id = l.id AND c.direction = 'out' AND c.outcome IS NOT NULL)
        ORDER BY l.id LIMIT ?2"""


def sources_of(db):
    """The sources as the engine that last opened the workspace runs them."""
    columns = {row[1] for row in db.execute("PRAGMA table_info(leads)")}
    if "called_out" in columns:
        return SOURCES
    return {**SOURCES, "new leads": (NEW_LEADS_PROBING_CALLS, SOURCES["new leads"][1])}


def time_bridge(port, count):
    conn = LeanConnection("127.0.0.1", port)
    for role, token in TOKENS.items():
        samples = samples_ms(lambda: call(conn, "calls.queue", {}, token), count, warm=5)
        items = call(conn, "calls.queue", {}, token)
        kinds = sorted({item["kind"] for item in items})
        print(f"bridge  calls.queue {role:5}: {summary(samples)}  items={len(items)} kinds={kinds}")
        samples = samples_ms(lambda: call(conn, "reports.today", {}, token), count, warm=2)
        print(f"bridge  reports.today {role:5}: {summary(samples)}")


def instant(text):
    try:
        return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))
    except (TypeError, ValueError):
        return None


def centre_day(seconds):
    return (seconds + 5 * 3600) // DAY


def follow_up_priority(due):
    if due > NOW:
        return 600 + (720 - min((due - NOW) // 60, 720)) // 10
    if centre_day(due) == centre_day(NOW):
        return 800 + min((NOW - due) // 600, 60)
    return 870 + 10 * min(centre_day(NOW) - centre_day(due), 10)


QUEUE_LIMIT, NO_LEAD = 40, -2**63


def can_enter(found, ceiling, read_to=NO_LEAD):
    """Whether a candidate of at most `ceiling` could still reach the queue's first 40."""
    above = {lead for lead, priority in found if priority > ceiling or (priority == ceiling and lead <= read_to)}
    return len(above) < QUEUE_LIMIT


def engine_statements(db, user):
    """The statements calls.queue runs for `user` (None: leadership), with their
    values, in order: the engine's walk replayed here (untimed) with Python's
    sqlite3, each source read only while it can still reach the first 40 and
    each walk a page of 40 at a time until the rest cannot, so that the raw
    figure steps exactly what the engine steps."""
    statements, found, sources = [], [], sources_of(db)

    def run(name, params):
        sql = scoped(sources[name][0], user)
        statements.append((sql, params))
        return db.execute(sql, params).fetchall()

    def walk_lead_pages(name, ceiling, add):
        after = NO_LEAD
        while can_enter(found, ceiling, after):
            rows = run(name, (after, QUEUE_LIMIT))
            add(rows)
            if len(rows) < QUEUE_LIMIT:
                break
            after = rows[-1][0]

    def add_new(rows):
        for lead, created in rows:
            at = instant(created)
            found.append((lead, min(1000 + (NOW - at) // 60, 1900) if at and NOW - at >= 60 else 1000))

    def add_follow_ups(rows):
        for _, lead, _, due_text, created, last_try in rows:
            due, tried, made = instant(due_text), instant(last_try), instant(created)
            if due is None or (tried and tried > due - 7200 and (made is None or tried > made)):
                continue
            found.append((lead, follow_up_priority(due)))

    def walk_follow_ups(name, by_lead, start, to):
        lead, task, due = NO_LEAD, 0, start
        while can_enter(found, 970, lead) if by_lead else can_enter(found, follow_up_priority(instant(due))):
            rows = run(name, (to, lead, due, task, QUEUE_LIMIT))
            add_follow_ups(rows)
            if len(rows) < QUEUE_LIMIT:
                break
            task, lead, due = rows[-1][0], rows[-1][1], rows[-1][3]

    def add_unanswered(rows):
        for lead, started, direction, counted in rows:
            at = instant(started)
            if at is None:
                continue
            tries = counted if counted and counted >= 2 else 1
            if direction == "in":
                found.append((lead, 950))
            elif NOW - at >= 7200 and tries <= 4:
                found.append((lead, 540 - 10 * (tries - 1)))

    def add_trials(rows):
        for _, lead, due_text, last_talk in rows:
            due, talk = instant(due_text), instant(last_talk)
            if due is None:
                continue
            if due > NOW:
                if not (talk and talk > NOW - 72000):
                    found.append((lead, 710 if centre_day(due) == centre_day(NOW) else 700))
            elif not (talk and talk > due):
                found.append((lead, 720))

    walk_lead_pages("new leads", 1900, add_new)
    if can_enter(found, 970):
        walk_follow_ups("ceiling follow-ups", True, "", ceiling_start())
        walk_follow_ups("later follow-ups", False, ceiling_start(), end_of_centre_day())
    if can_enter(found, 950):
        walk_lead_pages("missed calls", 950, add_unanswered)
        walk_lead_pages("unanswered calls", 540, add_unanswered)
    if can_enter(found, 720):
        add_trials(run("trials", SOURCES["trials"][1]()))
    if can_enter(found, 460):
        run("hot leads", SOURCES["hot leads"][1]())
    return statements


def time_raw(path, count):
    db = sqlite3.connect(path)
    raw = RawDb(path)
    try:
        for role, user in (("admin", None), ("agent", AGENT_ID)):
            for name, (sql, params) in sources_of(db).items():
                time_statement(db, f"{role:5} {name:18} first page", scoped(sql, user), params(), count)
            statements = engine_statements(db, user)
            steps = raw.read(statements)
            print(f"sqlite  {role:5} the queue's {len(statements)} statements as the engine runs them: "
                  f"{summary(samples_ms(steps, count, 2))}")
    finally:
        raw.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--calls", type=int, default=300_000)
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--empty-new", action="store_true", help="move the new leads on to the next stage first")
    args = parser.parse_args()
    path = os.path.join(args.dir, "crm.db")
    prepare(path, args.calls)
    if args.empty_new:
        empty_new_stage(path)
    proc = start_bridge(args.binary, args.dir)
    port = proc.port
    # The engine adds its indexes as it starts and refreshes the planner's
    # statistics with a sampled analysis; the raw timings below use the same
    # statistics, so they show the plans the engine runs.
    db = sqlite3.connect(path)
    db.execute("PRAGMA analysis_limit = 1000")
    db.execute("ANALYZE")
    db.close()
    try:
        time_bridge(port, args.count)
    finally:
        stop_bridge(proc)
    time_raw(path, args.count)


if __name__ == "__main__":
    main()
