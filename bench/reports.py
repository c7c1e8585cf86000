#!/usr/bin/env python3
"""Times reports.overview and reports.today, the leadership's and the desk's home pages.

Needs a workspace made by make_workspace.py (100,000 leads with about 500,000
stage moves); the first run gives it the calling history of calls_queue.py
(300,000 calls). Starts corvantis-crm --bridge on it and prints, through the
bridge, the median of reports.overview over 366, 30 and 7 days (and one
agent's 366 days) with the engine's CPU time a call (all its threads, less
what the idle bridge spends in the same time), and of reports.today for the
leadership and an agent; then
the bridge's peak resident memory (VmHWM) after start-up and after the
reports. Last, each statement the overview reads, and each one behind the
leaderboard's agent score (which the engine reads on a second connection while
the overview reads its own), straight through SQLite with its plan, taken from
the engine's sources (stepped by timing.py's compiled stepper, so pure SQLite
time), with its CPU time, so the engine's share can be told from the
database's: the engine's CPU a call of 366 days beside the sum of its reads'
CPU.

With --only-today it times reports.today alone, without the overview and
the raw statements.

    bench/reports.py --dir /tmp/crm-big --binary build-reports/corvantis-crm
"""
import argparse, calendar, http.client, os, re, sqlite3, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calls_queue import prepare  # noqa: E402
from timing import (AGENT_ID, DEFAULT_BINARY, TOKENS, call, call_when_ready, peak_rss_mb, plan,  # noqa: E402
                    raw_runs, samples_ms, start_bridge, stop_bridge, summary)


def since(days):
    """The first instant of the period that ends today at the centre (UTC+5)."""
    local = int(time.time()) + 5 * 3600
    start = local - local % 86400 - 5 * 3600 - (days - 1) * 86400
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start))


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# The model's statements of every lead, in the order its list of statements
# names them: the history, the three kinds of first touch, the leads.
MODEL_MEMBERS = ["kStageHistory", "kFirstCalls", "kFirstMessages", "kFirstLines", "kLeads"]


SOURCES = ROOT  # the checkout whose statements are timed raw (--sources)


def engine_sql(source, name):
    """A statement as the engine writes it: the raw string constant `name` of a source file, or one of the
    overview model's statements of every lead (`MODEL_MEMBERS`), which the engine keeps in one list."""
    with open(os.path.join(SOURCES, source)) as f:
        text = f.read()
    if name in MODEL_MEMBERS:
        listed = re.search(r'constexpr ModelStatements kEveryLead\{(.*?)\};', text, re.S)
        return re.findall(r'R"sql\((.*?)\)sql"', listed.group(1), re.S)[MODEL_MEMBERS.index(name)]
    match = re.search(r'constexpr std::string_view ' + name + r' = (?:R"sql\((.*?)\)sql"|"(.*?)");', text, re.S)
    return match.group(1) or match.group(2)


def has_sql(source, name):
    """Whether the engine of --sources has the statement (engines of before and after a change name theirs apart)."""
    with open(os.path.join(SOURCES, source)) as f:
        return re.search(r'constexpr std::string_view ' + name + r' = ', f.read()) is not None


def year():
    """The agent score's year: 365 days ending now, and no user, so everyone."""
    now = int(time.time())
    return (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 365 * 86400)),
            time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)), None)


def kept_days(start, end):
    """The whole days the engine reads from the figures it keeps per day (strictly between the first two) and
    where it reads the rows themselves (from the start to the third, from the fourth to the end)."""
    first_day, last_day = start[:10], end[:10]
    first_end = min(end, first_day[:-1] + chr(ord(first_day[-1]) + 1))
    return first_day, last_day, first_end, max(last_day, first_end)


def year_by_days():
    """A year's reads of an engine that keeps figures per day: the year, then its kept days."""
    return year() + kept_days(*year()[:2])


# The overview's reads, and the team's figures behind its leaderboard, which
# the engine reads on a second connection at the same time.
MODEL, KPIS, FIGURES = "src/insight/reports_model.cpp", "src/insight/reports_kpis.cpp", "src/lumoai/agent_figures.cpp"
OVERVIEW_SQL = [
    ("stage history", MODEL, "kStageHistory", lambda: ()),
    ("first calls", MODEL, "kFirstCalls", lambda: ()),
    ("first messages", MODEL, "kFirstMessages", lambda: ()),
    ("first lines", MODEL, "kFirstLines", lambda: ()),
    ("leads", MODEL, "kLeads", lambda: ()),
    ("lead owners", KPIS, "kLeadOwners", lambda: ()),
    ("calls of 366 days", KPIS, "kPeriodCalls", lambda: (since(366),)),
    ("messages of 366 days", KPIS, "kPeriodMessages", lambda: (since(366),)),
    ("team: calls", FIGURES, "kCalls", year_by_days),
    ("team: reviewed calls", FIGURES, "kReviewedCalls", year_by_days),
    ("team: messages", FIGURES, "kMessages", year_by_days),
    ("team: enrolments", FIGURES, "kEnrolments", year),
    ("team: follow-ups done", FIGURES, "kTasksDone", year),
    ("team: follow-ups late", FIGURES, "kTasksOverdue", lambda: (year()[1], None)),
    ("team: leads handled", FIGURES, "kLeadsHandled", year),
    ("team: owners' latest touches", FIGURES, "kOwnerTouchesSince", year),
]


