#!/usr/bin/env python3
"""Times the campaigns: the audience preview, the list, and a large campaign
going out.

Needs a workspace made by make_workspace.py; it is copied first, because a
campaign sends messages. Before the bridge starts, 10,000 leads of the copy are
tagged `bench10k` for the large campaign. Starts corvantis-crm --bridge on the
copy and prints:

- campaigns.preview of a broad segment (every lead, on SMS) and of a narrower
  one (two stages, one course), beside the raw SQLite time and plan of the
  audience statement built as the engine builds it;
- campaigns.list with 20 drafts (DRAFT_SEGMENTS), whose audiences are counted
  together (one walk over the leads, one more for the drafts that filter
  tags), beside the raw time and plan of those walks;
- campaigns.send of the 10,000 tagged families (`--families N`: 100,000 takes
  nearly every lead), with its holds of the database lock as the engine
  reports them and auth.me sent back to back from another connection
  meanwhile, then the database lock held by the tick while the
  campaign goes out, seen from a cheap call (auth.me) sent back to back for
  `--watch` seconds, beside the same calls with nothing due (the machine's own
  noise): each pass queues one batch, sends the previous batch through the
  sandbox and delivers the one before. Beside it, a window's poll of the feed
  (events.since every 100 ms; it and the back-to-back auth.me each call from a
  process of their own, as two windows do), the messages sent a second over
  the watch, and the tick's own holds of the lock as the engine reports them
  (CORVANTIS_CRM_LOCK_REPORT_MS=0) over the watch's first ten seconds and over
  the rest, so that a batch's cost late in the campaign shows beside an early
  one; then the raw SQLite time and plan of the batch's read of its next slice
  of the audience.

  The rate sent cannot pass 220 a second: the engine queues a batch a second,
  of at most 220 families. What the engine itself could carry is printed
  beside it as its ceiling: the messages sent per second of the tick's holds
  of the lock (and per second of the CPU its thread spent in them), that is
  the rate if its passes filled every second.

    bench/campaigns.py --dir /tmp/crm-big [--families 100000] [--watch 60]
"""
import argparse, http.client, os, re, shutil, sqlite3, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import (DEFAULT_BINARY, TOKENS, ProcessPoller, announced_port, call, copy_workspace, poll_figures,  # noqa: E402
                    samples_ms, stop_bridge, summary, time_statement)

AUDIENCE = ("SELECT l.id, l.phone, l.email, l.app_installed, l.consent_sms, l.consent_email, l.do_not_contact "
            "FROM leads l JOIN stages s ON s.id = l.stage_id LEFT JOIN sources so ON so.id = l.source_id WHERE ")
NARROW = {"stage_keys": ["new", "contacted"], "course_ids": [2]}
HOLD = re.compile(r"^\[crm\] lock held ([0-9.]+) ms(?:, cpu ([0-9.]+) ms)? by (.+)$")
TICK = "the clock's tick"
# The engine queues a campaign a batch a second, each of up to 220 families: however fast the engine, a campaign
# goes out at most this many a second. The ceiling the script prints beside it is the engine's own.
BATCH_CAP = 220
# A window's poll of the feed, sent this often beside the watch (the interface polls every 2 s).
POLL_PAUSE = 0.1
# The batch's read of its next slice of the audience (the audience kept one
# family a row while the campaign goes out).
NEXT_SLICE = ("SELECT position, lead_id FROM campaign_recipients WHERE campaign_id = ?1 AND position >= ?2 "
              "AND position < ?3 ORDER BY position")
SLICE_END = "SELECT COALESCE(MAX(position) + 1, 0) FROM campaign_recipients WHERE campaign_id = ?1"
# Twenty drafts, half of them addressed to everyone (on SMS or the app), the
# others to a stage, a course, a source, a manager or the quiet families.
DRAFT_SEGMENTS = [{}] * 10 + [
    {"stage_keys": ["trial"]}, {"stage_keys": ["new", "contacted"]}, {"course_ids": [1, 2]},
    {"source_keys": ["instagram"]}, {"owner_ids": [2]}, {"inactive_days": 30}, {"temperatures": ["hot"]},
    {"stage_keys": ["lost"], "inactive_days": 60}, {"tags": ["vip"]}, {"app_installed": False},
]


