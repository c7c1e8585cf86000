#!/usr/bin/env python3
"""Times the inbox's reads and the once-a-second message pass.

Needs a workspace made by make_workspace.py (for the figures in README.md:
`--messages 500000`); it is copied first, because reading a thread marks its
messages seen and the pass sends messages. Starts corvantis-crm --bridge on the
copy and prints, each beside the raw SQLite time of its statements:

- messages.conversations as the inbox asks for it (no filter, one channel, a
  name search, unread only, one owner), timed until the reply's last byte is
  read (the client's parsing of 130 KB of JSON, a millisecond or two, is not
  the engine's), beside the statements the engine runs for it stepped straight
  through SQLite in C (script_stepper.c: prepared once, each call's statements
  in one read transaction as the engine reads them on its snapshot, with its
  page cache), and the plain statement that ranks every lead (what the list
  would cost without the engine's shortcuts). Stepped through Python's ctypes
  instead, each row cost a call into the library, and the raw figure came out
  up to a millisecond too high;
- messages.thread of the lead with the most messages;
- a cheap call (auth.me) sent back to back while the tick's message pass runs:
  with nothing due, and with 300 messages queued at once (their sending and, a
  second or two later, their delivery). The longest call less the median is
  an upper bound on the pass's hold of the lock that includes the machine's
  scheduling noise; tick_pass.cpp measures the pass itself inside the engine.

    bench/messages.py --dir /tmp/crm-big

`--against OTHER_BINARY` times the conversation lists of both builds in
alternating rounds (`--rounds`) on one copy, each round also stepping the raw
statements, and prints each build's median of the rounds' medians with their
range beside the raw figure; `--compare` first checks that both builds give the
same bytes for every list, as leadership and as an agent. Either leaves the
thread and the message pass out.
"""
import argparse, http.client, json, os, shutil, sqlite3, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (scratch_folder, LeanConnection, DEFAULT_BINARY, TOKENS, call, copy_workspace, reply_body, samples_ms, start_bridge,  # noqa: E402
                    stepper_param, stop_bridge, summary, time_statement)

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
    conditions, condition_params = lead_conditions(args, body_index=False)
    return sql + conditions, params + condition_params


def lead_conditions(args, body_index=True):
    """The search, owner and unseen-replies conditions as the engine appends them; `body_index=False` leaves
    the search of message bodies to the planner, as the plain statement that ranks every lead does."""
    sql, params = "", []
    if "q" in args:
        pattern = f"%{args['q']}%"
        indexed_by = "INDEXED BY messages_lead_body " if body_index else ""
        sql += (" AND (l.full_name LIKE ? OR l.student_name LIKE ? OR EXISTS (SELECT 1 FROM messages mq "
                f"{indexed_by}WHERE mq.lead_id = l.id AND mq.body LIKE ?))")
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
# The lists whose bytes --compare checks, beside the cases above.
COMPARED = list(CASES.values()) + [{"channel": "email"}]


def bridge_samples(conn, filters, count):
    """messages.conversations timed until its reply's last byte is read."""
    reply = json.loads(reply_body(conn, "messages.conversations", filters))
    if not reply.get("ok"):
        sys.exit(f"messages.conversations failed: {reply.get('error')}")
    return samples_ms(lambda: reply_body(conn, "messages.conversations", filters), count, 2), len(reply["data"])


class RawCalls:
    """The engine's statements of one call stepped by script_stepper.c, each call
    in one read transaction, on the workspace file at `path`."""

    def __init__(self, path):
        self.path = path
        self.folder = scratch_folder("crm-messages-raw-")
        self.program = os.path.join(self.folder, "script_stepper")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "script_stepper.c")
        subprocess.run(["gcc", "-O2", "-o", self.program, source, "-lsqlite3"], check=True)

    def samples(self, statements, count, warm=2):
        """The time of each of `count` calls' statements, in ms (after `warm` untimed)."""
        lines = []
        for _ in range(warm + count):
            lines.append("EXEC BEGIN")
            for sql, params in statements:
                lines += ["SQL " + sql, "RUN " + "\t".join(stepper_param(p) for p in params)]
            lines.append("EXEC COMMIT")
        script = os.path.join(self.folder, "script.txt")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        done = subprocess.run([self.program, self.path, script], capture_output=True, text=True, check=True)
        return [float(line.split()[1]) for line in done.stdout.splitlines() if line.startswith("transaction ")][warm:]

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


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


