#!/usr/bin/env python3
"""An agent's automation of a million steps, then new leads: what the desk pays.

Starts corvantis-crm --bridge on a fresh sample workspace with the hold report
on (CORVANTIS_CRM_LOCK_REPORT_MS), signs in as an agent, and while one thread
polls events.since back to back on a kept connection, saves an automation
started by every new lead with `--steps` steps (`{}` each, about 3 MB for a
million), then creates `--leads` leads one after another. Prints the save's
answer and time, each leads.create's time, the longest hold of the lock and
what held it, the engine's peak resident memory, and the poll's median, 99th
percentile and longest time meanwhile. Run it once with a build before a change
(`--binary`) and once after, on the same machine. Holds while the sample is
built, before the attack, are left out. With `--stored` the automation is
written straight into the workspace file, as an older build or another desk
may have stored it, instead of being saved through the bridge.

    bench/automation_flood.py [--binary build/corvantis-crm] [--steps 1000000] [--leads 5] [--stored]
"""
import argparse, http.client, json, os, sqlite3, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import scratch_folder, DEFAULT_BINARY, Poller, longest_hold, peak_rss_mb, poll_figures, start_bridge, stop_bridge  # noqa: E402


def post(conn, op, args, token, timeout=900):
    """One operation; (ok, answer or error text, ms). A dead connection is opened again."""
    body = json.dumps({"token": token, "op": op, "args": args})
    started = time.perf_counter()
    for attempt in (1, 2):
        try:
            conn.timeout = timeout
            conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
            reply = json.loads(conn.getresponse().read())
            break
        except (http.client.HTTPException, OSError):
            conn.close()
            if attempt == 2:
                return False, "(connection ended)", (time.perf_counter() - started) * 1000
    ms = (time.perf_counter() - started) * 1000
    return reply.get("ok"), reply.get("data") if reply.get("ok") else reply.get("error", "")[:200], ms


def sign_in_as_agent(port):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    post(conn, "workspace.start_sample", {}, None)
    _, accounts, _ = post(conn, "auth.accounts", {}, None)
    agent = next(a for a in accounts if a.get("role") == "agent")
    password = os.environ.get("CORVANTIS_CRM_SAMPLE_PASSWORD", "plumwheel")
    _, session, _ = post(conn, "auth.login", {"username": agent["username"], "password": password}, None)
    return session["token"]


def store_directly(folder, automation):
    db = sqlite3.connect(os.path.join(folder, "crm.db"), timeout=60)
    db.execute("INSERT INTO automations (name, description, enabled, trigger_json, actions_json, created_at) "
               "VALUES (?, '', 1, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
               (automation["name"], json.dumps(automation["trigger"]), json.dumps(automation["actions"])))
    db.commit()
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--steps", type=int, default=1_000_000)
    parser.add_argument("--leads", type=int, default=5)
    parser.add_argument("--stored", action="store_true")
    args = parser.parse_args()

    folder = scratch_folder("crm-flood-")
    err_path = os.path.join(folder, "engine.err")
    with open(err_path, "w") as err:
        proc = start_bridge(args.binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "5"}, stderr=err)
    try:
        token = sign_in_as_agent(proc.port)
        attack_from = os.path.getsize(err_path)
        poller = Poller(proc.port, token, "events.since", {"seq": -1}, pause=0.05)
        poller.start()
        time.sleep(2)
        conn = http.client.HTTPConnection("127.0.0.1", proc.port)
        automation = {"name": "Flood", "enabled": True, "trigger": {"type": "lead_created"},
                      "actions": [{}] * args.steps}
        if args.stored:
            store_directly(folder, automation)
            print(f"stored straight into the workspace: {args.steps:,} steps")
        else:
            ok, answer, ms = post(conn, "automations.save", {"automation": automation}, token)
            print(f"automations.save of {args.steps:,} steps: {'saved' if ok else answer} ({ms:.0f} ms)")
        for i in range(args.leads):
            ok, answer, ms = post(conn, "leads.create", {"lead": {"full_name": f"Flood Family {i}", "phone": f"+99890{i:07d}"}}, token)
            print(f"leads.create {i + 1}: {'ok' if ok else answer} ({ms:.0f} ms)")
        time.sleep(3)
        samples = poller.stop()
        peak = peak_rss_mb(proc.pid)
    finally:
        stop_bridge(proc)
    held, by = longest_hold(err_path, attack_from)
    print(f"longest hold of the lock: {held:.0f} ms by {by}")
    print(f"peak resident memory: {peak:.0f} MiB" if peak else "peak resident memory: unknown")
    print(f"events.since polls: {poll_figures(samples)}")


if __name__ == "__main__":
    main()
