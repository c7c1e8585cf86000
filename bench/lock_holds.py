#!/usr/bin/env python3
"""Times how long each operation of the desk holds the database lock.

Every open window polls events.since every 2 s under the database lock, so no
operation may hold it longer than about 50 ms. Starts corvantis-crm --bridge
on a copy of a workspace made by make_workspace.py (the writes below change
it) with CORVANTIS_CRM_LOCK_REPORT_MS=0, which makes the engine write every
hold of the lock to stderr with the operation that held it, then calls the
operations the pages call, as leadership and as an agent, each a few times,
and prints for each the longest single hold per call (median and longest over
the runs) beside the call's own time through the bridge. Holds by the clock's
tick and by background work seen meanwhile are summed up at the end. Holds of
`--over` ms or longer are marked.

    bench/lock_holds.py --dir /tmp/crm-big [--runs 3] [--only ai.] [--no-writes]
"""
import argparse, http.client, json, os, re, shutil, sqlite3, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import AGENT_ID, DEFAULT_BINARY, TOKENS, announced_port, copy_workspace  # noqa: E402

# The hold's wall time, the holding thread's own CPU time in it (none from a
# build that does not report it) and the holder.
HOLD = re.compile(r"^\[crm\] lock held ([0-9.]+) ms(?:, cpu ([0-9.]+) ms)? by (.+)$")
SEARCH = "Karimov"

QUESTIONS = [
    "hello", "What happened today?", "Who should I call first?", "How is Dilnoza doing?", "How is the team doing?",
    "Why are we losing leads?", "Which source brings the families who enrol?", "What is the forecast for this month?",
    "How fast do we respond?", "Which leads are hot?", "Where are leads stuck in the funnel?",
    "Write a welcome message",
]

SORTS = ["-score", "-value", "full_name", "-created_at", "-updated_at", "-last_contact_at", "-next_action_at",
         "-stage_changed_at", "stage", "owner", "source", "course", "-temperature", "-unread", "-open_tasks"]


def reads(busy_lead, phone):
    """(label, op, args) of the reads the pages make, for either role."""
    cases = [
        ("auth.me", "auth.me", {}), ("settings.get", "settings.get", {}), ("users.list", "users.list", {}),
        ("catalog.get", "catalog.get", {}), ("notices.list", "notices.list", {}),
        ("workspace.status", "workspace.status", {}), ("ai.status", "ai.status", {}),
        ("events.since first", "events.since", {"seq": -1}),
        ("reports.today", "reports.today", {}),
        ("reports.overview 30", "reports.overview", {"days": 30}),
        ("reports.overview 366", "reports.overview", {"days": 366}),
        ("calls.queue", "calls.queue", {}),
        ("calls.list today", "calls.list", {"days": 1, "limit": 500}),
        ("calls.list 30 days", "calls.list", {"days": 30, "limit": 500}),
        ("activities.recent", "activities.recent", {"limit": 14}),
        ("leads.list default", "leads.list", {}),
        ("leads.list search", "leads.list", {"q": SEARCH}),
        ("leads.list stage", "leads.list", {"stage_keys": ["qualified"]}),
        ("leads.tags", "leads.tags", {}),
        (f"leads.get {busy_lead}", "leads.get", {"id": busy_lead}),
        ("leads.duplicates", "leads.duplicates", {"phone": phone}),
    ]
    cases += [(f"leads.list sort {key}", "leads.list", {"sort": key}) for key in SORTS]
    cases += [(f"tasks.list {scope}", "tasks.list", {"scope": scope})
              for scope in ("open", "today", "overdue", "upcoming", "done", "all")]
    cases += [
        ("messages.conversations", "messages.conversations", {}),
        ("messages.conversations search", "messages.conversations", {"q": SEARCH}),
        ("messages.conversations unread", "messages.conversations", {"unread_only": True}),
        (f"messages.thread {busy_lead}", "messages.thread", {"lead_id": busy_lead}),
        ("messages.stats", "messages.stats", {"days": 30}),
        ("messages.outbox", "messages.outbox", {}),
        ("campaigns.list", "campaigns.list", {}),
        ("campaigns.preview all", "campaigns.preview", {"channel": "sms", "segment": {}}),
        ("automations.list", "automations.list", {}), ("automations.runs", "automations.runs", {}),
        ("scripts.list", "scripts.list", {}), ("templates.list", "templates.list", {}),
        (f"scripts.for_lead {busy_lead}", "scripts.for_lead", {"lead_id": busy_lead}),
        ("ai.insights", "ai.insights", {}), (f"ai.lead {busy_lead}", "ai.lead", {"lead_id": busy_lead}),
        ("ai.team 30", "ai.team", {"days": 30}), ("ai.agent 30", "ai.agent", {"user_id": AGENT_ID, "days": 30}),
        ("ai.conversations", "ai.conversations", {}),
        (f"ai.draft {busy_lead}", "ai.draft", {"lead_id": busy_lead}),
    ]
    cases += [(f"ai.ask {question!r}", "ai.ask", {"text": question}) for question in QUESTIONS]
    return cases


