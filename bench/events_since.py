#!/usr/bin/env python3
"""Times events.since, the poll every open window sends every 2 s.

Needs a workspace made by make_workspace.py. Starts corvantis-crm --bridge on
it, sends the poll as the leadership account and as an agent in the shapes a
window sends it (the steady poll at the newest position, a poll that gets a
full page of 100 events, the first poll with seq -1), and prints median and
99th percentile per shape. Then it runs the same SQL straight through SQLite,
the call queue's sources behind the queue badge included, and sums each
role's statements into the raw time of one poll, so the engine's share can be
told from the database's. The badge only counts the queue's places, so the
engine reads its sources in the queue's order only until 40 different leads
are found: the sum takes the first page of each source it reads (all are
timed and printed; the later pages a walk may read are left out).

    bench/events_since.py --dir /tmp/crm-big
"""
import argparse, os, sqlite3, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calls_queue import prepare, scoped, sources_of  # noqa: E402
from timing import (LeanConnection, AGENT_ID, DEFAULT_BINARY, TOKENS, call, samples_ms, start_bridge,  # noqa: E402
                    stop_bridge, summary, time_statement)


# The statements the operation runs, in its order; the queue badge's are the
# call queue's sources, below.
RAW = {
    "newest": ("SELECT COALESCE(MAX(seq), 0) FROM events", lambda s: ()),
    "page": ("SELECT * FROM events WHERE seq > ?1 ORDER BY seq LIMIT 100", lambda s: (s - 100,)),
    "inbox (all)": ("SELECT COUNT(*) FROM messages WHERE direction = 'in' AND seen = 0", lambda s: ()),
    "inbox (agent)": ("SELECT COUNT(*) FROM messages m JOIN leads l ON l.id = m.lead_id "
                      "WHERE m.direction = 'in' AND m.seen = 0 AND l.owner_id = ?1", lambda s: (AGENT_ID,)),
    "tasks (all)": ("SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1", lambda s: (END_OF_DAY,)),
    "tasks (agent)": ("SELECT COUNT(*) FROM tasks WHERE done_at IS NULL AND due_at < ?1 AND assignee_id = ?2",
                      lambda s: (END_OF_DAY, AGENT_ID)),
    "notifications": ("SELECT COUNT(*) FROM notices WHERE read = 0 AND (user_id = ?1 OR user_id IS NULL)",
                      lambda s: (AGENT_ID,)),
}


def end_of_centre_day():
    local = int(time.time()) + 5 * 3600
    start = local - local % 86400 - 5 * 3600
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start + 86400))


END_OF_DAY = end_of_centre_day()


def time_bridge(port, count):
    conn = LeanConnection("127.0.0.1", port)
    newest = call(conn, "events.since", {"seq": -1}, TOKENS["admin"])["seq"]
    shapes = [("steady poll", {"seq": newest}), ("full page", {"seq": newest - 100}), ("first poll", {"seq": -1})]
    for role, token in TOKENS.items():
        for name, args in shapes:
            samples = samples_ms(lambda: call(conn, "events.since", args, token), count, warm=20)
            reply = call(conn, "events.since", args, token)
            print(f"bridge  events.since {role:5} {name:11}: {summary(samples)}  badges={reply['badges']}")
    return newest


# Which of the statements above each role's poll runs.
ROLE_STATEMENTS = {"admin": ["newest", "page", "inbox (all)", "tasks (all)", "notifications"],
                   "agent": ["newest", "page", "inbox (agent)", "tasks (agent)", "notifications"]}


# The column of each source's rows that holds the lead.
LEAD_COLUMN = {"new leads": 0, "ceiling follow-ups": 1, "later follow-ups": 1, "missed calls": 0,
               "unanswered calls": 0, "trials": 1, "hot leads": 0}


def sources_the_badge_reads(db, user):
    """The sources whose first page the badge reads: in the queue's order, until
    40 different leads are found."""
    leads, read = set(), []
    for name, (sql, params) in sources_of(db).items():
        if len(leads) >= 40:
            break
        read.append(name)
        leads.update(row[LEAD_COLUMN[name]] for row in db.execute(scoped(sql, user), params()))
    return read


def time_raw(path, newest, count):
    db = sqlite3.connect(path)
    medians = {name: time_statement(db, f"{name:14}", sql, params(newest), count) for name, (sql, params) in RAW.items()}
    for role, user in (("admin", None), ("agent", AGENT_ID)):
        sources = {name: time_statement(db, f"{role:5} queue: {name:18}", scoped(sql, user), params(), count)
                   for name, (sql, params) in sources_of(db).items()}
        read = sources_the_badge_reads(db, user)
        queue = sum(sources[name] for name in read)
        feed = sum(medians[name] for name in ROLE_STATEMENTS[role])
        print(f"sqlite  {role:5} one poll, sum of medians: {feed + queue:.3f} ms (queue badge {queue:.3f} ms: "
              f"{', '.join(read)}; every source {sum(sources.values()):.3f} ms)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=300)
    args = parser.parse_args()
    prepare(os.path.join(args.dir, "crm.db"), 300_000)  # the queue's calling history, once
    proc = start_bridge(args.binary, args.dir)
    port = proc.port
    try:
        newest = time_bridge(port, args.count)
    finally:
        stop_bridge(proc)
    time_raw(os.path.join(args.dir, "crm.db"), newest, args.count)


if __name__ == "__main__":
    main()
