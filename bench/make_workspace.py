#!/usr/bin/env python3
"""Builds a large workspace for the benchmarks.

The schema comes from the engine itself: the generator starts
`corvantis-crm --bridge` once on the folder (which creates crm.db, runs the
migrations and stops at "bridge on"), stops it, and then writes the rows
straight through SQLite in one transaction. The rows are deterministic for a
given --seed.

Defaults: 100,000 leads, 1,000,000 activities, 100,000 events, 200,000 tasks,
300,000 messages (the outgoing ones mostly by an agent), 20,000 notices, ten
staff, about 500,000 stage moves (activities of kind stage whose meta names
the stages the way the desk writes it) that end in each lead's current stage,
six call scripts, and the calling history of calls_queue.py (300,000 finished
calls, a share of them scripted and reviewed). Two sessions are stored so that
benchmarks can call the bridge without signing in (Argon2 costs ~19 MiB per
check and is not what they measure):
  bench-admin-token  the leadership account (user 1)
  bench-agent-token  an agent (user 2)

Later benchmarks extend this file: add a generator to TABLES (in dependency
order) and a size to SIZES.

    bench/make_workspace.py --dir /tmp/crm-big
"""
import argparse
import calendar
import hashlib
import json
import os
import random
import sqlite3
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calls_queue import add_calls  # noqa: E402

TOKENS = {"bench-admin-token": 1, "bench-agent-token": 2}

SIZES = {
    "users": 10,
    "leads": 100_000,
    "activities": 1_000_000,
    "tasks": 200_000,
    "messages": 300_000,
    "events": 100_000,
    "notices": 20_000,
    "busy_lead": 400,
    "stage_history": 500_000,
    "scripts": 6,
    "calls": 300_000,
    "automation_runs": 100_000,
}

# The instant the generated history ends at: "now" for the workspace.
NOW = int(time.time())
DAY = 86_400

STAGES = [  # key, name, kind, probability
    ("new", "New", "open", 10), ("contacted", "Contacted", "open", 20), ("qualified", "Qualified", "open", 35),
    ("trial", "Trial lesson", "open", 55), ("negotiation", "Negotiation", "open", 75),
    ("enrolled", "Enrolled", "won", 100), ("lost", "Lost", "lost", 0),
]
SOURCES = ["Instagram", "Telegram", "Website", "Referral", "Walk-in", "Phone call"]
COURSES = [("General English", 650_000), ("IELTS", 900_000), ("Mathematics", 550_000), ("Robotics", 800_000),
           ("Russian", 500_000), ("SAT", 1_100_000), ("Kids English", 450_000), ("Programming", 950_000)]
FIRST = ["Ali", "Vali", "Dilnoza", "Aziza", "Sardor", "Bobur", "Madina", "Nodira", "Jasur", "Kamola", "Otabek", "Malika"]
LAST = ["Karimov", "Aliyeva", "Tursunov", "Rashidova", "Yusupov", "Saidova", "Ergashev", "Nazarova"]
ACTIVITY_KINDS = ["call", "sms", "note", "stage", "task", "app", "email", "owner"]
EVENT_KINDS = ["lead.created", "lead.updated", "task.changed", "call.finished", "message.received", "message.status"]


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def past(rng, days):
    return iso(NOW - rng.randrange(days * DAY))


