#!/usr/bin/env python3
"""Times the small writes and the bulk assignment of several builds side by side.

On a workspace made by make_workspace.py, each build gets a copy of its own
(made once); then, round after round, each build in turn is started on its
copy and timed through the bridge: `leads.note`, `tasks.create` and
`leads.move` of one lead (median of --count calls each), `leads.assign` of
2,000 leads to an agent and back and `leads.bulk_move` of the same leads
between two open stages (every call, with `auth.me` sent back to back from
another connection meanwhile: its longest time is the longest wait the bulk
change puts on a window), and `tasks.list` of the
centre's 500 open follow-ups (the read that a page-cache setting for writes
must not lose). Beside them, the raw figures: a note's statements (its
timeline entry, the lead's touch and its event, with every trigger the engine
installed) in one transaction through Python's sqlite3 on the first build's
copy, with the engine's page cache, and the follow-ups' statement stepped
straight through SQLite.

Running the builds in turn within each round keeps them in the same minutes,
so the machine's load weighs on all of them alike.

Each bridge runs with CORVANTIS_CRM_LOCK_REPORT_MS=0: after the round's
figures each build's line of holds gives, over its bulk changes, the bulk
change's own holds (slices, median and longest) and the clock's tick's holds
seen meanwhile (how many, the longest, and their sum), so that a long wait of
the poll can be put down to its holder. `--only-bulk` times the bulk changes
alone (and `--bulk-runs` of each). `--poll-pause MS` sends the `auth.me`
beside them that far apart instead of back to back: a window that asks now
and then, as a person does, rather than one always waiting for the lock (a
bulk change runs its slices on while nobody waits); its p99 and longest are
printed either way. Each bridge is first left to itself for
`--settle` seconds: the clock's first rounds after opening read a cold
workspace and hold the lock for hundreds of milliseconds, which would
otherwise fall beside the first figure timed.

    bench/writes.py --dir /tmp/crm-big --binary old=/tmp/old-crm --binary new=build/corvantis-crm
"""
import argparse, os, re, shutil, sqlite3, statistics, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import TOKENS, call, copy_workspace, raw_samples, samples_ms, start_bridge, stop_bridge  # noqa: E402
from tasks_list import raw_query  # noqa: E402

import http.client  # noqa: E402

LEAD = 4242
AGENT = 2
OTHER_AGENT = 3
ASSIGNED = 2000
PAGE_CACHE_KIB = 8192
HOLD = re.compile(r"^\[crm\] lock held ([0-9.]+) ms(?:, cpu [0-9.]+ ms)? by (.+)$")
TICK = "the clock's tick"


def median(samples):
    return statistics.median(samples)


def open_stages(folder):
    db = sqlite3.connect(os.path.join(folder, "crm.db"))
    keys = [row[0] for row in db.execute("SELECT key FROM stages WHERE kind = 'open' ORDER BY position LIMIT 2")]
    db.close()
    return keys


class Poller(threading.Thread):
    """auth.me on a connection of its own, back to back or `pause` seconds
    apart, each call's time in ms, and the largest size of the workspace's log
    seen between two calls."""

    def __init__(self, port, log_file, pause=0.0):
        super().__init__(daemon=True)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        self.log_file = log_file
        self.pause = pause
        self.samples = []
        self.log_bytes = 0
        self.running = True

    def run(self):
        while self.running:
            started = time.perf_counter()
            call(self.conn, "auth.me", {}, TOKENS["agent"])
            self.samples.append((time.perf_counter() - started) * 1000)
            try:
                self.log_bytes = max(self.log_bytes, os.path.getsize(self.log_file))
            except OSError:
                pass
            if self.pause:
                time.sleep(self.pause)


class HoldLog:
    """The engine's hold report in a file: the holds written since the last look."""

    def __init__(self):
        self.file = tempfile.TemporaryFile(mode="w+")
        self.seen = 0
        self.sizes = []

    def since_last(self):
        """[(ms, holder)] of the holds reported since the last call."""
        self.file.flush()
        self.file.seek(self.seen)
        text = self.file.read()
        self.seen += len(text)
        return [(float(m.group(1)), m.group(2)) for m in map(HOLD.match, text.splitlines()) if m]


