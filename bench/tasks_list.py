#!/usr/bin/env python3
"""Times tasks.list, the follow-ups page's read, in every scope.

Needs a workspace made by make_workspace.py (100,000 leads, 200,000 tasks).
Starts corvantis-crm --bridge on it and sends tasks.list for each scope as the
follow-ups page sends it: the whole centre (leadership), one agent's own
(assignee_id) and one lead's (lead_id). Prints the median and 99th percentile
of each (the reply read but not parsed), then runs the same SQL straight through SQLite with its query plan,
so the engine's share can be told from the database's.

    bench/tasks_list.py --dir /tmp/crm-big
"""
import argparse, os, sqlite3, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (LeanConnection, DEFAULT_BINARY, call, plan, raw_samples, reply_bytes, samples_ms, start_bridge,  # noqa: E402
                    stop_bridge, summary)

AGENT_ID = 2
LEAD_ID = 4242

TASK_SELECT = ("SELECT t.*, l.full_name AS lead_name, l.phone AS lead_phone, COALESCE(u.full_name, '') AS "
               "assignee_name FROM tasks t LEFT JOIN leads l ON l.id = t.lead_id LEFT JOIN users u ON u.id = "
               "t.assignee_id")


def instant(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def day_bounds():
    local = int(time.time()) + 5 * 3600
    start = local - local % 86400 - 5 * 3600
    return instant(start), instant(start + 86400)


# scope -> (condition, parameters, order, limit), as the engine builds them.
def scope_sql(scope):
    start, end = day_bounds()
    now = instant(int(time.time()))
    return {
        "open": ("t.done_at IS NULL", [], "t.due_at, t.id", 500),
        "done": ("t.done_at IS NOT NULL", [], "t.done_at DESC, t.id DESC", 100),
        "today": ("t.done_at IS NULL AND t.due_at >= ? AND t.due_at < ?", [start, end], "t.due_at, t.id", 500),
        "overdue": ("t.done_at IS NULL AND t.due_at < ?", [now], "t.due_at, t.id", 500),
        "upcoming": ("t.done_at IS NULL AND t.due_at >= ?", [end], "t.due_at, t.id", 500),
        "all": (None, [], "(t.done_at IS NOT NULL), t.due_at, t.id", 500),
    }[scope]


SCOPES = ["open", "today", "overdue", "upcoming", "done", "all"]
FILTERS = {"centre": {}, "agent": {"assignee_id": AGENT_ID}, "lead": {"lead_id": LEAD_ID}}


def raw_query(scope, filters):
    condition, params, order, limit = scope_sql(scope)
    conditions = [condition] if condition else []
    if "assignee_id" in filters:
        conditions.append("t.assignee_id = ?")
        params = params + [filters["assignee_id"]]
    if "lead_id" in filters:
        conditions.append("t.lead_id = ?")
        params = params + [filters["lead_id"]]
    sql = TASK_SELECT + (" WHERE " + " AND ".join(conditions) if conditions else "")
    return f"{sql} ORDER BY {order} LIMIT {limit}", params


def time_bridge(port, count):
    conn = LeanConnection("127.0.0.1", port)
    worst = 0.0
    for who, filters in FILTERS.items():
        for scope in SCOPES:
            args = dict(filters, scope=scope)
            rows = len(call(conn, "tasks.list", args))
            # The reply's bytes, not parsed: Python's parsing of a 160 KB reply
            # took longer than the engine's whole answer.
            samples = samples_ms(lambda: reply_bytes(conn, "tasks.list", args), count)
            worst = max(worst, statistics.median(samples))
            print(f"bridge {who:6} {scope:8} rows={rows:3}  {summary(samples)}")
    return worst


def time_raw(path, count):
    db = sqlite3.connect(path)
    for who, filters in FILTERS.items():
        for scope in SCOPES:
            sql, params = raw_query(scope, filters)
            samples, _ = raw_samples(db, sql, params, count)
            print(f"sqlite {who:6} {scope:8} {summary(samples)}  plan: {plan(db, sql, params)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace folder made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=50)
    args = parser.parse_args()

    proc = start_bridge(args.binary, args.dir)
    port = proc.port
    try:
        worst = time_bridge(port, args.count)
    finally:
        stop_bridge(proc)
    time_raw(os.path.join(args.dir, "crm.db"), args.count)
    print(f"slowest median through the bridge: {worst:.2f} ms (goal: under 30 ms)")


if __name__ == "__main__":
    main()
