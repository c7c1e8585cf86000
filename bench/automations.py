#!/usr/bin/env python3
"""Times the automations' once-a-second timed pass and automations.runs.

Needs a workspace made by make_workspace.py (it holds the seven automations,
all switched on, and 100,000 finished runs); it is copied first, because the
pass runs automations. Prints:

- the raw SQLite time and plan of each statement of one timed pass: the read
  of the enabled automations, and each of the four trigger queries with its
  default wait, the cap of 25 and the no-repeat windows (only no_reply belongs
  to the seven; the other three are timed as if such an automation existed);
- automations.runs through the bridge (newest 50, one automation, one lead)
  beside the raw time of the same statement;
- the database lock held by the tick's pass, seen from a cheap call (auth.me)
  sent back to back: with the seven automations as they are (each pass runs
  the no-reply automation on 25 of the leads it finds), once every such lead
  is marked as run twice (nothing is due: the pass only reads), and with the
  other three timed triggers switched on too.
  The wait behind a pass is the longest call less the calls' own median.
  Beside each, the tick's own holds of the lock over the same seconds, from
  the engine's hold report (CORVANTIS_CRM_LOCK_REPORT_MS=0, every hold).

    bench/automations.py --dir /tmp/crm-big
"""
import argparse, http.client, json, os, re, shutil, sqlite3, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import DEFAULT_BINARY, call, copy_workspace, samples_ms, start_bridge, stop_bridge, summary, time_statement  # noqa: E402

def engine_statements():
    """The pass's statements and the run select, read from the engine's own source."""
    source = open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "flow",
                               "automations.hpp")).read()
    raw = dict(re.findall(r'inline constexpr std::string_view (\w+) = R"sql\((.*?)\)sql";', source, re.S))
    joined = re.search(r'RUN_SELECT =\s*((?:"[^"]*"\s*)+);', source).group(1)
    raw["RUN_SELECT"] = "".join(re.findall(r'"([^"]*)"', joined))
    return raw


SQL = engine_statements()
NO_REPLY, INACTIVE = SQL["NO_REPLY_LEADS"], SQL["INACTIVE_LEADS"]
TASK_OVERDUE, TRIAL_REMINDER = SQL["TASK_OVERDUE_LEADS"], SQL["TRIAL_REMINDER_LEADS"]
RUN_SELECT = SQL["RUN_SELECT"]

HOUR, DAY = 3600, 86400


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def trigger_cases(now):
    """(label, statement, parameters) of each trigger with its default wait; automation 5 is no_reply."""
    return [
        ("no_reply, 72 hours", NO_REPLY, [iso(now - 14 * DAY), iso(now - 72 * HOUR), 5, iso(now - DAY), 25]),
        ("inactive, 14 days", INACTIVE, [iso(now - 90 * DAY), iso(now - 14 * DAY), 8, iso(now - 7 * DAY), 25]),
        ("task_overdue, 1 hour", TASK_OVERDUE, [iso(now - 14 * DAY), iso(now - HOUR), 9, iso(now - DAY), 25]),
        ("trial_reminder, 24 hours", TRIAL_REMINDER, [iso(now), iso(now + 24 * HOUR), 10, iso(now - 2 * DAY), 25]),
    ]


def runs_cases(db):
    busiest = db.execute("SELECT lead_id FROM automation_runs GROUP BY lead_id ORDER BY COUNT(*) DESC LIMIT 1").fetchone()[0]
    order = " ORDER BY r.started_at DESC, r.id DESC LIMIT ?"
    return [
        ("newest 50", {}, RUN_SELECT + " WHERE 1 = 1" + order, [50]),
        ("one automation", {"automation_id": 5}, RUN_SELECT + " WHERE 1 = 1 AND r.automation_id = ?" + order, [5, 50]),
        (f"one lead ({busiest})", {"lead_id": busiest}, RUN_SELECT + " WHERE 1 = 1 AND r.lead_id = ?" + order,
         [busiest, 50]),
    ]