def cpu_seconds(pid):
    """The process's CPU time so far (user and system, every thread), in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu_ms(pid, seconds=2.0):
    """The CPU the idle bridge spends in `seconds` (its clock and background work), in ms."""
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) * 1000


def time_bridge(port, pid, count, today_count, only_today):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    call_when_ready(conn, "reports.overview", {"days": 7})  # a copy opened for the first time builds its figures first
    idle_per_s = idle_cpu_ms(pid) / 2.0
    print(f"bridge  idle CPU: {idle_per_s:.1f} ms a second")
    shapes = [] if only_today else [("366 days", {"days": 366}, TOKENS["admin"]), ("30 days", {"days": 30}, TOKENS["admin"]),
              ("7 days", {"days": 7}, TOKENS["admin"]),
              ("366 days, one owner", {"days": 366, "owner_id": AGENT_ID}, TOKENS["admin"])]
    for name, args, token in shapes:
        call(conn, "reports.overview", args, token)
        cpu_before, wall_before = cpu_seconds(pid), time.perf_counter()
        samples = samples_ms(lambda: call(conn, "reports.overview", args, token), count)
        cpu_ms = (cpu_seconds(pid) - cpu_before) * 1000 - idle_per_s * (time.perf_counter() - wall_before)
        reply = call(conn, "reports.overview", args, token)
        print(f"bridge  reports.overview {name:20}: {summary(samples)}  engine CPU {cpu_ms / count:.0f} ms a call  "
              f"new={reply['kpis']['new_leads']['value']} enrolled={reply['kpis']['enrolled']['value']}")
    for role, token in TOKENS.items():
        samples = samples_ms(lambda: call(conn, "reports.today", {}, token), today_count, warm=3)
        reply = call(conn, "reports.today", {}, token)
        tip = reply["tip"]["id"] if reply["tip"] else None
        print(f"bridge  reports.today {role:5}: {summary(samples)}  waiting={len(reply['waiting'])} tip={tip}")


def id_parts(db, parts):
    """The leads' id range in as many slices as the engine reads a figure in, at once."""
    first, last = db.execute("SELECT COALESCE(MIN(id), 0), COALESCE(MAX(id), 0) FROM leads").fetchone()
    size = (last - first) // parts + 1 if last >= first else 0
    return [(first + k * size, last if k == parts - 1 else first + k * size + size - 1) for k in range(parts)]


# The team's figures the engine reads in slices of the lead-id range at once; an engine of before the leads
# handled were kept on write (--sources) read those in two slices too. The late leads of an engine that keeps
# each lead's latest touch by its owner are read apart (late_reads).
def parted():
    old_handled = has_sql(FIGURES, "kLeadsHandled") and "lead_owner_touches" not in engine_sql(FIGURES, "kLeadsHandled")
    return ([("leads handled", "kLeadsHandled", 2)] if old_handled else []) + [("first contacts", "kFirstContacts", 3)]


def engine_has(source, constant):
    """Whether the engine of --sources reads the statement whole (not in slices)."""
    return has_sql(source, constant) and not any(constant == parted_constant for _, parted_constant, _ in parted())


LATE_PARTS, TOUCH_DAYS_PER_LATE_LEAD = 3, 2  # the engine's kLateParts and kTouchDaysPerLateLead


