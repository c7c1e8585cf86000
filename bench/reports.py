#!/usr/bin/env python3
"""Times reports.overview and reports.today, the leadership's and the desk's home pages.

Needs a workspace made by make_workspace.py (100,000 leads with about 500,000
stage moves); the first run gives it the calling history of calls_queue.py
(300,000 calls). Starts corvantis-crm --bridge on it and prints, through the
bridge, the median of reports.overview over 366, 30 and 7 days (and one
agent's 366 days), and of reports.today for the leadership and an agent; then
the bridge's peak resident memory (VmHWM) after start-up and after the
reports. Last, each statement the overview reads, straight through SQLite with
its plan (these times include Python's conversion of every row, which the
engine does not pay), so the engine's share can be told from the database's.

With --only-today it times reports.today alone, without the overview and
the raw statements.

    bench/reports.py --dir /tmp/crm-big --binary build-reports/corvantis-crm
"""
import argparse, http.client, os, sqlite3, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calls_queue import prepare  # noqa: E402
from timing import (AGENT_ID, DEFAULT_BINARY, TOKENS, call, free_port, peak_rss_mb, plan, raw_samples,  # noqa: E402
                    samples_ms, start_bridge, stop_bridge, summary)


def since(days):
    """The first instant of the period that ends today at the centre (UTC+5)."""
    local = int(time.time()) + 5 * 3600
    start = local - local % 86400 - 5 * 3600 - (days - 1) * 86400
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start))


# The overview's reads, as the engine runs them (src/insight/reports_model.cpp, reports_kpis.cpp).
OVERVIEW_SQL = {
    "stage history": ("SELECT lead_id, created_at, meta_json FROM activities WHERE kind = 'stage' "
                      "ORDER BY lead_id, created_at, id", lambda: ()),
    "first calls": ("SELECT lead_id, MIN(started_at) FROM calls WHERE direction = 'out' AND outcome IS NOT NULL "
                    "GROUP BY lead_id ORDER BY lead_id", lambda: ()),
    "first messages": ("SELECT lead_id, MIN(COALESCE(sent_at, created_at)) FROM messages WHERE direction = 'out' "
                       "AND user_id IS NOT NULL AND automation_id IS NULL AND campaign_id IS NULL "
                       "AND status NOT IN ('queued', 'failed') GROUP BY lead_id ORDER BY lead_id", lambda: ()),
    "first lines": ("SELECT lead_id, MIN(created_at) FROM activities WHERE user_id IS NOT NULL AND direction = 'out' "
                    "AND kind IN ('call', 'sms', 'email', 'app') GROUP BY lead_id ORDER BY lead_id", lambda: ()),
    "leads": ("SELECT l.id, l.created_at, l.value, l.owner_id, l.source_id, l.course_id, l.stage_id, "
              "l.stage_changed_at, l.lost_reason FROM leads l ORDER BY l.id", lambda: ()),
    "calls of 366 days": ("SELECT lead_id, started_at, outcome, direction, user_id FROM calls "
                          "WHERE outcome IS NOT NULL AND started_at >= ?1", lambda: (since(366),)),
    "messages of 366 days": ("SELECT lead_id, COALESCE(sent_at, created_at) FROM messages WHERE direction = 'out' "
                             "AND status NOT IN ('queued', 'failed') AND COALESCE(sent_at, created_at) >= ?1",
                             lambda: (since(366),)),
}


def time_bridge(port, count, today_count, only_today):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    shapes = [] if only_today else [("366 days", {"days": 366}, TOKENS["admin"]), ("30 days", {"days": 30}, TOKENS["admin"]),
              ("7 days", {"days": 7}, TOKENS["admin"]),
              ("366 days, one owner", {"days": 366, "owner_id": AGENT_ID}, TOKENS["admin"])]
    for name, args, token in shapes:
        samples = samples_ms(lambda: call(conn, "reports.overview", args, token), count, warm=1)
        reply = call(conn, "reports.overview", args, token)
        print(f"bridge  reports.overview {name:20}: {summary(samples)}  "
              f"new={reply['kpis']['new_leads']['value']} enrolled={reply['kpis']['enrolled']['value']}")
    for role, token in TOKENS.items():
        samples = samples_ms(lambda: call(conn, "reports.today", {}, token), today_count, warm=3)
        reply = call(conn, "reports.today", {}, token)
        tip = reply["tip"]["id"] if reply["tip"] else None
        print(f"bridge  reports.today {role:5}: {summary(samples)}  waiting={len(reply['waiting'])} tip={tip}")


def time_raw(path, count):
    db = sqlite3.connect(path)
    total = 0.0
    for name, (sql, params) in OVERVIEW_SQL.items():
        samples, rows = raw_samples(db, sql, params(), count)
        total += sorted(samples)[len(samples) // 2]
        print(f"sqlite  {name:20}: {summary(samples)} rows={len(rows)}")
        print("        plan: " + plan(db, sql, params()))
    print(f"sqlite  the overview's reads, sum of medians: {total:.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--calls", type=int, default=300_000)
    parser.add_argument("--count", type=int, default=7)
    parser.add_argument("--today-count", type=int, default=50)
    parser.add_argument("--only-today", action="store_true", help="time reports.today alone, without the overview")
    args = parser.parse_args()
    path = os.path.join(args.dir, "crm.db")
    prepare(path, args.calls)
    port = free_port()
    proc = start_bridge(args.binary, args.dir, port)
    # The engine adds its indexes as it starts; give the planner their statistics.
    sqlite3.connect(path).execute("ANALYZE").close()
    try:
        print(f"bridge  peak memory after start-up: {peak_rss_mb(proc.pid):.1f} MiB")
        time_bridge(port, args.count, args.today_count, args.only_today)
        print(f"bridge  peak memory after the reports: {peak_rss_mb(proc.pid):.1f} MiB")
    finally:
        stop_bridge(proc)
    if not args.only_today:
        time_raw(path, 3)


if __name__ == "__main__":
    main()