def compare_builds(builds, folder):
    """Whether both builds give the same bytes for every compared list, as
    leadership and as an agent; prints the lists that differ. Both run at once
    on the copy, whose clock's automations go on writing messages: a list is
    compared only when the first build's reply stayed the same on either side
    of the second's (asked again until it does)."""
    procs = {label: start_bridge(binary, folder) for label, binary in builds.items()}
    try:
        (first, first_conn), (second, second_conn) = [
            (label, LeanConnection("127.0.0.1", proc.port)) for label, proc in procs.items()]
        same, differ = 0, []
        for role in ("admin", "agent"):
            for filters in COMPARED:
                for _ in range(10):
                    before = reply_body(first_conn, "messages.conversations", filters, TOKENS[role])
                    other = reply_body(second_conn, "messages.conversations", filters, TOKENS[role])
                    if reply_body(first_conn, "messages.conversations", filters, TOKENS[role]) == before:
                        break
                if other == before:
                    same += 1
                else:
                    differ.append(f"{role} {filters}")
    finally:
        for proc in procs.values():
            stop_bridge(proc)
    print(f"compare {same} of {same + len(differ)} lists the same bytes in {first} and {second}")
    for name in differ:
        print(f"        differs: {name}")
    return not differ


def alternate_builds(builds, folder, rounds, count):
    """Each build's conversation lists in turn, round after round, beside the
    raw statements stepped in each round; prints medians of the rounds' medians."""
    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    raw = RawCalls(os.path.join(folder, "crm.db"))
    medians = {label: {name: [] for name in CASES} for label in list(builds) + ["raw"]}
    loads = []
    try:
        for round_no in range(rounds):
            # Each build goes first in every other round.
            for label, binary in list(builds.items())[::1 if round_no % 2 == 0 else -1]:
                proc = start_bridge(binary, folder)
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", proc.port)
                    for name, filters in CASES.items():
                        medians[label][name].append(statistics.median(bridge_samples(conn, filters, count)[0]))
                finally:
                    stop_bridge(proc)
            for name, filters in CASES.items():
                medians["raw"][name].append(statistics.median(raw.samples(engine_statements(db, filters), count)))
            loads.append(os.getloadavg()[0])
    finally:
        raw.close()
    print(f"{rounds} rounds of {count} calls a list, load {min(loads):.1f}-{max(loads):.1f}")
    for name in CASES:
        figures = [f"{label} {statistics.median(m[name]):.2f} ms ({min(m[name]):.2f}-{max(m[name]):.2f})"
                   for label, m in medians.items()]
        ratios = [f"{label} {statistics.median(m[name]) / statistics.median(medians['raw'][name]):.2f}x"
                  for label, m in medians.items() if label != "raw"]
        print(f"        {name}: " + ", ".join(figures) + "; of raw: " + ", ".join(ratios))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--against", help="another build timed in alternating rounds with --binary")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compare", action="store_true", help="check that the builds give the same bytes first")
    parser.add_argument("--count", type=int, default=15)
    args = parser.parse_args()

    # The log goes with the file: a file copied alone, after a checkpoint
    # copied part of its log into it, reads as malformed.
    copy = copy_workspace(os.path.join(args.dir, "crm.db"), prefix="crm-messages-bench-")
    path = os.path.join(copy, "crm.db")
    if args.against:
        builds = {"new": args.binary, "old": args.against}
        try:
            stop_bridge(start_bridge(args.binary, copy))  # the engine's indexes, before any statement is replayed
            if args.compare:
                compare_builds(builds, copy)
            alternate_builds(builds, copy, args.rounds, args.count)
        finally:
            shutil.rmtree(copy, ignore_errors=True)
        return
    db = sqlite3.connect(path)
    busiest = db.execute("SELECT lead_id FROM messages GROUP BY lead_id ORDER BY COUNT(*) DESC LIMIT 1").fetchone()[0]
    thread_size = db.execute("SELECT COUNT(*) FROM messages WHERE lead_id = ?", (busiest,)).fetchone()[0]
    total = db.execute("SELECT COUNT(*) FROM messages").fetchone()[0]
    print(f"workspace: {total} messages; busiest lead {busiest} with {thread_size}; load {os.getloadavg()[0]:.1f}")

    proc = start_bridge(args.binary, copy)
    port = proc.port
    raw = RawCalls(path)  # steps the statements after the engine has added its indexes to the copy
    try:
        conn = LeanConnection("127.0.0.1", port)
        for name, filters in CASES.items():
            samples, items = bridge_samples(conn, filters, args.count)
            print(f"bridge  conversations, {name}: {summary(samples)} items={items}")
            statements = engine_statements(db, filters)
            print(f"sqlite  conversations, {name}, the engine's {len(statements)} statements: "
                  f"{summary(raw.samples(statements, args.count))}")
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