def audience_sql(segment):
    """The audience statement for the two segments above, built as the engine builds it."""
    if not segment:
        return AUDIENCE + "1 = 1 ORDER BY l.score DESC, l.id", []
    stages = segment["stage_keys"]
    condition = f"s.key IN ({','.join('?' * len(stages))}) AND l.course_id IN (?)"
    return AUDIENCE + condition + " ORDER BY l.score DESC, l.id", stages + segment["course_ids"]


def condition(segment):
    """One segment's conditions and values, joined as the engine joins them (the members the drafts use)."""
    fragments, values = [], []
    for member, column in (("stage_keys", "s.key"), ("source_keys", "so.key"), ("temperatures", "l.temperature")):
        if segment.get(member):
            fragments.append(f"{column} IN ({','.join('?' * len(segment[member]))})")
            values += segment[member]
    if segment.get("tags"):
        fragments.append(f"EXISTS (SELECT 1 FROM json_each(l.tags_json) WHERE json_each.value IN "
                         f"({','.join('?' * len(segment['tags']))}))")
        values += segment["tags"]
    for member, column in (("course_ids", "l.course_id"), ("owner_ids", "l.owner_id")):
        if segment.get(member):
            fragments.append(f"{column} IN ({','.join('?' * len(segment[member]))})")
            values += segment[member]
    if "app_installed" in segment:
        fragments.append("l.app_installed = 1" if segment["app_installed"] else "l.app_installed = 0")
    if segment.get("inactive_days"):
        fragments.append("(l.last_contact_at IS NULL OR l.last_contact_at <= ?)")
        values.append(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - segment["inactive_days"] * 86400)))
    return "(" + (" AND ".join(fragments) or "1 = 1") + ")", values


def drafts_walks(segments):
    """The list's walks that count every draft's audience, built as the engine builds them: one column per
    distinct filtered segment, none for a segment that takes everyone; the segments that filter tags apart."""
    walks = []
    for tags in (False, True):
        distinct = []
        for segment in segments:
            if bool(segment.get("tags")) == tags and segment and segment not in distinct:
                distinct.append(segment)
        if tags and not distinct:
            continue
        parts = [condition(segment) for segment in distinct]
        columns = "".join(", " + c for c, _ in parts)
        sql = AUDIENCE.replace(" FROM", columns + " FROM").replace(" JOIN stages", " CROSS JOIN stages")
        walks.append((sql.removesuffix(" WHERE "), [v for _, values in parts for v in values]))
    return walks


def lock_waits(port, seconds):
    """auth.me back to back for `seconds` from a process of its own: a summary of the calls and how many took over
    100 ms."""
    samples = ProcessPoller(port, TOKENS["admin"], "auth.me", seconds=seconds).start().join()
    return f"{summary(samples)} longest={max(samples):.1f} ms over 100 ms: {sum(s > 100 for s in samples)}"