def with_poller(port, folder, fn, waits, log, holds, pause):
    """Runs fn with auth.me polled beside it (`pause` seconds apart); adds the
    longest poll and the p99 to `waits` ({"longest": [...], "p99": [...]}),
    the holds reported meanwhile to `holds` and the log's largest size in MiB
    to `log.sizes`."""
    log.since_last()
    poller = Poller(port, os.path.join(folder, "crm.db-wal"), pause)
    poller.start()
    try:
        fn()
    finally:
        poller.running = False
        poller.join()
    waits["longest"].append(max(poller.samples, default=0.0))
    waits["p99"].append(percentile(poller.samples, 99) if poller.samples else 0.0)
    log.sizes.append(poller.log_bytes / 2**20)
    time.sleep(0.05)  # the last hold's line may still be on its way
    holds.extend(log.since_last())


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def poll_alone(port, folder, seconds=3.0):
    """auth.me back to back for `seconds` with nothing else asked: each call's ms,
    the poll's own figures at the load of the minute, beside its waits."""
    poller = Poller(port, os.path.join(folder, "crm.db-wal"))
    poller.start()
    time.sleep(seconds)
    poller.running = False
    poller.join()
    return poller.samples


def holds_line(op, holds):
    """The bulk change's own holds and the tick's holds seen beside it."""
    own = [ms for ms, holder in holds if holder == op]
    tick = [ms for ms, holder in holds if holder == TICK]
    line = f"holds of {op}: {len(own)}"
    if own:
        line += f" median {median(own):.1f} longest {max(own):.1f} ms"
    if tick:
        line += f"; tick {len(tick)} holds, longest {max(tick):.1f}, sum {sum(tick):.0f} ms"
    return line


