#!/usr/bin/env python3
"""The hot reads of the pages side by side: two builds and raw SQLite in turn.

Starts the build under test (--binary) and, with --old-binary, an earlier
build, each on its own copy of a workspace made by make_workspace.py (each
build's own with --old-dir: opened once by it, so that neither copy runs the
start's daily scoring pass, minutes long on 100,000 leads, while timed), and
times each read a round at a time: the old build's call, the new build's call
and the raw statements, in an order that turns each round, so that all three
meet the same load in the same seconds and the ratios stay meaningful on a
shared machine. A call's figure is the reply's bytes through a lean client
(timing.LeanConnection: neither http.client's reading of the head nor the
reply's parsing is in it); the raw figure is the statements the read runs,
stepped in C in one read transaction, as the engine reads them, on the new
build's copy (see raw_sqlite.py), none converted. In the same turns the new
build answers a bare request (a GET, which reads nothing of the workspace):
"bare" is what any call costs before the engine reads, and "(new-bare)/raw"
the engine's own work beside the statements'. "cpu" is the new build's CPU
time a call, every thread's (its background work included), from the
scheduler's count over the read's rounds: what the engine spent, without the
client's side of the round trip. The reads: calls.queue (leadership and an agent), leads.get of the
busiest lead and of a typical one, tasks.list of 500 open follow-ups,
reports.today and the assistant's "today" for an agent.

With --import N each build first imports N new leads nobody has called yet
(in batches of 10,000, as a window would): the day's reads after a large
import.

    bench/hot_reads.py --dir /tmp/crm-big --binary build/corvantis-crm --old-binary ../old/build/corvantis-crm
"""
import argparse, http.client, os, random, shutil, sqlite3, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import assistant  # noqa: E402
from calls_queue import engine_statements  # noqa: E402
from leads import LEAD_SELECT  # noqa: E402
from raw_sqlite import RawDb  # noqa: E402
from tasks_list import raw_query  # noqa: E402
from timing import (AGENT_ID, DEFAULT_BINARY, TOKENS, LeanConnection, bare_round_trip, call,  # noqa: E402
                    copy_workspace, reply_bytes, start_bridge, stop_bridge, threads_cpu_seconds)

TYPICAL_LEAD = 5000
IMPORT_BATCH = 10_000


def reads(db, conn):
    """(name, op, args, token, the raw statements as (sql, params)) of each read;
    `conn` asks the new build which leads its queues list, whose records the
    queue reads last."""
    assistant.WAITING_COUNT, assistant.WAITING_IDS = assistant.waiting_reads(db)
    tasks_sql, tasks_params = raw_query("open", {})
    today = [(sql, params) for _, sql, params in assistant.statements(AGENT_ID)]
    week_ago = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 7 * 86400))
    return [
        ("calls.queue, leadership", "calls.queue", {}, TOKENS["admin"], queue_statements(db, conn, None)),
        ("calls.queue, agent", "calls.queue", {}, TOKENS["agent"], queue_statements(db, conn, AGENT_ID)),
        ("leads.get, busiest", "leads.get", {"id": 1}, TOKENS["admin"], lead_statements(1, week_ago)),
        ("leads.get, typical", "leads.get", {"id": TYPICAL_LEAD}, TOKENS["admin"],
         lead_statements(TYPICAL_LEAD, week_ago)),
        ("tasks.list, 500 open", "tasks.list", {"scope": "open"}, TOKENS["admin"], [(tasks_sql, tasks_params)]),
        ("reports.today, agent", "reports.today", {}, TOKENS["agent"], None),
        ("reports.today, leadership", "reports.today", {}, TOKENS["admin"], None),
        ("ai.ask today, agent", "ai.ask", {"text": "What happened today?"}, TOKENS["agent"], today),
    ]


# The queue's read of its leads' records: the ids bound as one array, each lead found by its row id.
QUEUE_LEADS = LEAD_SELECT.replace(" FROM leads l ", " FROM leads l NOT INDEXED ", 1) + \
    " WHERE l.id IN (SELECT value FROM json_each(?1))"


def queue_statements(db, conn, user):
    """The queue's sources as the engine walks them, then the records of the leads it lists."""
    items = call(conn, "calls.queue", {}, TOKENS["agent" if user else "admin"])
    ids = "[" + ",".join(str(item["lead"]["id"]) for item in items) + "]"
    return engine_statements(db, user) + ([(QUEUE_LEADS, (ids,))] if items else [])


def lead_statements(lead, week_ago):
    """leads.get's statements as leads.py steps them."""
    from leads import GET_STATEMENTS
    return [(sql, (lead, week_ago) if with_week else (lead,)) for sql, with_week in GET_STATEMENTS]