def start_reporting_bridge(binary, folder):
    """corvantis-crm --bridge on the folder, writing every hold of its lock to holds.log there."""
    log = open(os.path.join(folder, "holds.log"), "w")
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder, CORVANTIS_CRM_LOCK_REPORT_MS="0")
    proc = subprocess.Popen([binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    proc.port = announced_port(proc, "the bridge")
    proc.holds = open(os.path.join(folder, "holds.log"))
    return proc


def holds_with_cpu(proc, holder):
    """The holds of the lock by `holder` (an operation, or the tick) written since the last look: (ms, its thread's
    CPU ms, none when the engine does not say)."""
    return [(float(m.group(1)), m.group(2) and float(m.group(2)))
            for m in map(HOLD.match, proc.holds.read().splitlines()) if m and m.group(3) == holder]


def holds_by(proc, holder):
    """The holds of the lock by `holder` written since the last look, in ms."""
    return [held for held, _ in holds_with_cpu(proc, holder)]


def tick_holds(proc):
    """The tick's holds of the lock written since the last look, in ms."""
    return holds_by(proc, TICK)


def calls_during(port, work):
    """auth.me back to back on a connection of its own while `work` runs, as another window's calls would be:
    work's result and the calls' times in ms."""
    samples, done = [], threading.Event()

    def watch():
        conn = http.client.HTTPConnection("127.0.0.1", port)
        while not done.is_set():
            samples.extend(samples_ms(lambda: call(conn, "auth.me", {}), 1))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        return work(), samples
    finally:
        done.set()
        watcher.join()


def time_send(conn, proc, campaign_id):
    """campaigns.send of the campaign: its time, its holds of the lock as the engine reports them, and auth.me
    sent meanwhile from another connection."""
    tick_holds(proc)
    started = time.perf_counter()
    sending, waits = calls_during(proc.port, lambda: call(conn, "campaigns.send", {"id": campaign_id}))
    elapsed = (time.perf_counter() - started) * 1000
    holds = holds_by(proc, "campaigns.send")
    print(f"bridge  campaigns.send of {sending['stats']['recipients']} families: {elapsed:.1f} ms")
    print(f"engine  campaigns.send's holds of the lock: {len(holds)}, {holds_summary(holds)}")
    if waits:
        print(f"bridge  auth.me during the send: {summary(waits)} longest={max(waits):.1f} ms")


def holds_summary(holds):
    if not holds:
        return "none"
    return f"{summary(holds)} longest={max(holds):.1f} ms over 20 ms: {sum(h > 20 for h in holds)}"


def sent_so_far(db, campaign_id):
    return db.execute("SELECT COUNT(*) FROM messages WHERE campaign_id = ? AND status <> 'queued'",
                      (campaign_id,)).fetchone()[0]


def with_window_poll(port, work):
    """work() while another window polls events.since every POLL_PAUSE seconds from a process of its own, as the
    interface polls (more often, so that its 99th percentile rests on a few hundred polls): work's result and the
    polls' times in ms."""
    poller = ProcessPoller(port, TOKENS["admin"], "events.since", {"seq": -1}, pause=POLL_PAUSE).start()
    try:
        done = work()
    finally:
        samples = poller.stop()
    return done, samples


def ceiling(sent, holds):
    """The messages a second the tick would send if its holds of the lock filled every second: what the engine
    itself could carry, beside the rate the batches allow (BATCH_CAP a second)."""
    held_ms = sum(held for held, _ in holds)
    cpu_ms = sum(cpu or 0 for _, cpu in holds)
    if not sent or not held_ms:
        return "no messages sent or no holds reported"
    return (f"{sent / held_ms * 1000:.0f} a second of its holds ({sent} messages in {held_ms:.0f} ms of holds, "
            f"{cpu_ms:.0f} ms of them on the CPU: {sent / cpu_ms * 1000:.0f} a second of its CPU)" if cpu_ms else
            f"{sent / held_ms * 1000:.0f} a second of its holds ({sent} messages in {held_ms:.0f} ms of holds)")


def watch_campaign(conn, db, proc, campaign_id, seconds):
    """auth.me back to back while the campaign goes out, and a window's poll beside it: the calls, the polls, the
    messages sent a second and the tick's holds over the first ten seconds and over the rest, and the engine's own
    ceiling."""
    holds_with_cpu(proc, TICK)
    sent_before, started = sent_so_far(db, campaign_id), time.perf_counter()
    early = min(10, seconds)

    def watch():
        first = lock_waits(proc.port, early)
        early_holds = holds_with_cpu(proc, TICK)
        rest = lock_waits(proc.port, seconds - early) if seconds > early else None
        return first, early_holds, rest, holds_with_cpu(proc, TICK)

    (first, early_holds, rest, late_holds), polls = with_window_poll(proc.port, watch)
    sent = sent_so_far(db, campaign_id) - sent_before
    rate = sent / (time.perf_counter() - started)
    print(f"bridge  messages sent while it goes out: {rate:.0f} a second over {seconds} s "
          f"(the batches allow {BATCH_CAP} a second)")
    print(f"engine  the tick's own ceiling: {ceiling(sent, early_holds + late_holds)}")
    print(f"bridge  events.since every {POLL_PAUSE * 1000:.0f} ms meanwhile: {poll_figures(polls)}")
    print(f"bridge  auth.me, first {early} s: {first}")
    print(f"engine  the tick's holds, first {early} s: {holds_summary([h for h, _ in early_holds])}")
    if rest:
        print(f"bridge  auth.me, the next {seconds - early} s: {rest}")
        print(f"engine  the tick's holds, the next {seconds - early} s: {holds_summary([h for h, _ in late_holds])}")


def time_next_slice(db, campaign_id, runs):
    """The raw time and plan of the batch's read of its next slice (engines that keep the audience apart)."""
    if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'campaign_recipients'").fetchone():
        print("sqlite  the next slice of the audience: no campaign_recipients table (the audience is in the job)")
        return
    first = db.execute("SELECT MIN(position) FROM campaign_recipients WHERE campaign_id = ?",
                       (campaign_id,)).fetchone()[0] or 0
    batch = db.execute("SELECT json_extract(payload_json, '$.batch') FROM jobs WHERE kind = 'campaign_batch' "
                       "ORDER BY id DESC LIMIT 1").fetchone()[0] or 40
    time_statement(db, f"the next slice of the audience ({batch} families)", NEXT_SLICE, [campaign_id, first, first + batch],
                   runs)
    time_statement(db, "the end of the audience still to reach", SLICE_END, [campaign_id], runs)


def prepare_copy(source, families):
    """A copy of the workspace with `families` leads tagged for the campaign; its folder."""
    target = copy_workspace(os.path.join(source, "crm.db"), prefix="crm-campaigns-")
    db = sqlite3.connect(os.path.join(target, "crm.db"), isolation_level=None)
    db.execute("UPDATE leads SET tags_json = '[\"bench10k\"]', consent_sms = 1, do_not_contact = 0 "
               "WHERE id IN (SELECT id FROM leads WHERE phone <> '' ORDER BY id LIMIT ?)", (families,))
    db.close()
    # The copy's pages on the disk before the bridge starts: written back during the watch, they made the tick's
    # writes wait for the file (holds of 300-600 ms, nearly all of it waiting for the disk).
    for name in ("crm.db", "crm.db-wal"):
        if os.path.exists(os.path.join(target, name)):
            with open(os.path.join(target, name), "rb+") as copied:
                os.fsync(copied.fileno())
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py (left unchanged)")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--watch", type=int, default=60, help="seconds to watch the lock while the campaign goes out")
    parser.add_argument("--families", type=int, default=10_000, help="the large campaign's audience")
    parser.add_argument("--only-send", action="store_true", help="leave out the previews and the list")
    args = parser.parse_args()

    folder = prepare_copy(args.dir, args.families)
    load = os.getloadavg()
    print(f"load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    proc = start_reporting_bridge(args.binary, folder)
    port = proc.port
    conn = http.client.HTTPConnection("127.0.0.1", port)
    db = sqlite3.connect(os.path.join(folder, "crm.db"), timeout=10)
    try:
        if not args.only_send:
            for label, segment in (("broad segment", {}), ("two stages, one course", NARROW)):
                reply = call(conn, "campaigns.preview", {"channel": "sms", "segment": segment})
                samples = samples_ms(lambda: call(conn, "campaigns.preview", {"channel": "sms", "segment": segment}),
                                     args.runs, warm=2)
                print(f"bridge  campaigns.preview, {label} (matched {reply['matched']}, reachable {reply['reachable']}): "
                      f"{summary(samples)}")
                sql, params = audience_sql(segment)
                time_statement(db, f"audience, {label}", sql, params, args.runs)

            for i, segment in enumerate(DRAFT_SEGMENTS):
                call(conn, "campaigns.save", {"campaign": {"name": f"Draft {i}", "channel": ("sms", "app")[i % 2],
                                                          "body": "Hello", "segment": segment}})
            samples = samples_ms(lambda: call(conn, "campaigns.list", {}), max(5, args.runs // 3), warm=1)
            print(f"bridge  campaigns.list with 20 drafts: {summary(samples)}")
            for k, (sql, params) in enumerate(drafts_walks(DRAFT_SEGMENTS)):
                label = ("the list's walk over the drafts' audiences", "the list's walk over those that filter tags")[k]
                time_statement(db, label, sql, params, args.runs)

        tick_holds(proc)
        idle, polls = with_window_poll(port, lambda: lock_waits(port, args.watch))
        print(f"bridge  auth.me with nothing due ({args.watch} s): {idle}")
        print(f"bridge  events.since every {POLL_PAUSE * 1000:.0f} ms with nothing due: {poll_figures(polls)}")
        print(f"engine  the tick's holds with nothing due: {holds_summary(tick_holds(proc))}")
        large = call(conn, "campaigns.save", {"campaign": {"name": "Large", "channel": "sms",
                                                           "body": "Open day on Saturday, {{name}}!",
                                                           "segment": {"tags": ["bench10k"]}}})
        time_send(conn, proc, large["id"])
        watch_campaign(conn, db, proc, large["id"], args.watch)
        time_next_slice(db, large["id"], args.runs)
    finally:
        db.close()
        stop_bridge(proc)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