def day_parts(start, end, parts):
    """The period's days cut into `parts` ranges at days spread evenly over it, as the engine cuts them. The
    engine ends the last range just after the period's last day (the day with a NUL added); a command line
    cannot carry a NUL, so the raw reads end it at the next day, which bounds the same ten-character days."""
    t0, t1 = (calendar.timegm(time.strptime(t, "%Y-%m-%dT%H:%M:%SZ")) for t in (start, end))
    day = lambda t: time.strftime("%Y-%m-%d", time.gmtime(t))
    first, stop = start[:10], day(calendar.timegm(time.strptime(end[:10], "%Y-%m-%d")) + 86400)
    ranges, at = [], first
    for k in range(1, parts):
        cut = day(t0 + (t1 - t0) // parts * k)
        if at < cut < stop:
            ranges.append((at, cut))
            at = cut
    return ranges + [(at, stop)]


def late_reads(db):
    """The reads of the leads touched again after a year's end, as the engine of --sources makes them at once:
    of the year's kept touch days when those are at most two a late lead, else of the late leads' own rows
    in parts of their ids; none for an engine without them."""
    if not has_sql(FIGURES, "kLateLeadsTouched"):
        return []
    start, end, user = year()
    late = [row[0] for row in db.execute(engine_sql(FIGURES, "kOwnerTouchesSince"), (start, end, user)) if row[2]]
    if not late:
        return []
    most_days = len(late) * TOUCH_DAYS_PER_LATE_LEAD
    days = db.execute(engine_sql(FIGURES, "kTouchDaysUpTo"), (start[:10], day_parts(start, end, 1)[0][1],
                                                               most_days + 1)).fetchone()[0]
    if days <= most_days:
        return [(f"late leads, days {a} to before {b}", engine_sql(FIGURES, "kTouches"), (start, end, a, b))
                for a, b in day_parts(start, end, LATE_PARTS)]
    first, last = min(late), max(late)
    size = (last - first) // LATE_PARTS + 1
    return [(f"late leads, slice {k + 1} of {LATE_PARTS}", engine_sql(FIGURES, "kLateLeadsTouched"),
             (start, end, user, first + k * size, min(last, first + k * size + size - 1))) for k in range(LATE_PARTS)]


def time_raw(path, count):
    """Each statement's median wall and CPU time straight through SQLite; gives the sum of the CPU medians, the
    stepping an overview of 366 days cannot do without (its team's slices summed)."""
    db = sqlite3.connect(path)
    total = cpu_total = 0.0

    def timed(label, sql, params):
        params = params[:max(map(int, re.findall(r"\?(\d+)", sql)), default=0)]  # as many as the statement reads
        samples, cpu, rows = raw_runs(db, sql, params, count)
        print(f"sqlite  {label}: {summary(samples)} CPU median={statistics.median(cpu):.3f} ms rows={rows}")
        print("        plan: " + plan(db, sql, params))
        return statistics.median(samples), statistics.median(cpu)

    team = []  # the reads behind the leaderboard's scores, which the engine makes at once
    for name, source, constant, params in OVERVIEW_SQL:
        if engine_has(source, constant):
            wall, cpu = timed(f"{name:20}", engine_sql(source, constant), params())
            total, cpu_total = total + wall, cpu_total + cpu
            team += [(wall, cpu)] if name.startswith("team:") else []
    print(f"sqlite  the overview's reads, sum of medians: {total:.1f} ms, CPU {cpu_total:.1f} ms")
    for name, constant, count_parts in parted():
        parts = [timed(f"team: {name}, slice {k + 1} of {count_parts}", engine_sql(FIGURES, constant), year() + ids)
                 for k, ids in enumerate(id_parts(db, count_parts))]
        cpu_total += sum(cpu for _, cpu in parts)
        team += parts
        print(f"sqlite  team: {name}, longest slice (the slices are read at once): {max(w for w, _ in parts):.1f} ms, "
              f"all slices {sum(w for w, _ in parts):.1f} ms")
    late = [timed(f"team: {label}", sql, params) for label, sql, params in late_reads(db)]
    if late:
        cpu_total += sum(cpu for _, cpu in late)
        team += late
        print(f"sqlite  team: late leads, longest part (the parts are read at once): {max(w for w, _ in late):.1f} ms")
    print(f"sqlite  the leaderboard's team figures, read at once: longest read {max(w for w, _ in team):.1f} ms "
          f"(CPU {max(c for _, c in team):.1f} ms)")
    print(f"sqlite  CPU of every read of the overview of 366 days: {cpu_total:.1f} ms")
    return cpu_total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--calls", type=int, default=300_000)
    parser.add_argument("--count", type=int, default=7)
    parser.add_argument("--today-count", type=int, default=50)
    parser.add_argument("--only-today", action="store_true", help="time reports.today alone, without the overview")
    parser.add_argument("--sources", default=ROOT,
                        help="the checkout whose statements are timed raw (another engine's, for its before figures)")
    args = parser.parse_args()
    global SOURCES
    SOURCES = args.sources
    path = os.path.join(args.dir, "crm.db")
    prepare(path, args.calls)
    # The engine adds its indexes and samples their statistics as it starts;
    # the raw timings below use those same statistics.
    proc = start_bridge(args.binary, args.dir)
    port = proc.port
    try:
        print(f"bridge  peak memory after start-up: {peak_rss_mb(proc.pid):.1f} MiB")
        time_bridge(port, proc.pid, args.count, args.today_count, args.only_today)
        print(f"bridge  peak memory after the reports: {peak_rss_mb(proc.pid):.1f} MiB")
    finally:
        stop_bridge(proc)
    if not args.only_today:
        time_raw(path, 3)


if __name__ == "__main__":
    main()