def create_schema(binary, folder):
    """Lets the engine create crm.db with its schema, migrations and indexes."""
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder)
    proc = subprocess.Popen([binary, "--bridge", "0"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if "bridge on" not in line:
            sys.exit("the engine did not start: " + line)
    finally:
        proc.terminate()
        proc.wait()


def gen_users(db, rng, n):
    rows = []
    for i in range(1, n + 1):
        role = "admin" if i == 1 else "agent"
        name = f"{FIRST[i % len(FIRST)]} {LAST[i % len(LAST)]}"
        rows.append((i, f"user{i}", "unusable", name, role, iso(NOW - 400 * DAY)))
    db.executemany("INSERT INTO users (id, username, password_hash, full_name, role, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)", rows)
    for token, user_id in TOKENS.items():
        digest = hashlib.sha256(token.encode()).hexdigest()
        db.execute("INSERT INTO sessions (token, user_id, created_at) VALUES (?, ?, ?)", (digest, user_id, iso(NOW)))


def gen_catalog(db, rng, _n):
    db.executemany("INSERT INTO stages (id, key, name, position, kind, probability) VALUES (?, ?, ?, ?, ?, ?)",
                   [(i + 1, k, name, i, kind, p) for i, (k, name, kind, p) in enumerate(STAGES)])
    db.executemany("INSERT INTO sources (id, key, name) VALUES (?, ?, ?)",
                   [(i + 1, s.lower().replace(" ", "_").replace("-", "_"), s) for i, s in enumerate(SOURCES)])
    db.executemany("INSERT INTO courses (id, name, price) VALUES (?, ?, ?)",
                   [(i + 1, name, price) for i, (name, price) in enumerate(COURSES)])


def gen_leads(db, rng, n):
    users = SIZES["users"]

    def rows():
        for i in range(1, n + 1):
            created = NOW - rng.randrange(365 * DAY)
            updated = min(NOW, created + rng.randrange(60 * DAY))
            owner = rng.randrange(2, users + 1) if rng.random() < 0.9 else None
            name = f"{rng.choice(FIRST)} {rng.choice(LAST)}"
            phone = f"+99890{rng.randrange(10**7):07d}"
            yield (i, name, phone, rng.randrange(1, len(COURSES) + 1), rng.randrange(1, len(SOURCES) + 1),
                   rng.randrange(1, len(STAGES) + 1), owner, rng.randrange(101), json.dumps(["vip"] if i % 17 == 0 else []),
                   iso(created), iso(updated), iso(updated))

    db.executemany("INSERT INTO leads (id, full_name, phone, course_id, source_id, stage_id, owner_id, score, tags_json, "
                   "created_at, updated_at, stage_changed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows())


def gen_activities(db, rng, n):
    leads, users = SIZES["leads"], SIZES["users"]

    def rows():
        for _ in range(n):
            kind = rng.choice(ACTIVITY_KINDS)
            direction = rng.choice(["in", "out"]) if kind in ("call", "sms", "app", "email") else None
            yield (rng.randrange(1, leads + 1), rng.randrange(1, users + 1), kind, direction, kind.title(), "",
                   past(rng, 365))

    db.executemany("INSERT INTO activities (lead_id, user_id, kind, direction, title, body, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)", rows())


def gen_tasks(db, rng, n):
    leads, users = SIZES["leads"], SIZES["users"]

    def rows():
        for _ in range(n):
            due = NOW + rng.randrange(-30 * DAY, 30 * DAY)
            done = iso(due) if rng.random() < 0.7 else None
            yield (rng.randrange(1, leads + 1), rng.randrange(2, users + 1), "Call back", iso(due), done, past(rng, 60))

    db.executemany("INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)", rows())


# What the desk writes (filled with the family's names and course) and what
# families answer, so that a search over message texts meets texts of the
# length and variety of a real inbox rather than one repeated word.
OUTGOING_TEXTS = [
    "{first}, as promised: the evening group of {course} meets on Monday, Wednesday and Friday, 17:30-19:00. "
    "The fee is a month, books included.",
    "Hello {first}! The trial lesson of {course} is on Saturday at 11:00. Please come ten minutes early.",
    "Dear {full},\n\nThis Saturday at 11:00 we open our doors: meet the teachers, sit in on a lesson and take a "
    "free level test.",
    "{first}, a new {course} group starts this Monday: three evenings a week, ten learners at most.",
    "Reminder: the payment for {course} is due this week. Thank you!",
    "{first}, we miss you. Would you like to come back to {course} this month?",
]
INCOMING_TEXTS = [
    "Thank you, we will talk it over tonight and write back.", "Could you call me after 18:00?",
    "Is there a discount for two children?", "Yes, Saturday at 11:00 works for us.",
    "Hello, are there places left in the evening group?", "What time do the lessons finish?", "Good, thank you.",
]


def gen_messages(db, rng, n):
    """Inbound and outgoing messages; nine in ten outgoing ones were written by an agent."""
    leads, users = SIZES["leads"], SIZES["users"]
    names = [row[0] for row in db.execute("SELECT full_name FROM leads ORDER BY id")]
    texts = random.Random(f"message texts {n}")  # apart from rng, so the other tables stay as they were

    def body(lead_id, inbound):
        if inbound or lead_id > len(names):
            return texts.choice(INCOMING_TEXTS)
        full = names[lead_id - 1]
        return texts.choice(OUTGOING_TEXTS).format(first=full.split()[0], full=full, course=texts.choice(COURSES)[0])

    def rows():
        for _ in range(n):
            inbound = rng.random() < 0.4
            seen = 0 if inbound and rng.random() < 0.02 else 1
            author = rng.randrange(2, users + 1) if not inbound and rng.random() < 0.9 else None
            lead_id = rng.randrange(1, leads + 1)
            yield (lead_id, author, rng.choice(["app", "sms", "email"]), "in" if inbound else "out",
                   body(lead_id, inbound), "received" if inbound else "delivered", seen, past(rng, 365))

    db.executemany("INSERT INTO messages (lead_id, user_id, channel, direction, body, status, seen, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows())


def gen_events(db, rng, n):
    leads, users = SIZES["leads"], SIZES["users"]
    start = NOW - n * 30

    def rows():
        for i in range(n):
            notify = 1 if rng.random() < 0.2 else 0
            user = rng.randrange(1, users + 1) if rng.random() < 0.7 else None
            yield (rng.choice(EVENT_KINDS), "Something happened" if notify else "", "", rng.randrange(1, leads + 1),
                   user, notify, json.dumps({"n": i}), iso(start + i * 30))

    db.executemany("INSERT INTO events (kind, title, body, lead_id, user_id, notify, data_json, at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows())


def gen_notices(db, rng, n):
    users = SIZES["users"]

    def rows():
        for _ in range(n):
            user = rng.randrange(1, users + 1) if rng.random() < 0.8 else None
            yield (user, "lead.created", "New enquiry", "", 1 if rng.random() < 0.9 else 0, past(rng, 90))

    db.executemany("INSERT INTO notices (user_id, kind, title, body, read, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                   rows())


def gen_busy_lead(db, rng, n):
    """Gives lead 1 a long history: n timeline entries, follow-ups, messages and calls."""
    users = SIZES["users"]
    db.executemany("INSERT INTO activities (lead_id, user_id, kind, title, body, created_at) VALUES (1, ?, ?, ?, '', ?)",
                   [(rng.randrange(1, users + 1), kind, kind.title(), past(rng, 365))
                    for kind in (rng.choice(ACTIVITY_KINDS) for _ in range(n))])
    db.executemany("INSERT INTO tasks (lead_id, assignee_id, title, due_at, done_at, created_at) VALUES (1, 2, ?, ?, ?, ?)",
                   [("Call back", past(rng, 30), None if i % 3 else past(rng, 30), past(rng, 60)) for i in range(30)])
    db.executemany("INSERT INTO messages (lead_id, channel, direction, body, status, seen, created_at) "
                   "VALUES (1, 'sms', ?, 'Hello', 'delivered', 1, ?)",
                   [("in" if i % 2 else "out", past(rng, 365)) for i in range(60)])
    db.executemany("INSERT INTO calls (lead_id, user_id, started_at, ended_at, duration_sec, outcome) "
                   "VALUES (1, 2, ?, ?, 120, ?)",
                   [(at, at, rng.choice(["interested", "no_answer", "callback"])) for at in (past(rng, 365) for _ in range(40))])


def stage_path(rng, stage):
    """The stage indexes a lead passed through on its way to `stage`, with some back-and-forth."""
    won, lost = len(STAGES) - 2, len(STAGES) - 1
    furthest = rng.randrange(0, won) if stage == lost else min(stage, won)
    path = list(range(furthest + 1))
    for _ in range(rng.randrange(0, 4)):
        if len(path) < 2 or path[-1] == won:
            break
        path += [path[-2], path[-1]]  # moved back a stage, then on again
    if stage == lost:
        path.append(lost)
    return path


def gen_stage_history(db, rng, n):
    """Stage moves as the desk records them, ending in each lead's current stage, until about n moves."""
    leads = db.execute("SELECT id, stage_id, created_at, stage_changed_at FROM leads ORDER BY id").fetchall()
    users = SIZES["users"]

    def meta(a, b):
        return json.dumps({"from": STAGES[a][0], "to": STAGES[b][0], "from_name": STAGES[a][1], "to_name": STAGES[b][1]})

    def rows():
        written = 0
        for lead_id, stage_id, created, changed in leads:
            if written >= n:
                return
            path = stage_path(rng, stage_id - 1)
            start = calendar.timegm(time.strptime(created, "%Y-%m-%dT%H:%M:%SZ"))
            end = calendar.timegm(time.strptime(changed, "%Y-%m-%dT%H:%M:%SZ"))
            moves = len(path) - 1
            for i in range(moves):
                at = end if i == moves - 1 else start + (end - start) * (i + 1) // moves
                yield (lead_id, rng.randrange(2, users + 1), "stage", "Moved to " + STAGES[path[i + 1]][1], "",
                       meta(path[i], path[i + 1]), iso(at))
            written += moves

    db.executemany("INSERT INTO activities (lead_id, user_id, kind, title, body, meta_json, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)", rows())


SCRIPT_PURPOSES = ["first_call", "follow_up", "trial_invite", "payment", "win_back", "inbound"]


def gen_scripts(db, rng, n):
    """Call scripts of six steps each, one per purpose."""
    def steps(k):
        return json.dumps([{"id": f"s{i}", "title": f"Step {i}", "text": "Hello"} for i in range(1, 7)])

    db.executemany("INSERT INTO scripts (name, purpose, steps_json, updated_at) VALUES (?, ?, ?, ?)",
                   [(f"Script {k + 1}", SCRIPT_PURPOSES[k % len(SCRIPT_PURPOSES)], steps(k), iso(NOW - 30 * DAY))
                    for k in range(n)])


def gen_calls(db, rng, n):
    add_calls(db, rng, n)


# The seven automations every workspace starts with, all switched on: one started
# by the clock (no reply for three days), the others by lead events.
AUTOMATIONS = [
    ("Welcome a new lead", {"type": "lead_created"},
     [{"type": "assign_owner", "strategy": "round_robin"},
      {"type": "send_message", "channel": "app", "template_id": 1, "delay_minutes": 0},
      {"type": "send_message", "channel": "sms", "template_id": 2, "delay_minutes": 1},
      {"type": "create_task", "title": "Call the new lead", "kind": "call", "due_in_hours": 0}]),
    ("Missed call follow-up", {"type": "missed_call"},
     [{"type": "send_message", "channel": "sms", "template_id": 9, "delay_minutes": 2},
      {"type": "create_task", "title": "Call back after a missed call", "kind": "call", "due_in_hours": 2}]),
    ("Trial lesson booked", {"type": "stage_changed", "stage_key": "trial"},
     [{"type": "send_message", "channel": "app", "template_id": 3, "delay_minutes": 0},
      {"type": "create_task", "title": "Prepare the trial lesson", "kind": "trial", "due_in_hours": 24}]),
    ("After the trial lesson", {"type": "stage_changed", "stage_key": "negotiation"},
     [{"type": "send_message", "channel": "app", "template_id": 7, "delay_minutes": 60}]),
    ("No reply for three days", {"type": "no_reply", "hours": 72},
     [{"type": "send_message", "channel": "sms", "template_id": 10, "delay_minutes": 0},
      {"type": "create_task", "title": "Call: no reply for three days", "kind": "call", "due_in_hours": 4}]),
    ("Welcome to the family", {"type": "stage_changed", "stage_key": "enrolled"},
     [{"type": "send_message", "channel": "app", "template_id": 15, "delay_minutes": 0},
      {"type": "add_tag", "tag": "student"}]),
    ("Win back after 30 days", {"type": "stage_changed", "stage_key": "lost"},
     [{"type": "send_message", "channel": "sms", "template_id": 11, "delay_minutes": 43200}]),
]


def gen_automations(db, rng, n):
    """Fifteen message templates, the seven automations and n finished runs of them over the last 90 days."""
    sms, email = {2, 6, 9, 10, 11}, {4, 14}
    db.executemany("INSERT INTO templates (id, name, channel, category, subject, body, updated_at) "
                   "VALUES (?, ?, ?, 'other', ?, 'Hello {{name}}, this is {{centre}}.', ?)",
                   [(k, f"Template {k}", "sms" if k in sms else "email" if k in email else "app",
                     None if k in sms else "From the centre", iso(NOW - 200 * DAY)) for k in range(1, 16)])
    db.executemany("INSERT INTO automations (name, enabled, trigger_json, actions_json, runs_count, created_at) "
                   "VALUES (?, 1, ?, ?, 0, ?)",
                   [(name, json.dumps(trigger), json.dumps(actions), iso(NOW - 200 * DAY))
                    for name, trigger, actions in AUTOMATIONS])
    leads = SIZES["leads"]
    steps = json.dumps([{"label": "Send an SMS: Hello", "status": "done", "at": None}])
    db.executemany("INSERT INTO automation_runs (automation_id, lead_id, status, steps_json, started_at) "
                   "VALUES (?, ?, 'done', ?, ?)",
                   ((rng.randrange(1, len(AUTOMATIONS) + 1), rng.randrange(1, leads + 1), steps, past(rng, 90))
                    for _ in range(n)))
    db.execute("UPDATE automations SET runs_count = (SELECT COUNT(*) FROM automation_runs r "
               "WHERE r.automation_id = automations.id), last_run_at = (SELECT MAX(started_at) "
               "FROM automation_runs r WHERE r.automation_id = automations.id)")


# In dependency order; each takes (connection, random, size).
TABLES = [
    ("users", gen_users),
    ("catalog", gen_catalog),
    ("leads", gen_leads),
    ("activities", gen_activities),
    ("tasks", gen_tasks),
    ("messages", gen_messages),
    ("events", gen_events),
    ("notices", gen_notices),
    ("busy_lead", gen_busy_lead),
    ("stage_history", gen_stage_history),
    ("scripts", gen_scripts),
    ("calls", gen_calls),
    ("automation_runs", gen_automations),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="workspace folder to create (must not hold crm.db yet)")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "corvantis-crm"))
    parser.add_argument("--seed", type=int, default=20261211)
    for name, size in SIZES.items():
        parser.add_argument(f"--{name}", type=int, default=size)
    args = parser.parse_args()
    for name in SIZES:
        SIZES[name] = getattr(args, name)

    path = os.path.join(args.dir, "crm.db")
    if os.path.exists(path):
        sys.exit(f"{path} exists already")
    os.makedirs(args.dir, exist_ok=True)
    create_schema(args.binary, args.dir)

    rng = random.Random(args.seed)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous = OFF")
    # The whole workspace is written in one transaction through some thirty
    # indexes: with SQLite's default 8 MB cache most of the time goes on pages
    # spilled and read back.
    db.execute("PRAGMA cache_size = -1000000")
    db.execute("BEGIN")
    for name, generate in TABLES:
        started = time.perf_counter()
        generate(db, rng, SIZES.get(name, 0))
        print(f"{name}: {time.perf_counter() - started:.1f} s", flush=True)
    db.execute("INSERT OR REPLACE INTO settings (key, value_json) VALUES ('workspace_mode', '\"sample\"')")
    db.execute("COMMIT")
    db.close()
    print(f"workspace ready: {args.dir}")


if __name__ == "__main__":
    main()