def lock_wait(conn, seconds):
    """auth.me back to back for `seconds`; (median, p99, longest) in ms."""
    samples = []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        samples += samples_ms(lambda: call(conn, "auth.me", {}), 1)
    samples.sort()
    return statistics.median(samples), samples[min(len(samples) - 1, len(samples) * 99 // 100)], samples[-1]


TICK_HOLD = re.compile(r"\[crm\] lock held ([0-9.]+) ms(?:, cpu [0-9.]+ ms)? by the clock's tick$")


def print_tick_holds(report_path, start):
    """The tick's holds of the lock the engine reported after byte `start` of its report."""
    with open(report_path, errors="replace") as report:
        report.seek(start)
        holds = [float(found.group(1)) for found in map(TICK_HOLD.search, report.read().splitlines()) if found]
    if not holds:
        print("        the tick's holds meanwhile: none reported")
        return
    print(f"        the tick's holds meanwhile: {summary(holds)} longest={max(holds):.3f} ms, "
          f"{sum(1 for held in holds if held > 20)} over 20 ms")


def add_timed_automations(path):
    db = sqlite3.connect(path, isolation_level=None, timeout=10)
    db.executemany("INSERT INTO automations (id, name, enabled, trigger_json, actions_json, created_at) "
                   "VALUES (?, ?, 1, ?, ?, ?)",
                   [(8, "Quiet for two weeks", json.dumps({"type": "inactive", "days": 14}),
                     json.dumps([{"type": "create_task", "title": "Call {{name}}", "kind": "call", "due_in_hours": 2}]),
                     iso(time.time())),
                    (9, "Overdue follow-up", json.dumps({"type": "task_overdue", "hours": 1}),
                     json.dumps([{"type": "notify", "text": "{{name}}: a follow-up is late"}]), iso(time.time())),
                    (10, "Trial tomorrow", json.dumps({"type": "trial_reminder", "hours": 24}),
                     json.dumps([{"type": "send_message", "channel": "sms", "template_id": 2, "delay_minutes": 0}]),
                     iso(time.time()))])
    db.close()


def mark_all_handled(path, now):
    """Records two runs of the no-reply automation on every lead it would take, as
    a desk that has worked through its backlog has: each pass then finds nothing."""
    db = sqlite3.connect(path, isolation_level=None, timeout=30)
    label, sql, params = trigger_cases(now)[0]
    leads = [row[0] for row in db.execute(sql, params[:4] + [1_000_000])]
    db.executemany("INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) "
                   "VALUES (5, ?, 'done', '[]', ?)", [(lead, iso(now)) for lead in leads for _ in range(2)])
    db.close()
    print(f"        marked {len(leads)} leads as handled by the no-reply automation")


def run_count(path):
    return sqlite3.connect(path).execute("SELECT COUNT(*) FROM automation_runs").fetchone()[0]


def watch(conn, path, report_path, seconds, label):
    """auth.me back to back for `seconds` while the clock's pass works: its
    times, the runs made meanwhile and the tick's holds the engine reported."""
    before = run_count(path)
    start = os.path.getsize(report_path)
    median, p99, longest = lock_wait(conn, seconds)
    print(f"bridge  auth.me {label}: median {median:.3f} ms, p99 {p99:.3f} ms, longest {longest:.3f} ms, "
          f"wait behind a pass {longest - median:.3f} ms; {run_count(path) - before} runs made")
    print_tick_holds(report_path, start)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--count", type=int, default=15)
    args = parser.parse_args()

    copy = copy_workspace(os.path.join(args.dir, "crm.db"), prefix="crm-automations-bench-")
    path = os.path.join(copy, "crm.db")
    db = sqlite3.connect(path)
    leads = db.execute("SELECT COUNT(*) FROM leads").fetchone()[0]
    print(f"workspace: {leads} leads, {run_count(path)} runs; load {os.getloadavg()[0]:.1f}")

    # The engine adds its indexes as it opens the workspace.
    report_path = os.path.join(copy, "holds.txt")
    report = open(report_path, "w")
    proc = start_bridge(args.binary, copy, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"}, report)
    port = proc.port
    try:
        now = int(time.time())
        total = time_statement(db, "enabled automations", "SELECT * FROM automations WHERE enabled = 1 ORDER BY id",
                               [], args.count)
        for label, sql, params in trigger_cases(now):
            total += time_statement(db, label, sql, params, args.count)
            worst = params[:4] + [1_000_000]
            time_statement(db, label + ", every match (nothing due stops it early)", sql, worst, args.count)
        print(f"sqlite  one pass with all four timed triggers, medians summed: {total:.3f} ms")
        conn = http.client.HTTPConnection("127.0.0.1", port)
        for label, filters, sql, params in runs_cases(db):
            print(f"bridge  automations.runs, {label}: "
                  f"{summary(samples_ms(lambda: call(conn, 'automations.runs', filters), args.count * 2, 2))}")
            time_statement(db, f"automations.runs, {label}", sql, params, args.count * 2)

        watch(conn, path, report_path, 8, "beside the seven automations")
        mark_all_handled(path, now)
        watch(conn, path, report_path, 6, "once nothing is due (every match marked run twice)")
        add_timed_automations(path)
        watch(conn, path, report_path, 8, "with all four timed triggers")
        watch(conn, path, report_path, 6, "with all four, backlog worked through")
    finally:
        stop_bridge(proc)
        report.close()
        shutil.rmtree(copy, ignore_errors=True)


if __name__ == "__main__":
    main()