def import_uncalled(port, count, tag):
    """`count` new leads with numbers no stored lead has, nobody's, never called."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    for start in range(0, count, IMPORT_BATCH):
        rows = [{"full_name": f"Waiting {tag}-{i}", "phone": f"+99877{i:07d}"}
                for i in range(start, min(start + IMPORT_BATCH, count))]
        call(conn, "leads.import", {"rows": rows})
    conn.close()


def timed(fn):
    started = time.perf_counter()
    fn()
    return (time.perf_counter() - started) * 1000


def measure(builds, new_pid, raw, rows, rounds):
    """Each read's samples of the builds, the raw statements and the new build's bare round trip, rounds in
    turns; and by read, the new build's CPU time a call in ms (its bare round trips' taken out, by their own
    figure)."""
    samples = {(name, who): [] for name, *_ in rows for who in list(builds) + ["raw", "bare"]}
    cpu_ms = {}
    order = list(builds) + ["raw", "bare"]
    rng = random.Random(75)
    bare_cpu = bare_cpu_seconds(builds["new"], new_pid)
    for name, op, args, token, statements in rows:
        raw_read = raw.read(statements) if statements else None
        for who, conn in builds.items():  # a few calls first, to warm each one's caches
            for _ in range(3):
                reply_bytes(conn, op, args, token)
        cpu_before = threads_cpu_seconds(new_pid)
        for _ in range(rounds):
            rng.shuffle(order)
            for who in order:
                if who == "raw":
                    if raw_read:
                        samples[(name, who)].append(timed(raw_read))
                elif who == "bare":
                    samples[(name, who)].append(timed(lambda: bare_round_trip(builds["new"])))
                else:
                    samples[(name, who)].append(timed(lambda: reply_bytes(builds[who], op, args, token)))
        spent = threads_cpu_seconds(new_pid) - cpu_before - rounds * bare_cpu
        cpu_ms[name] = spent * 1000 / rounds
    return samples, cpu_ms


def bare_cpu_seconds(conn, pid, count=2000):
    """The new build's CPU time for one bare round trip, from `count` of them in a row."""
    before = threads_cpu_seconds(pid)
    for _ in range(count):
        bare_round_trip(conn)
    return (threads_cpu_seconds(pid) - before) / count


def figure(values):
    if not values:
        return "      —"
    return f"{statistics.median(values):7.2f}"


def report(samples, cpu_ms, rows, names):
    load = os.getloadavg()
    print(f"load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; medians in ms")
    header = "".join(f"{n:>9}" for n in names) + f"{'raw':>9}{'new/raw':>9}{'bare':>9}{'(new-bare)/raw':>16}" + \
        f"{'cpu':>9}{'cpu/raw':>9}" + (f"{'new/old':>9}" if "old" in names else "")
    print(f"{'read':28}{header}")
    for name, *_ in rows:
        new, raw, bare = samples[(name, "new")], samples[(name, "raw")], samples[(name, "bare")]
        line = "".join(f"  {figure(samples[(name, n)])}" for n in names) + f"  {figure(raw)}"
        line += f"  {statistics.median(new) / statistics.median(raw):7.2f}" if raw else "        —"
        line += f"  {figure(bare)}"
        engine = statistics.median(new) - statistics.median(bare)
        line += f"  {engine / statistics.median(raw):14.2f}" if raw else "               —"
        cpu = cpu_ms[name]
        line += f"  {cpu:7.2f}" + (f"  {cpu / statistics.median(raw):7.2f}" if raw else "        —")
        if "old" in names:
            line += f"  {statistics.median(new) / statistics.median(samples[(name, 'old')]):7.2f}"
        print(f"{name:28}{line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--old-binary", help="an earlier build, timed in turn with --binary")
    parser.add_argument("--old-dir", help="the earlier build's own workspace (default: --dir)")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--import", dest="imported", type=int, default=0,
                        help="new leads each build imports first (nobody's, never called)")
    args = parser.parse_args()
    binaries = {"new": args.binary}
    if args.old_binary:
        binaries = {"old": args.old_binary, **binaries}
    folders = {"new": args.dir, "old": args.old_dir or args.dir}
    copies = {who: copy_workspace(os.path.join(folders[who], "crm.db")) for who in binaries}
    procs = {who: start_bridge(binary, copies[who]) for who, binary in binaries.items()}
    try:
        for who, proc in procs.items():
            if args.imported:
                import_uncalled(proc.port, args.imported, who)
        builds = {who: LeanConnection("127.0.0.1", proc.port) for who, proc in procs.items()}
        path = os.path.join(copies["new"], "crm.db")
        db = sqlite3.connect(path)
        raw = RawDb(path)
        rows = reads(db, builds["new"])
        samples, cpu_ms = measure(builds, procs["new"].pid, raw, rows, args.rounds)
        report(samples, cpu_ms, rows, list(binaries))
        raw.close()
    finally:
        for proc in procs.values():
            stop_bridge(proc)
        for folder in copies.values():
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
