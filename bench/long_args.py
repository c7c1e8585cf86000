#!/usr/bin/env python3
"""Overlong arguments against the desk: the lock's longest hold, the engine's
peak memory and a kept connection's poll meanwhile.

Builds the sample workspace once, then for each attack starts
corvantis-crm --bridge on a fresh copy of it with CORVANTIS_CRM_LOCK_REPORT_MS
set, signs in as leadership, and while one thread polls events.since back to
back on a kept connection, sends the attack once: a long tag to every lead
(`leads.bulk_tag`), far more ids than a selection holds (`leads.delete`,
`leads.bulk_move`), and bodies of tens of megabytes (60 MB: the bridge's limit is 80 MiB) to `templates.render`,
`messages.send` (an app message to a family without the app), `leads.note`,
`ai.ask` and the conversation search; then what a person types sent 10 MB
long or a million values long: a lead's phone, e-mail and tags, a follow-up's
title, a template's category, a stage's colour, a script's steps, the centre's
name, a campaign's audience and the register's filters. For each it prints
the answer's start, the call's time, the longest hold of the lock, the
engine's peak resident memory and the polls' median, p99 and longest time.
`--poll-op auth.me` polls an operation that takes the database lock instead
of events.since (which reads beside it).

    bench/long_args.py [--binary build/corvantis-crm] [--only bulk_tag,ai.ask] [--poll-op auth.me]
"""
import argparse, http.client, json, os, shutil, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import scratch_folder, DEFAULT_BINARY, Poller, lock_holds, peak_rss_mb, poll_figures, start_bridge, stop_bridge  # noqa: E402
PASSWORD = "plumwheel"
MB = 1_000_000


def post(conn, op, args, token, raw_args=None):
    """One call; the parsed reply, or the failure's text."""
    body = raw_args if raw_args is not None else json.dumps(args)
    text = '{"op":' + json.dumps(op) + ',"token":' + json.dumps(token) + ',"args":' + body + "}"
    try:
        conn.request("POST", "/call", text.encode(), {"Content-Type": "text/plain"})
        return json.loads(conn.getresponse().read())
    except (http.client.HTTPException, OSError) as failure:
        conn.close()
        return {"ok": False, "error": f"(connection: {failure.__class__.__name__})"}


def ok(reply, op):
    if not reply.get("ok"):
        sys.exit(f"{op} failed: {reply.get('error')}")
    return reply["data"]


