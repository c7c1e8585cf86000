#!/usr/bin/env python3
"""Times the lead scoring pass, ai.lead and leads.get with its brief.

On a copy of a make_workspace.py workspace: starts the bridge twice, once with
`lumoai_scored_on` removed (the start-up runs the daily scoring pass over every
lead) and once right after with every answered call marked reviewed (the day is
scored and nothing runs), and prints the start-up time of each and how many
leads changed score. Then times ai.lead and
leads.get of the busiest lead (1) and of sampled leads, beside the raw SQLite
time and plan of each statement the brief and the score read for one lead.

    bench/lead_intel.py --dir WORKSPACE [--binary build/corvantis-crm]
"""
import argparse, http.client, os, random, sqlite3, subprocess, sys, time

from timing import DEFAULT_BINARY, call, copy_workspace, samples_ms, start_bridge, stop_bridge, summary, time_statement

ANSWERED = "('interested','trial_booked','enrolled','callback','not_interested')"
COUNT = 40
NOW = "2026-12-13T12:00:00Z"
WEEK_AGO = "2026-12-06T12:00:00Z"
NINETY_DAYS_AGO = "2026-09-14T12:00:00Z"

# What scoring and the brief read for one lead, as the engine writes them.
ONE_LEAD = [
    ("last contact", "SELECT MAX(x) FROM (SELECT MAX(created_at) AS x FROM messages WHERE lead_id = ?1 "
     f"UNION ALL SELECT MAX(started_at) FROM calls WHERE lead_id = ?1 AND outcome IN {ANSWERED})", ()),
    ("unanswered streak", "SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND outcome IN ('no_answer','busy') AND "
     f"started_at > COALESCE((SELECT MAX(started_at) FROM calls WHERE lead_id = ?1 AND outcome IN {ANSWERED}), '')", ()),
    ("replied this week", "SELECT COUNT(*) FROM messages WHERE lead_id = ?1 AND direction = 'in' AND created_at >= ?2",
     (WEEK_AGO,)),
    ("answered calls", f"SELECT COUNT(*) FROM calls WHERE lead_id = ?1 AND outcome IN {ANSWERED}", ()),
    ("last call", "SELECT outcome, started_at FROM calls WHERE lead_id = ?1 AND outcome IS NOT NULL "
     "ORDER BY started_at DESC LIMIT 1", ()),
    ("last message", "SELECT direction, channel, created_at, body, seen FROM messages WHERE lead_id = ?1 "
     "ORDER BY created_at DESC, id DESC LIMIT 1", ()),
    ("touches", "SELECT (SELECT COUNT(*) FROM calls WHERE lead_id = ?1) + (SELECT COUNT(*) FROM messages "
     "WHERE lead_id = ?1 AND direction = 'out' AND user_id IS NOT NULL)", ()),
    ("lead's calls by hour", f"SELECT started_at, outcome IN {ANSWERED} FROM calls WHERE lead_id = ?1 "
     "AND outcome IS NOT NULL", ()),
]
DESK_HOURS = (f"SELECT started_at, outcome IN {ANSWERED} FROM calls WHERE outcome IS NOT NULL AND started_at >= ?1",
              (NINETY_DAYS_AGO,))


def timed_start(binary, folder):
    """Starts the bridge; (process, seconds until it listens)."""
    started = time.perf_counter()
    proc = start_bridge(binary, folder)
    return proc, proc.port, time.perf_counter() - started


def scores(folder):
    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    rows = dict(db.execute("SELECT id, score || temperature FROM leads"))
    db.close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a make_workspace.py workspace (copied, never changed)")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    args = parser.parse_args()

    folder = copy_workspace(os.path.join(args.dir, "crm.db"), prefix="crm-lead-intel-bench-")
    db = sqlite3.connect(os.path.join(folder, "crm.db"), isolation_level=None)
    db.execute("DELETE FROM settings WHERE key = 'lumoai_scored_on'")
    leads = db.execute("SELECT COUNT(*) FROM leads").fetchone()[0]
    unreviewed = db.execute(f"SELECT COUNT(*) FROM calls WHERE ai_json IS NULL AND outcome IN {ANSWERED}").fetchone()[0]
    db.close()
    before = scores(folder)

    proc, _, with_pass = timed_start(args.binary, folder)
    stop_bridge(proc)
    after = scores(folder)
    changed = sum(1 for lead, value in after.items() if before.get(lead) != value)
    print(f"engine  start-up with the daily pass over {leads} leads ({unreviewed} answered calls without a review): "
          f"{with_pass:.2f} s, {changed} leads changed score")

    # Answered calls without a review make every start-up run the pass again;
    # marked reviewed in the copy, the next start-up is the one without a pass.
    db = sqlite3.connect(os.path.join(folder, "crm.db"), isolation_level=None)
    db.execute(f"UPDATE calls SET ai_json = '{{}}' WHERE ai_json IS NULL AND outcome IN {ANSWERED}")
    db.close()
    proc, port, scored = timed_start(args.binary, folder)
    print(f"engine  start-up, day already scored: {scored:.2f} s")
    conn = http.client.HTTPConnection("127.0.0.1", port)
    try:
        sample = random.Random(7).sample(range(2, leads + 1), COUNT)
        picks = iter(sample * 100)
        cases = [
            ("ai.lead of the busiest lead", lambda: call(conn, "ai.lead", {"lead_id": 1})),
            ("ai.lead of sampled leads", lambda: call(conn, "ai.lead", {"lead_id": next(picks)})),
            ("leads.get of the busiest lead", lambda: call(conn, "leads.get", {"id": 1})),
            ("leads.get of sampled leads", lambda: call(conn, "leads.get", {"id": next(picks)})),
        ]
        for label, fn in cases:
            print(f"engine  {label}: {summary(samples_ms(fn, COUNT, warm=3))}")
    finally:
        stop_bridge(proc)

    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    for label, sql, params in ONE_LEAD:
        time_statement(db, f"{label} (lead 1)", sql, (1,) + params, COUNT)
    time_statement(db, "desk's calls by hour, last 90 days", *DESK_HOURS, COUNT)


if __name__ == "__main__":
    main()