def writes(lead, stage_key):
    """(label, op, args) of small writes a person makes on a lead."""
    return [
        ("leads.update", "leads.update", {"id": lead, "patch": {"district": "Chilonzor"}}),
        ("leads.note", "leads.note", {"id": lead, "body": "Called back, asks about the evening group"}),
        ("leads.move", "leads.move", {"id": lead, "stage_key": stage_key}),
        ("tasks.create", "tasks.create",
         {"task": {"lead_id": lead, "title": "Call back", "due_at": "2030-01-01T09:00:00Z"}}),
        ("leads.create", "leads.create", {"lead": {"full_name": "Lock Bench", "phone": "+998977770001"}}),
    ]


class Bridge:
    """corvantis-crm --bridge on a workspace folder, every hold of its lock written to a file."""

    def __init__(self, binary, folder):
        self.log_path = os.path.join(folder, "holds.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, CORVANTIS_CRM_DIR=folder, CORVANTIS_CRM_LOCK_REPORT_MS="0")
        self.proc = subprocess.Popen([binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True)
        self.port = announced_port(self.proc, "the bridge")
        self.reader = open(self.log_path)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def holds(self):
        """The holds written since the last look: (operation, ms, cpu ms or None) in order."""
        found = []
        for line in self.reader.read().splitlines():
            match = HOLD.match(line)
            if match:
                cpu = float(match.group(2)) if match.group(2) else None
                found.append((match.group(3), float(match.group(1)), cpu))
        return found

    def call(self, op, args, token):
        body = json.dumps({"token": token, "op": op, "args": args})
        started = time.perf_counter()
        self.conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
        reply = json.loads(self.conn.getresponse().read())
        took = (time.perf_counter() - started) * 1000
        return reply, took

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()
        self.reader.close()


class Tally:
    def __init__(self, over):
        self.over = over
        self.background = {}
        self.rows = []

    def note_background(self, holds, op):
        for name, ms, _ in holds:
            if name != op:
                self.background.setdefault(name, []).append(ms)

    def run(self, bridge, role, label, op, args, runs):
        longest, cpu_of_longest, took, error = [], [], [], None
        bridge.holds()
        for _ in range(runs):
            reply, ms = bridge.call(op, args, TOKENS[role])
            time.sleep(0.01)  # the report of the last hold is written after the lock is let go
            holds = bridge.holds()
            self.note_background(holds, op)
            own = [(held, cpu) for name, held, cpu in holds if name == op]
            held, cpu = max(own, default=(0.0, None), key=lambda hold: hold[0])
            longest.append(held)
            cpu_of_longest.append(cpu)
            took.append(ms)
            if not reply.get("ok"):
                error = reply.get("error")
        mark = " <-- over" if max(longest) >= self.over else ""
        note = f"  ({error})" if error else ""
        # A hold far longer than its own CPU time waited for the disk or, on a
        # busy machine, for a core: the CPU figure tells work from waiting.
        cpu = cpu_of_longest[longest.index(max(longest))]
        cpu_text = f" (cpu {cpu:.1f})" if cpu is not None else ""
        print(f"{role:6} {label:52} hold median {statistics.median(longest):8.1f} longest {max(longest):8.1f}"
              f"{cpu_text} ms   call median {statistics.median(took):8.1f} ms{mark}{note}", flush=True)
        self.rows.append((role, label, statistics.median(longest), max(longest), statistics.median(took)))

    def summary(self):
        print("\nlongest holds by background work seen meanwhile:")
        for name, holds in sorted(self.background.items()):
            print(f"  {name:40} {len(holds):6} holds, median {statistics.median(holds):7.2f} ms, "
                  f"longest {max(holds):8.1f} ms")
        worst = sorted(self.rows, key=lambda row: -row[3])[:10]
        print("\nthe ten longest holds by an operation:")
        for role, label, median, longest, _ in worst:
            print(f"  {role:6} {label:52} median {median:8.1f} longest {longest:8.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--over", type=float, default=50.0, help="mark holds of this many ms or longer")
    parser.add_argument("--only", default="", help="only the cases whose label starts with this")
    parser.add_argument("--no-writes", action="store_true")
    args = parser.parse_args()

    source = sqlite3.connect(f"file:{os.path.join(args.dir, 'crm.db')}?mode=ro", uri=True)
    busy_lead = source.execute("SELECT lead_id FROM activities GROUP BY lead_id ORDER BY COUNT(*) DESC LIMIT 1"
                               ).fetchone()[0]
    phone = source.execute("SELECT phone FROM leads WHERE id = ?", (busy_lead,)).fetchone()[0]
    agent_lead = source.execute("SELECT id FROM leads WHERE owner_id = ? ORDER BY id LIMIT 1", (AGENT_ID,)).fetchone()[0]
    stage_key = source.execute("SELECT key FROM stages WHERE kind = 'open' ORDER BY position DESC LIMIT 1").fetchone()[0]
    source.close()

    folder = copy_workspace(os.path.join(args.dir, "crm.db"), "crm-lock-holds-")
    bridge = Bridge(args.binary, folder)
    tally = Tally(args.over)
    try:
        print(f"load average at start: {os.getloadavg()}", flush=True)
        for role in ("admin", "agent"):
            lead = busy_lead if role == "admin" else agent_lead
            cases = reads(lead, phone) + ([] if args.no_writes else writes(agent_lead, stage_key))
            for label, op, op_args in cases:
                if label.startswith(args.only):
                    tally.run(bridge, role, label, op, op_args, args.runs)
        tally.summary()
        print(f"load average at the end: {os.getloadavg()}")
    finally:
        bridge.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
