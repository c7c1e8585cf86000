"""The first pull of a linked desk from a large centre.

Starts the fake-centre program holding --leads leads and --follow-ups
follow-ups (build/fake-centre --pull-sample), a bridge on a new workspace, and
links the workspace to it. The sync thread's first cycle then pulls the
centre's catalog, leads and follow-ups. Reports first the fake centre's own time to page
through both lists (read alone, so that the desk's share can be told apart),
then the time from the link until every lead and follow-up is in the workspace (linking runs that first cycle
before it answers), the waits of `auth.me` sent back to back meanwhile (a wait well over the call's own time is the
database lock held by the pull), each wait over 50 ms with the holds of the lock that ended during it (what it sat
behind), and the bridge's peak resident memory; then, the bridge stopped, chunks of 100 new
leads written straight through SQLite into the pulled workspace: the raw time of a lead (the engine's chunks end after
about 15 ms of work, whatever their count).

    python3 bench/sync_pull.py [--binary build/corvantis-crm] [--leads 40000] [--follow-ups 10000]
"""
import argparse, collections, http.client, os, re, shutil, sqlite3, statistics, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing  # noqa: E402



def counts(db_path):
    """Centre leads and follow-ups in the workspace, read beside the engine."""
    try:
        db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
        leads = db.execute("SELECT COUNT(*) FROM leads WHERE external_id IS NOT NULL").fetchone()[0]
        tasks = db.execute("SELECT COUNT(*) FROM tasks WHERE external_id IS NOT NULL").fetchone()[0]
        db.close()
        return leads, tasks
    except sqlite3.Error:
        return 0, 0


