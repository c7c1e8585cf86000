#!/usr/bin/env python3
"""Times the start of a large workspace made elsewhere: how long until the
desk's first answer, and what a window's calls wait while the figures the
program keeps beside the rows are built after it opens.

A workspace made elsewhere (another desk's export, a restored copy) has the
rows and the schema's own indexes, and none of what the program adds: the
tables kept by triggers, the leads' `called_out`, the performance indexes, the
lead search, the planner's statistics. `--made-elsewhere OUT` makes one from a
workspace of make_workspace.py (or a copy the engine has opened): a copy with
all of that dropped and the file vacuumed, written to folder OUT once.

Each run starts `corvantis-crm --bridge 0` on a fresh copy of it with
CORVANTIS_CRM_LOCK_REPORT_MS=0 and prints:
- the time from the start of the process to the first answer of `auth.me`
  (which takes the database lock);
- `auth.me` sent back to back from then until the engine reports the figures
  built ("[crm] kept figures built after opening in N ms"): median, 99th
  percentile and longest, beside the same calls for 3 s once the build is
  over and nothing runs (the idle baseline), with the longest call during
  the build beside the idle run's own longest and median (each wait has a
  deadline, `--build-cap`);
- when `calls.queue` (which waits for the figures of every page) and
  `reports.today` (which also waits for the reports') first answered;
- the holds of the database lock by the build: count, median, longest.

    bench/startup.py --made-elsewhere /tmp/ws-elsewhere --from /tmp/crm-big
    bench/startup.py --dir /tmp/ws-elsewhere [--runs 2] [--binary OTHER_BUILD] [--next-day]

`--next-day` moves each copy's scored day back to yesterday, as the first
start of a new day finds it: the start then scores every lead too (at once
before the first answer when the pass is short, else a slice at a time
after it), which a copy made the same day never shows. `auth.me` is then
also sent back to back from the end of the build until the engine reports the
pass done (at most `--pass-cap` seconds), and the pass's end is printed.

An engine that builds everything before it answers (an older build) gives its
first answer only once all is built; its run then has no build beside the
calls, and the script says so.
"""
import argparse, hashlib, http.client, json, os, re, shutil, sqlite3, statistics, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import DEFAULT_BINARY, ROOT, TOKENS, copy_workspace  # noqa: E402

HOLD = re.compile(r"^\[crm\] lock held ([0-9.]+) ms(?:, cpu [0-9.]+ ms)? by (.+)$")
BUILT = re.compile(r"^\[crm\] kept figures built after opening in (\d+) ms")
SCORED = re.compile(r"^\[crm\] the daily scoring pass ran after opening in (\d+) ms")
BUILDING = "[crm] building the kept figures after opening"
BUILDER = "building the kept figures"
SCORING = "the daily scoring pass"
KEPT_TABLES = ["call_review_figures", "call_review_marks", "lead_touch_days", "lead_first_contacts",
               "owner_open_leads", "kept_figures_unfilled", "lead_search", "lead_search_held", "sqlite_stat1"]


def schema_index_names():
    """The indexes the schema text itself creates: a workspace made elsewhere has those."""
    with open(os.path.join(ROOT, "src", "db", "schema.cpp")) as f:
        return set(re.findall(r"CREATE INDEX IF NOT EXISTS (\w+)", f.read()))