def time_build(binary, folder, count, bulk_only, bulk_runs, settle, poll_pause):
    """One run of every figure on a started bridge: ({label: [ms, ...]}, hold lines)."""
    log = HoldLog()
    proc = start_bridge(binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"}, stderr=log.file)
    conn = http.client.HTTPConnection("127.0.0.1", proc.port, timeout=600)
    token = TOKENS["admin"]
    call(conn, "auth.me", {}, token)
    time.sleep(settle)
    alone = poll_alone(proc.port, folder)
    log.since_last()
    ids = list(range(10_001, 10_001 + ASSIGNED))
    stages = open_stages(folder)
    moves = iter(stages * (count + 10))
    owners = iter([OTHER_AGENT, AGENT] * bulk_runs)
    bulk_stages = iter(stages * bulk_runs)
    assign_waits, move_waits = {"longest": [], "p99": []}, {"longest": [], "p99": []}
    assign_holds, move_holds = [], []
    try:
        figures = {} if bulk_only else {
            "tasks.list 500": samples_ms(lambda: call(conn, "tasks.list", {"scope": "open"}, token), count, warm=3),
            "leads.note": samples_ms(lambda: call(conn, "leads.note", {"id": LEAD, "body": "Asked about fees"}, token),
                                     count, warm=3),
            "tasks.create": samples_ms(lambda: call(conn, "tasks.create", {"task": {
                "lead_id": LEAD, "title": "Call back", "due_at": "2030-01-01T09:00:00Z"}}, token), count, warm=3),
            "leads.move": samples_ms(lambda: call(conn, "leads.move", {"id": LEAD, "stage_key": next(moves)}, token),
                                     count, warm=3),
        }
        figures["leads.assign 2000"] = samples_ms(lambda: with_poller(proc.port, folder, lambda: call(conn, "leads.assign", {
            "ids": ids, "owner_id": next(owners)}, token), assign_waits, log, assign_holds, poll_pause), bulk_runs,
            warm=0)
        figures["leads.bulk_move 2000"] = samples_ms(lambda: with_poller(proc.port, folder, lambda: call(
            conn, "leads.bulk_move", {"ids": ids, "stage_key": next(bulk_stages)}, token), move_waits, log,
            move_holds, poll_pause), bulk_runs, warm=0)
        figures["auth.me alone p99"] = [percentile(alone, 99)]
        figures["auth.me alone longest"] = [max(alone)]
        figures["auth.me p99 beside assign"] = assign_waits["p99"]
        figures["auth.me longest beside assign"] = assign_waits["longest"]
        figures["auth.me p99 beside bulk_move"] = move_waits["p99"]
        figures["auth.me longest beside bulk_move"] = move_waits["longest"]
    finally:
        stop_bridge(proc)
        log.file.close()
    return figures, [holds_line("leads.assign", assign_holds), holds_line("leads.bulk_move", move_holds),
                     f"log at most {max(log.sizes, default=0):.0f} MiB beside the bulk changes"]


def raw_note(path, count):
    """A note's statements in one transaction straight through SQLite: ms per note."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute(f"PRAGMA cache_size = -{PAGE_CACHE_KIB}")
    db.execute("PRAGMA synchronous = NORMAL")
    db.create_function("crm_acting_user", 0, lambda: 1)

    def note():
        db.execute("BEGIN IMMEDIATE")
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        db.execute("INSERT INTO activities (lead_id, user_id, kind, direction, body, created_at) "
                   "VALUES (?1, 1, 'note', 'out', 'Asked about fees', ?2)", (LEAD, now))
        db.execute("UPDATE leads SET updated_at = ?2 WHERE id = ?1", (LEAD, now))
        db.execute("INSERT INTO events (kind, title, body, lead_id, user_id, notify, data_json, at) "
                   "VALUES ('lead.updated', '', '', ?1, 1, 0, '{}', ?2)", (LEAD, now))
        db.execute("COMMIT")

    samples = samples_ms(note, count, warm=3)
    db.close()
    return samples


def raw_tasks(path, count):
    sql, params = raw_query("open", {})
    db = sqlite3.connect(path)
    samples = raw_samples(db, sql, params, count)[0]
    db.close()
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="a workspace folder made by make_workspace.py")
    parser.add_argument("--binary", action="append", required=True, help="LABEL=PATH of a build; two or more")
    parser.add_argument("--workspace-of", action="append", default=[],
                        help="LABEL=DIR: that build's copy comes from DIR instead (a copy of --dir it opened once "
                             "already), so that no build's first rounds go to rebuilding what another build keeps")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--only-bulk", action="store_true", help="time the bulk changes alone")
    parser.add_argument("--bulk-runs", type=int, default=4, help="calls of each bulk change a round")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds each bridge is left alone after it starts")
    parser.add_argument("--poll-pause", type=float, default=0.0,
                        help="ms between two auth.me beside the bulk changes (0: back to back, a window always waiting)")
    options = parser.parse_args()

    builds = [tuple(b.split("=", 1)) for b in options.binary]
    folders = dict(w.split("=", 1) for w in options.workspace_of)
    copies = {label: copy_workspace(os.path.join(folders.get(label, options.dir), "crm.db"), prefix=f"crm-writes-{label}-")
              for label, _ in builds}
    try:
        for round_no in range(1, options.rounds + 1):
            print(f"round {round_no} (load {os.getloadavg()[0]:.1f})", flush=True)
            for label, binary in builds:
                figures, holds = time_build(binary, copies[label], options.count, options.only_bulk,
                                            options.bulk_runs, options.settle, options.poll_pause / 1000)
                line = "  ".join(f"{name} {median(ms):7.2f}" + (f" [{min(ms):.0f}-{max(ms):.0f}]" if len(ms) < 10 else "")
                                 for name, ms in figures.items())
                print(f"  {label:>10}: {line}  (ms, medians)", flush=True)
                for hold_line in holds:
                    print(f"  {'':>10}  {hold_line}", flush=True)
            if options.only_bulk:
                continue
            first = copies[builds[0][0]]
            note = raw_note(os.path.join(first, "crm.db"), options.count)
            tasks = raw_tasks(os.path.join(first, "crm.db"), options.count)
            print(f"  {'raw':>10}: leads.note's statements {median(note):7.2f}  tasks.list 500 {median(tasks):7.2f}",
                  flush=True)
    finally:
        for folder in copies.values():
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
