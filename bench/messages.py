#!/usr/bin/env python3
"""Times the inbox's reads and the once-a-second message pass.

Needs a workspace made by make_workspace.py (for the figures in README.md:
`--messages 500000`); it is copied first, because reading a thread marks its
messages seen and the pass sends messages. Starts corvantis-crm --bridge on the
copy and prints, each beside the raw SQLite time of its statements:

- messages.conversations as the inbox asks for it (no filter, one channel, a
  name search, unread only, one owner), beside the statements the engine runs
  for it stepped straight through SQLite, and the plain statement that ranks
  every lead (what the list would cost without the engine's shortcuts);
- messages.thread of the lead with the most messages;
- a cheap call (auth.me) sent back to back while the tick's message pass runs:
  with nothing due, and with 300 messages queued at once (their sending and, a
  second or two later, their delivery). The longest call less the median is
  an upper bound on the pass's hold of the lock that includes the machine's
  scheduling noise; tick_pass.cpp measures the pass itself inside the engine.

    bench/messages.py --dir /tmp/crm-big
"""
import argparse, http.client, os, shutil, sqlite3, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_sqlite import RawDb  # noqa: E402
from timing import (DEFAULT_BINARY, call, copy_workspace, samples_ms, start_bridge, stop_bridge, summary,  # noqa: E402
                    time_statement)

AGENT_ID = 2

MESSAGE_SELECT = (
    "SELECT m.id, m.lead_id, l.full_name AS lead_name, m.user_id, u.full_name AS user_name, m.channel, "
    "m.direction, m.subject, m.body, m.status, m.error, m.template_id, m.automation_id, m.campaign_id, "
    "m.created_at, m.send_at, m.sent_at, m.delivered_at, m.read_at FROM messages m "
    "LEFT JOIN leads l ON l.id = m.lead_id LEFT JOIN users u ON u.id = m.user_id")

HEAD = ("SELECT l.id AS lead_id, l.full_name AS lead_name, l.phone AS lead_phone, s.name AS stage_name, "
        "s.color AS stage_color, l.owner_id, u.full_name AS owner_name, l.app_installed, "
        "(SELECT m2.id FROM messages m2 WHERE m2.lead_id = l.id")
# The listed leads' own columns, unread counts and channels, as the engine reads them.
LISTED_LEADS = ("SELECT l.id AS lead_id, l.full_name AS lead_name, l.phone AS lead_phone, s.name AS stage_name, "
                "s.color AS stage_color, l.owner_id, u.full_name AS owner_name, l.app_installed, "
                "(SELECT COUNT(*) FROM messages m3 WHERE m3.lead_id = l.id AND m3.direction = 'in' AND m3.seen = 0) "
                "AS unread, (SELECT GROUP_CONCAT(DISTINCT m4.channel) FROM messages m4 WHERE m4.lead_id = l.id) "
                "AS channels_used FROM leads l JOIN stages s ON s.id = l.stage_id "
                "LEFT JOIN users u ON u.id = l.owner_id")
MIDDLE = (" ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1) AS last_id, "
          "(SELECT COUNT(*) FROM messages m3 WHERE m3.lead_id = l.id AND m3.direction = 'in' AND m3.seen = 0) "
          "AS unread_n, (SELECT GROUP_CONCAT(DISTINCT m4.channel) FROM messages m4 WHERE m4.lead_id = l.id) "
          "AS channels_used FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN users u ON u.id = l.owner_id "
          "WHERE EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = l.id")


def conversations_sql(args):
    """The lead statement of messages.conversations, built as the engine builds it."""
    channel = args.get("channel")
    sql = HEAD + (" AND m2.channel = ?" if channel else "") + MIDDLE + (" AND m.channel = ?" if channel else "") + ")"
    params = [channel, channel] if channel else []
    if "q" in args:
        pattern = f"%{args['q']}%"
        sql += (" AND (l.full_name LIKE ? OR l.student_name LIKE ? OR "
                "EXISTS (SELECT 1 FROM messages mq WHERE mq.lead_id = l.id AND mq.body LIKE ?))")
        params += [pattern] * 3
    if "owner_id" in args:
        sql += " AND l.owner_id = ?"
        params.append(args["owner_id"])
    if args.get("unread_only"):
        sql += " AND EXISTS (SELECT 1 FROM messages m5 WHERE m5.lead_id = l.id AND m5.direction = 'in' AND m5.seen = 0)"
    return sql, params