def make_elsewhere(source, out):
    if os.path.isdir(source):  # a workspace's folder, as the other scripts take it
        source = os.path.join(source, "crm.db")
    os.makedirs(out, exist_ok=True)
    target = os.path.join(out, "crm.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(target + suffix):
            os.remove(target + suffix)
    shutil.copy(source, target)
    if os.path.exists(source + "-wal"):
        shutil.copy(source + "-wal", target + "-wal")
    db = sqlite3.connect(target)
    keep = schema_index_names()
    rows = db.execute("SELECT type, name FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL")
    for kind, name in rows.fetchall():
        if kind == "trigger" or name not in keep:
            db.execute(f'DROP {kind.upper()} IF EXISTS "{name}"')
    for table in KEPT_TABLES:
        db.execute(f'DROP TABLE IF EXISTS "{table}"')
    if "called_out" in [r[1] for r in db.execute("PRAGMA table_info(leads)")]:
        db.execute("ALTER TABLE leads DROP COLUMN called_out")
    db.commit()
    db.execute("VACUUM")
    db.close()
    print(f"{target}: {os.path.getsize(target) / 1e9:.2f} GB, made as if elsewhere")


class Watch:
    """The engine's error output, read as it comes: the build's end and the lock's holds."""

    def __init__(self, stream, started, log_path=None):
        self.started = started
        self.log = open(log_path, "w") if log_path else None
        self.building = False
        self.built_at = None
        self.build_ms = None
        self.scored_at = None
        self.holds = []  # (when, ms, by)
        self.lines = []
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            now = time.monotonic()
            if self.log:
                self.log.write(f"{now - self.started:9.3f} {line}\n")
            hold = HOLD.match(line)
            if hold:
                self.holds.append((now, float(hold.group(1)), hold.group(2)))
                continue
            self.lines.append(line)
            self.building = self.building or line == BUILDING
            if SCORED.match(line):
                self.scored_at = now
            built = BUILT.match(line)
            if built:
                self.build_ms = int(built.group(1))
                self.built_at = now


class LogSize:
    """The workspace's log file sampled every 50 ms while the engine runs: its largest size."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "crm.db-wal")
        self.largest = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.stopped.wait(0.05):
            try:
                self.largest = max(self.largest, os.path.getsize(self.path))
            except OSError:
                pass

    def stop(self):
        self.stopped.set()
        self.thread.join()


def table_rows_hash(db, table):
    """The rows of `table` in a fixed order, hashed: kept figures compare equal whatever the build's order."""
    columns = [row[1] for row in db.execute(f'PRAGMA table_xinfo("{table}")') if row[6] in (0, 1)]
    order = ", ".join(f'"{c}"' for c in columns)
    digest = hashlib.sha256()
    count = 0
    for row in db.execute(f'SELECT {order} FROM "{table}" ORDER BY {order}'):
        digest.update(repr(row).encode())
        count += 1
    return count, digest.hexdigest()[:16]


def dump_kept(folder, made_elsewhere, out):
    """Writes one line per table the engine added to the copy (and the leads' own
    `called_out`): its rows and a hash of them, for comparing two builds' figures."""
    with sqlite3.connect(made_elsewhere) as source:
        had = {r[0] for r in source.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    added = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
             if r[0] not in had and r[0] != "lead_search"]
    with open(out, "w") as f:
        for table in added:
            count, digest = table_rows_hash(db, table)
            f.write(f"{table} {count} {digest}\n")
        digest = hashlib.sha256()
        for row in db.execute("SELECT id, called_out FROM leads ORDER BY id"):
            digest.update(repr(row).encode())
        f.write(f"leads.called_out {digest.hexdigest()[:16]}\n")
        indexes = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name")]
        f.write("indexes " + " ".join(indexes) + "\n")
    db.close()


def post(port, op, token=TOKENS["admin"]):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/call", json.dumps({"token": token, "op": op, "args": {}}), {"Content-Type": "text/plain"})
    reply = json.loads(conn.getresponse().read())
    conn.close()
    return reply


def first_success(port, op, since, result, deadline):
    """Sends `op` until it answers ok or `deadline` (a monotonic time) passes;
    puts the time from `since` into result[op], none when the deadline passed."""
    while time.monotonic() < deadline:
        try:
            if post(port, op).get("ok"):
                result[op] = time.monotonic() - since
                return
        except OSError:
            pass


def timed_calls(conn, op, until):
    samples = []
    body = json.dumps({"token": TOKENS["admin"], "op": op, "args": {}})
    while not until():
        started = time.perf_counter()
        conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
        reply = json.loads(conn.getresponse().read())
        samples.append((time.perf_counter() - started) * 1000)
        if not reply.get("ok"):
            sys.exit(f"{op} failed: {reply.get('error')}")
    return samples


def stats(samples):
    if not samples:
        return "no calls"
    ordered = sorted(samples)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return (f"{len(samples)} calls, median {statistics.median(samples):.2f} ms, p99 {p99:.2f} ms, "
            f"longest {ordered[-1]:.2f} ms")


def wait_for_port(proc, started):
    line = proc.stdout.readline()
    found = re.search(r"http://127\.0\.0\.1:(\d+)", line)
    if not found:
        proc.kill()
        sys.exit(f"the bridge did not start (exit code {proc.wait()}): {line.strip()}")
    return int(found.group(1)), time.monotonic() - started


def as_if_the_next_day(path):
    """Moves the workspace's scored day back to yesterday (the centre's day,
    UTC+5), so that its start scores every lead again as the first start of a
    new day does; a copy made the same day is already scored and skips it."""
    yesterday = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 5 * 3600 - 86400))
    db = sqlite3.connect(path)
    db.execute("INSERT OR REPLACE INTO settings (key, value_json) VALUES ('lumoai_scored_on', ?)",
               (json.dumps(yesterday),))
    db.execute("DELETE FROM settings WHERE key = 'lumoai_scoring_progress'")
    db.commit()
    db.close()