def fake_paging_seconds(fake_port, path, records):
    """The fake centre's own time to answer every page of a list, as the desk asks for them."""
    conn = http.client.HTTPConnection("127.0.0.1", fake_port, timeout=60)
    started = time.perf_counter()
    for page in range(1, (records + 99) // 100 + 1):
        conn.request("GET", f"/api/v1{path}?ordering=-updated_at&page_size=100&page={page}")
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            sys.exit(f"the fake centre answered {reply.status} to page {page} of {path}")
    conn.close()
    return time.perf_counter() - started


# What one chunk of the pull writes per new lead, as the engine writes it: the lead with the desk's defaults, its
# server copy, and the branch the record named; the chunk's leads go into the search index in one statement at its
# end, the index's insert trigger held meanwhile, followed by one merge step sized by them.
RAW_LEAD = ("INSERT INTO leads (full_name, phone, contact_kind, source_id, stage_id, owner_id, score, temperature, value,"
            " language, tags_json, note, app_installed, consent_sms, consent_email, do_not_contact, external_id,"
            " student_id, server_version, created_at, updated_at, stage_changed_at)"
            " VALUES (?1, ?2, 'student', 1, 1, 1, 50, 'warm', 0, 'uz', '[]', '', 0, 1, 1, 0, ?3, ?4, 1, ?5, ?5, ?5)")
RAW_COPY = "INSERT OR REPLACE INTO sync_meta (tbl, row_id, server_json) VALUES ('leads', ?1, ?2)"
RAW_BRANCH = ("INSERT INTO settings (key, value_json) VALUES ('centre_seen_branch', '1')"
              " ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json")


HOLD_SEARCH = "INSERT INTO lead_search_held (held) VALUES (1)"
NEWEST_LEAD = "SELECT COALESCE(MAX(id), 0) FROM leads"
INDEX_HELD = ("INSERT INTO lead_search (rowid, full_name, student_name, email, tags_json, district, phone_digits) "
              "SELECT id, full_name, student_name, email, tags_json, district, replace(replace(phone, '+', ''), ' ', '')"
              " FROM leads WHERE id > ?1 AND id NOT IN (SELECT rowid FROM lead_search WHERE rowid > ?1)")
INDEXED = ["INSERT INTO lead_search (lead_search, rank) VALUES ('automerge', 0)", INDEX_HELD,
           "SAVEPOINT lead_search_out", "RELEASE lead_search_out",
           "INSERT INTO lead_search (lead_search, rank) VALUES ('merge', ?1)",
           "INSERT INTO lead_search (lead_search, rank) VALUES ('automerge', 4)", "DELETE FROM lead_search_held"]


def index_held_leads(db, newest):
    """The chunk's leads into the search index as the engine writes them (db::HeldLeadSearch)."""
    merge_pages = None
    for statement in INDEXED:
        if statement == INDEX_HELD:
            merge_pages = max(16, (db.execute(statement, (newest,)).rowcount * 100 + 255) // 256)
        elif "?1" in statement:
            db.execute(statement, (merge_pages,))
        else:
            db.execute(statement)


def raw_chunks_ms(db_path, chunks=40):
    """Chunks of 100 new leads written straight through SQLite into the pulled workspace (the engine's page cache
    size and sync mode, one transaction a chunk): the raw time of the lock hold the pull's chunk makes."""
    db = sqlite3.connect(db_path, isolation_level=None)
    db.execute("PRAGMA synchronous = NORMAL")
    db.execute("PRAGMA cache_size = -8192")
    db.execute("UPDATE sync_control SET pulling = 1 WHERE id = 1")  # as in a pull: the outbox records nothing
    times = []
    number = 900000
    for _ in range(chunks):
        started = time.perf_counter()
        db.execute("BEGIN IMMEDIATE")
        newest = db.execute(NEWEST_LEAD).fetchone()[0]
        db.execute(HOLD_SEARCH)
        for _ in range(100):
            number += 1
            lead = db.execute(RAW_LEAD, (f"Student {number}", f"+998{number:09d}", str(number), number,
                                         "2026-12-01T10:00:00Z")).lastrowid
            db.execute(RAW_COPY, (lead, f'{{"version":1,"stage":1,"owner":1,"contact":{{"first_name":"Student",'
                                        f'"last_name":"{number}","phone":"+998{number:09d}","email":null}}}}'))
            db.execute(RAW_BRANCH)
        index_held_leads(db, newest)
        db.execute("COMMIT")
        times.append((time.perf_counter() - started) * 1000)
    db.close()
    return times


HOLD_LINE = re.compile(r"\[crm\] lock held ([0-9.]+) ms(?:, cpu [0-9.]+ ms)? by (.+)$")


def holds_by_operation(report_path):
    """The engine's hold report (CORVANTIS_CRM_LOCK_REPORT_MS=0: every hold of the database lock) by operation."""
    holds = collections.defaultdict(list)
    with open(report_path, errors="replace") as report:
        for line in report:
            found = HOLD_LINE.search(line.rstrip("\n"))
            if found:
                holds[found.group(2)].append(float(found.group(1)))
    return holds


class StampedReport:
    """The engine's error output copied to `path` as it comes, each hold of the lock also kept with the moment
    (time.perf_counter) its line arrived, which is when the hold ended."""

    def __init__(self, stream, path):
        self.holds = []  # (ended, ms, by)
        self.out = open(path, "w")
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for line in stream:
            ended = time.perf_counter()
            self.out.write(line)
            found = HOLD_LINE.search(line.rstrip("\n"))
            if found:
                self.holds.append((ended, float(found.group(1)), found.group(2)))
        self.out.close()

    def behind(self, started, ended):
        """The holds of 10 ms or more that ended while a call waited from `started` to `ended`."""
        return [(ms, by) for at, ms, by in list(self.holds) if started <= at <= ended + 0.002 and ms >= 10]


def print_holds(holds):
    for name, times in sorted(holds.items(), key=lambda item: -max(item[1])):
        longest = sorted(times, reverse=True)[:5]
        print(f"  {name}: " + timing.summary(times) + " longest " + ", ".join(f"{t:.1f}" for t in longest) + " ms"
              + f" (over 20 ms: {sum(1 for t in times if t > 20)})")


def log_bytes(db_path):
    try:
        return os.path.getsize(db_path + "-wal")
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=timing.DEFAULT_BINARY)
    parser.add_argument("--leads", type=int, default=40000)
    parser.add_argument("--follow-ups", type=int, default=10000)
    parser.add_argument("--limit-s", type=int, default=600)
    options = parser.parse_args()

    fake = timing.start_fake_centre("--pull-sample", str(options.leads), str(options.follow_ups))
    fake_port = fake.port
    paging = (fake_paging_seconds(fake_port, "/crm/leads/", options.leads)
              + fake_paging_seconds(fake_port, "/crm/follow-ups/", options.follow_ups))
    print(f"the fake centre's own paging of both lists (read alone, before the link): {paging:.1f} s")
    folder = timing.scratch_folder("crm-pull-bench-")
    report_path = os.path.join(scratch_folder("crm-pull-holds-"), "holds.txt")
    bridge = timing.start_bridge(options.binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"}, subprocess.PIPE)
    report = StampedReport(bridge.stderr, report_path)
    port = bridge.port
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    db_path = os.path.join(folder, "crm.db")
    try:
        link_args = {"url": f"http://127.0.0.1:{fake_port}", "username": "director", "password": "director-pass"}
        # Linking runs the first cycle, the pull included, before it answers.
        linked = {}

        def link():
            link_conn = http.client.HTTPConnection("127.0.0.1", port, timeout=options.limit_s)
            linked["token"] = timing.call(link_conn, "workspace.link_centre", link_args, None)["token"]
            link_conn.close()

        idle = timing.samples_ms(lambda: timing.call(conn, "auth.me", {}, None), 2000, 20)
        print("auth.me idle, before the link " + timing.summary(idle) + f" longest={max(idle):.1f} ms")
        largest_log = 0
        started = time.perf_counter()
        linking = threading.Thread(target=link)
        linking.start()
        waits = []
        long_waits = []  # (started, ms) of the waits over 50 ms
        checked = 0.0
        done_at = None
        while time.perf_counter() - started < options.limit_s:
            # auth.me takes the database lock for its session lookup, signed in or not.
            asked = time.perf_counter()
            waits.extend(timing.samples_ms(lambda: timing.call(conn, "auth.me", {}, None), 1))
            if waits[-1] > 50:
                long_waits.append((asked, waits[-1]))
            largest_log = max(largest_log, log_bytes(db_path))
            now = time.perf_counter()
            if now - checked >= 0.25:
                checked = now
                leads, tasks = counts(db_path)
                if leads >= options.leads and tasks >= options.follow_ups:
                    done_at = now
                    break
        linking.join()
        print(f"workspace.link_centre with its first cycle: {time.perf_counter() - started:.1f} s")
        leads, tasks = counts(db_path)
        if done_at is None:
            print(f"not finished after {options.limit_s} s: {leads} leads, {tasks} follow-ups")
        else:
            print(f"first pull of {leads} leads and {tasks} follow-ups: {done_at - started:.1f} s (goal < 60 s)")
        print(f"the workspace's log: largest during the pull {largest_log / 2**20:.0f} MiB (goal < 256 MiB),"
              f" at its end {log_bytes(db_path) / 2**20:.0f} MiB;"
              f" the workspace file {os.path.getsize(db_path) / 2**20:.0f} MiB")
        print("auth.me during the pull " + timing.summary(waits) + f" longest={max(waits):.1f} ms"
              + f" over 50 ms (the goal): {sum(1 for w in waits if w > 50)}, over 100 ms: {sum(1 for w in waits if w > 100)},"
              + f" over 200 ms: {sum(1 for w in waits if w > 200)}")
        for asked, ms in long_waits:
            behind = ", ".join(f"{by} {held:.1f} ms" for held, by in report.behind(asked, asked + ms / 1000)) or "no hold"
            print(f"  a wait of {ms:.1f} ms, {asked - started:.1f} s into the pull, behind: {behind}")
        quiet = timing.samples_ms(lambda: timing.call(conn, "auth.me", {}, None), 2000, 20)
        print("auth.me afterwards " + timing.summary(quiet) + f" longest={max(quiet):.1f} ms")
        print(f"bridge peak resident memory: {timing.peak_rss_mb(bridge.pid):.0f} MiB (goal < 300 MB)")
        timing.stop_bridge(bridge)  # the raw chunks write the workspace alone
        report.thread.join()
        print("holds of the database lock over the whole run, by operation (ms):")
        print_holds(holds_by_operation(report_path))
        raw = raw_chunks_ms(db_path)
        print("raw SQLite, a chunk of 100 new leads written into the pulled workspace " + timing.summary(raw)
              + f" longest={max(raw):.1f} ms, about {statistics.median(raw) / 100:.2f} ms a lead (the engine's chunks"
              + " end after about 15 ms of work)")
        print(f"load average: {os.getloadavg()[0]:.1f}")
    finally:
        conn.close()
        timing.stop_bridge(bridge)
        fake.terminate()
        fake.wait()
        shutil.rmtree(folder, ignore_errors=True)  # half a gigabyte of log and workspace a run
        report.thread.join()
        os.remove(report_path)


if __name__ == "__main__":
    main()