def lead_conditions(args):
    """The search, owner and unseen-replies conditions as the engine appends them."""
    sql, params = "", []
    if "q" in args:
        pattern = f"%{args['q']}%"
        sql += (" AND (l.full_name LIKE ? OR l.student_name LIKE ? OR EXISTS (SELECT 1 FROM messages mq "
                "INDEXED BY messages_lead_body WHERE mq.lead_id = l.id AND mq.body LIKE ?))")
        params += [pattern] * 3
    if "owner_id" in args:
        sql += " AND l.owner_id = ?"
        params.append(args["owner_id"])
    if args.get("unread_only"):
        sql += " AND EXISTS (SELECT 1 FROM messages m5 WHERE m5.lead_id = l.id AND m5.direction = 'in' AND m5.seen = 0)"
    return sql, params


def engine_statements(db, args):
    """The statements messages.conversations runs for `args`, with their values, in
    order: the engine's choice replayed here (untimed) with Python's sqlite3, so
    that the raw column steps exactly those statements and nothing else. Digit
    searches and the walk's fallback to ranking every lead are left out (the
    cases below use neither)."""
    statements = []

    def run(sql, params):
        statements.append((sql, params))
        return db.execute(sql, params).fetchall()

    channel = args.get("channel")
    candidates = None
    if args.get("unread_only"):
        candidates = [r[0] for r in run("SELECT DISTINCT lead_id FROM messages INDEXED BY messages_unseen_lead "
                                        "WHERE direction = 'in' AND seen = 0 LIMIT ?1", [20001])]
    elif "owner_id" in args:
        candidates = [r[0] for r in run("SELECT id FROM leads INDEXED BY leads_owner WHERE owner_id = ?1 LIMIT ?2",
                                        [args["owner_id"], 20001])]
    conditions, condition_params = lead_conditions(args)
    listed = []  # lead id, last message id
    if candidates is not None and len(candidates) <= 2000:
        last = ("(SELECT m2.{} FROM messages m2 WHERE m2.lead_id = l.id" + (" AND m2.channel = ?" if channel else "")
                + " ORDER BY m2.created_at DESC, m2.id DESC LIMIT 1)")
        sql = (f"SELECT l.id, {last.format('id')}, {last.format('created_at')} FROM leads l CROSS JOIN stages s ON "
               "s.id = l.stage_id WHERE EXISTS (SELECT 1 FROM messages m WHERE m.lead_id = l.id"
               + (" AND m.channel = ?" if channel else "") + ")" + conditions
               + f" AND l.id IN ({','.join('?' * len(candidates))})")
        rows = run(sql, ([channel] * 3 if channel else []) + condition_params + candidates)
        listed = [(r[0], r[1]) for r in sorted(rows, key=lambda r: (r[2], r[1]), reverse=True)[:200]]
    else:
        among = set(candidates) if candidates is not None else None
        met, below, length, batch = set(), None, 1000, 256
        while len(listed) < 200:
            sql, params = "SELECT m.lead_id, m.id, m.created_at FROM messages m WHERE 1", []
            if below:
                sql += " AND (m.created_at, m.id) < (?, ?)"
                params += [below[2], below[1]]
            if channel:
                sql += " AND m.channel = ?"
                params.append(channel)
            chunk = run(sql + " ORDER BY m.created_at DESC, m.id DESC LIMIT ?", params + [length])
            if chunk:
                below = chunk[-1]
            first = []
            for lead_id, message_id, _ in chunk:
                if (among is None or lead_id in among) and lead_id not in met:
                    met.add(lead_id)
                    first.append((lead_id, message_id))
            while first and len(listed) < 200:
                part, first = first[:batch], first[batch:]
                check = (f"SELECT l.id FROM leads l CROSS JOIN stages s ON s.id = l.stage_id WHERE l.id IN "
                         f"({','.join('?' * len(part))})" + conditions)
                passing = {r[0] for r in run(check, [p[0] for p in part] + condition_params)}
                listed += [p for p in part if p[0] in passing][:200 - len(listed)]
                batch = min(batch * 2, 4096)
            if len(chunk) < length:
                break
            length = min(length * 2, 16000)
    if listed:
        ids = [lead_id for lead_id, _ in listed]
        run(LISTED_LEADS + f" WHERE l.id IN ({','.join('?' * len(ids))})", ids)
        run(MESSAGE_SELECT + f" WHERE m.id IN ({','.join('?' * len(listed))})", [m for _, m in listed])
    return statements