def one_run(binary, workspace, next_day, pass_cap, dump, engine_log, build_cap):
    folder = copy_workspace(os.path.join(workspace, "crm.db"), prefix="crm-startup-")
    if next_day:
        as_if_the_next_day(os.path.join(folder, "crm.db"))
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder, CORVANTIS_CRM_LOCK_REPORT_MS="0")
    started = time.monotonic()
    proc = subprocess.Popen([binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    watch = Watch(proc.stderr, started, engine_log)
    log_size = LogSize(folder)
    try:
        port, listening = wait_for_port(proc, started)
        firsts = {}
        deadline = time.monotonic() + build_cap
        first_success(port, "auth.me", started, firsts, deadline)
        if "auth.me" not in firsts:
            sys.exit(f"auth.me did not answer within {build_cap} s")
        waiting = [threading.Thread(target=first_success, args=(port, op, started, firsts, deadline), daemon=True)
                   for op in ("calls.queue", "reports.today")]
        for thread in waiting:
            thread.start()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        # The engine names the build before it opens the bridge; without one
        # the calls below are timed for 3 s like the idle ones.
        building = watch.building
        during_from = time.monotonic()
        during = timed_calls(conn, "auth.me", lambda: proc.poll() is not None or time.monotonic() > deadline or (
            watch.built_at is not None if building else time.monotonic() - during_from > 3))
        if proc.poll() is not None:
            sys.exit(f"the engine stopped: {watch.lines[-5:]}")
        for thread in waiting:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))
        # The daily pass after opening runs once the figures are built.
        scoring = []
        if next_day:
            scoring_from = time.monotonic()
            scoring = timed_calls(conn, "auth.me", lambda: proc.poll() is not None or watch.scored_at is not None
                                  or time.monotonic() - scoring_from > pass_cap)
        idle_from = time.monotonic()
        idle = timed_calls(conn, "auth.me", lambda: time.monotonic() - idle_from > 3)
        conn.close()
    finally:
        proc.terminate()
        proc.wait()
        log_size.stop()
        if dump:
            dump_kept(folder, os.path.join(workspace, "crm.db"), dump)
        shutil.rmtree(folder, ignore_errors=True)
    build_holds = [ms for _, ms, by in watch.holds if by == BUILDER]
    print(f"  listening after {listening * 1000:.0f} ms; first auth.me answered after {firsts['auth.me'] * 1000:.0f} ms")
    if not building:
        print("  no build after opening (everything was built before the first answer)")
    else:
        if watch.build_ms is None:
            print(f"  figures NOT built within {build_cap} s of the start")
        print(f"  figures built {watch.build_ms} ms after the build began; first answers of calls.queue after "
              f"{firsts.get('calls.queue', float('nan')) * 1000:.0f} ms, reports.today after "
              f"{firsts.get('reports.today', float('nan')) * 1000:.0f} ms")
        print(f"  auth.me during the build: {stats(during)}")
        print(f"  auth.me idle afterwards:  {stats(idle)}")
        if during and idle:
            # Both figures: the idle run's own longest call shows how much of
            # the longest call during the build the machine would have cost anyway.
            print(f"  the longest call during the build {max(during):.1f} ms, "
                  f"against {max(idle):.1f} ms the longest and {statistics.median(idle):.2f} ms the median idle")
        if build_holds:
            print(f"  the build's holds of the lock: {len(build_holds)}, median {statistics.median(build_holds):.1f} ms, "
                  f"longest {max(build_holds):.1f} ms")
    print(f"  the log's largest size: {log_size.largest / 2**20:.1f} MiB")
    scoring_holds = [ms for _, ms, by in watch.holds if by == SCORING]
    if next_day:
        ended = (f"ended {(watch.scored_at - started) * 1000:.0f} ms after the start" if watch.scored_at
                 else f"not ended {pass_cap} s after the figures (or the start)")
        print(f"  the daily scoring pass {ended}; auth.me meanwhile: {stats(scoring)}")
    if scoring_holds:
        print(f"  the daily scoring pass's holds of the lock: {len(scoring_holds)}, "
              f"median {statistics.median(scoring_holds):.1f} ms, longest {max(scoring_holds):.1f} ms")
    long_holds = {}
    for _, ms, by in watch.holds:
        if ms >= 50:
            long_holds.setdefault(by, []).append(ms)
    for by, holds in sorted(long_holds.items()):
        print(f"  holds of 50 ms or more by {by}: {len(holds)}, longest {max(holds):.1f} ms")
    for line in watch.lines:
        if line.startswith("[crm]"):
            print("  engine:", line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", help="a folder holding a workspace made elsewhere (crm.db)")
    parser.add_argument("--made-elsewhere", metavar="OUT", help="make such a folder from --from and stop")
    parser.add_argument("--from", dest="source", help="the workspace file (crm.db) to make it from")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--next-day", action="store_true",
                        help="start each copy as on the next day: every lead is scored again after opening")
    parser.add_argument("--pass-cap", type=float, default=300,
                        help="with --next-day: seconds to follow the daily pass after the figures (default 300)")
    parser.add_argument("--dump", metavar="FILE",
                        help="write the kept tables' row counts and hashes after the (last) run to FILE")
    parser.add_argument("--build-cap", type=float, default=900,
                        help="seconds from the start to wait for the build and the first answers before going on")
    parser.add_argument("--engine-log", metavar="FILE",
                        help="write every line of the engine's error output, with its second since the start, "
                             "to FILE (FILE.N for run N from 0 with --runs)")
    args = parser.parse_args()
    if args.made_elsewhere:
        if not args.source:
            sys.exit("--made-elsewhere needs --from")
        return make_elsewhere(args.source, args.made_elsewhere)
    if not args.dir:
        sys.exit("--dir is required")
    print(f"load average {os.getloadavg()[0]:.1f}; {args.binary}")
    for run in range(args.runs):
        print(f"run {run + 1}:")
        engine_log = args.engine_log and (args.engine_log if args.runs == 1 else f"{args.engine_log}.{run}")
        one_run(args.binary, args.dir, args.next_day, args.pass_cap, args.dump, engine_log, args.build_cap)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