def sign_in(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    accounts = ok(post(conn, "auth.accounts", {}, None), "auth.accounts")
    admin = next(a for a in accounts if a.get("role") == "admin")["username"]
    token = ok(post(conn, "auth.login", {"username": admin, "password": PASSWORD}, None), "auth.login")["token"]
    return conn, token


def make_sample(binary):
    folder = scratch_folder("crm-long-args-sample-")
    proc = start_bridge(binary, folder)
    conn = http.client.HTTPConnection("127.0.0.1", proc.port, timeout=600)
    ok(post(conn, "workspace.start_sample", {}, None), "workspace.start_sample")
    stop_bridge(proc)
    return folder


def attacks(lead_ids, app_less_lead):
    """(name, op, raw args text) of each attack."""
    many_ids = "[" + ",".join(str(9_000_000_000 + i) for i in range(2_000_000)) + "]"
    text = lambda n: json.dumps("x" * n)

    def unknown_ids(op, other_args=""):
        return (f"{op} 2 M unknown ids", op, "{" + other_args + '"ids":' + many_ids + "}")

    return [
        ("bulk_tag 1 MB tag x 30 leads", "leads.bulk_tag",
         '{"tag":' + text(MB) + ',"ids":' + json.dumps(lead_ids[:30]) + "}"),
        unknown_ids("leads.delete"),
        unknown_ids("leads.bulk_move", '"stage_key":"contacted",'),
        ("templates.render 60 MB body", "templates.render",
         '{"lead_id":' + str(lead_ids[0]) + ',"body":' + text(60 * MB) + "}"),
        ("messages.send 60 MB app message, no app", "messages.send",
         '{"lead_id":' + str(app_less_lead) + ',"channel":"app","body":' + text(60 * MB) + "}"),
        ("leads.note 60 MB", "leads.note", '{"id":' + str(lead_ids[0]) + ',"body":' + text(60 * MB) + "}"),
        ("ai.ask 20 M characters", "ai.ask", '{"text":' + json.dumps("How is the team doing? " * (20 * MB // 23)) + "}"),
        ("conversation search 1 M characters", "messages.conversations", '{"q":' + text(MB) + "}"),
    ] + typed_fields(lead_ids)


def typed_fields(lead_ids):
    """What a person types, sent 10 MB long, and lists a person fills, sent a million long."""
    ten = json.dumps("x" * (10 * MB))
    million = "[" + ",".join(['"x"'] * 1_000_000) + "]"
    keys = "[" + ",".join(f'"k{i}"' for i in range(1_000_000)) + "]"
    lead = str(lead_ids[0])
    return [
        ("leads.create 10 MB phone", "leads.create", '{"lead":{"full_name":"Long","phone":' + ten + "}}"),
        ("leads.create 10 MB e-mail", "leads.create", '{"lead":{"full_name":"Long","email":' + ten + "}}"),
        ("leads.update 1 M tags", "leads.update", '{"id":' + lead + ',"patch":{"tags":' + keys + "}}"),
        ("tasks.create 10 MB title", "tasks.create", '{"task":{"lead_id":' + lead + ',"title":' + ten + "}}"),
        ("tasks.create 1 M-element title", "tasks.create",
         '{"task":{"lead_id":' + lead + ',"title":' + million + "}}"),
        ("templates.save 10 MB category", "templates.save",
         '{"template":{"name":"T","channel":"sms","body":"b","category":' + ten + "}}"),
        ("catalog.save_stage 10 MB colour", "catalog.save_stage",
         '{"stage":{"name":"S","kind":"open","color":' + ten + "}}"),
        ("scripts.save 1 M steps", "scripts.save", '{"script":{"name":"S","steps":' + million + "}}"),
        ("settings.set 10 MB centre name", "settings.set", '{"patch":{"centre_name":' + ten + "}}"),
        ("campaigns.save 1 M audience keys", "campaigns.save",
         '{"campaign":{"name":"C","channel":"sms","body":"b","segment":{"stage_keys":' + keys + "}}}"),
        ("campaigns.save 10 MB audience member", "campaigns.save",
         '{"campaign":{"name":"C","channel":"sms","body":"b","segment":{"inactive_days":' + ten + "}}}"),
        ("leads.list 1 M stage keys", "leads.list", '{"stage_keys":' + keys + "}"),
        ("activities.recent 1 M kinds", "activities.recent", '{"kinds":' + keys + "}"),
    ]


def run_attack(binary, sample, name, op, raw, poll_op):
    folder = scratch_folder("crm-long-args-")
    shutil.rmtree(folder)
    shutil.copytree(sample, folder)
    log = tempfile.NamedTemporaryFile(mode="w+")
    proc = start_bridge(binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "1"}, stderr=log)
    conn, token = sign_in(proc.port)
    poller = Poller(proc.port, token, poll_op, {"seq": -1} if poll_op == "events.since" else {})
    poller.start()
    time.sleep(1)
    started = time.perf_counter()
    reply = post(conn, op, None, token, raw)
    took = (time.perf_counter() - started) * 1000
    time.sleep(1)
    polls = poller.stop()
    peak = peak_rss_mb(proc.pid)
    stop_bridge(proc)
    log.flush()
    holds = lock_holds(log.name)
    by_op = max((ms for ms, by in holds if by == op), default=0)
    held, by = max(holds, default=(0.0, "nothing"))
    print(f"{name}: {took:.0f} ms; longest hold by {op} {by_op:.1f} ms, by anything {held:.1f} ms ({by}); "
          f"peak {peak:.0f} MiB; polls {poll_figures(polls)}")
    print(f"    {json.dumps(reply)[:110]}")
    shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--only", default="", help="attacks whose name holds one of these comma-separated texts")
    parser.add_argument("--poll-op", default="events.since", help="the operation the other window polls")
    options = parser.parse_args()
    sample = make_sample(options.binary)
    proc = start_bridge(options.binary, sample)
    conn, token = sign_in(proc.port)
    leads = ok(post(conn, "leads.list", {"limit": 2000}, token), "leads.list")["items"]
    lead_ids = [lead["id"] for lead in leads]
    app_less = next(lead["id"] for lead in leads if not lead.get("app_installed"))
    stop_bridge(proc)
    for name, op, raw in attacks(lead_ids, app_less):
        if any(part in name for part in options.only.split(",")):
            run_attack(options.binary, sample, name, op, raw, options.poll_op)
    shutil.rmtree(sample, ignore_errors=True)


if __name__ == "__main__":
    main()