CASES = {
    "every conversation": {},
    "sms only": {"channel": "sms"},
    "name search": {"q": "Karimov"},
    "unread only": {"unread_only": True},
    "one owner": {"owner_id": AGENT_ID},
}


def lock_wait(conn, seconds):
    """auth.me back to back for `seconds`; (median, longest) in ms."""
    samples = []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        samples += samples_ms(lambda: call(conn, "auth.me", {}), 1)
    return statistics.median(samples), max(samples)


def queue_messages(path, n):
    db = sqlite3.connect(path, isolation_level=None, timeout=10)
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    db.executemany("INSERT INTO messages (lead_id, user_id, channel, direction, body, status, created_at, send_at) "
                   "VALUES (?, 2, 'sms', 'out', 'Bench', 'queued', ?, ?)", [(10 + i, now, now) for i in range(n)])
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=15)
    args = parser.parse_args()

    # The log goes with the file: a file copied alone, after a checkpoint
    # copied part of its log into it, reads as malformed.
    copy = copy_workspace(os.path.join(args.dir, "crm.db"), prefix="crm-messages-bench-")
    path = os.path.join(copy, "crm.db")
    db = sqlite3.connect(path)
    busiest = db.execute("SELECT lead_id FROM messages GROUP BY lead_id ORDER BY COUNT(*) DESC LIMIT 1").fetchone()[0]
    thread_size = db.execute("SELECT COUNT(*) FROM messages WHERE lead_id = ?", (busiest,)).fetchone()[0]
    total = db.execute("SELECT COUNT(*) FROM messages").fetchone()[0]
    print(f"workspace: {total} messages; busiest lead {busiest} with {thread_size}; load {os.getloadavg()[0]:.1f}")

    proc = start_bridge(args.binary, copy)
    port = proc.port
    raw = RawDb(path)  # opened after the engine has added its indexes to the copy
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        for name, filters in CASES.items():
            replies = call(conn, "messages.conversations", filters)
            print(f"bridge  conversations, {name}: {summary(samples_ms(lambda: call(conn, 'messages.conversations', filters), args.count, 2))} "
                  f"items={len(replies)}")
            statements = engine_statements(db, filters)
            steps = lambda: [raw.run(sql, params) for sql, params in statements]  # noqa: E731
            print(f"sqlite  conversations, {name}, the engine's {len(statements)} statements: "
                  f"{summary(samples_ms(steps, args.count, 2))}")
            sql, params = conversations_sql(filters)
            time_statement(db, f"conversations, {name} (the plain statement ranking every lead)", sql, params, 3)

        call(conn, "messages.thread", {"lead_id": busiest})  # the first read marks the thread seen
        print(f"bridge  thread of lead {busiest}: "
              f"{summary(samples_ms(lambda: call(conn, 'messages.thread', {'lead_id': busiest}), args.count * 4, 3))}")
        time_statement(db, f"thread of lead {busiest}", MESSAGE_SELECT + " WHERE m.lead_id = ?1 ORDER BY m.created_at, m.id",
                       [busiest], args.count * 4)

        median, longest = lock_wait(conn, 6)
        print(f"bridge  auth.me with nothing due: median {median:.3f} ms, longest {longest:.3f} ms, "
              f"wait behind a pass {longest - median:.3f} ms")
        queue_messages(path, 300)
        median, longest = lock_wait(conn, 5)
        print(f"bridge  auth.me while 300 queued messages are sent and delivered: median {median:.3f} ms, "
              f"longest {longest:.3f} ms, wait behind a pass {longest - median:.3f} ms")
        left = sqlite3.connect(path).execute("SELECT COUNT(*) FROM messages WHERE body = 'Bench' AND status = 'queued'")
        print(f"        still queued afterwards: {left.fetchone()[0]}")
    finally:
        stop_bridge(proc)
        raw.close()
        shutil.rmtree(copy, ignore_errors=True)


if __name__ == "__main__":
    main()
