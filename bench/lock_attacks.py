#!/usr/bin/env python3
"""What one account's many automations or wrong passwords cost the other windows.

Starts corvantis-crm --bridge on a fresh sample workspace with every hold of
the lock reported (CORVANTIS_CRM_LOCK_REPORT_MS=0), signs in the director (the
window that polls) and an agent (the attacker), and while the director's
`auth.me` is sent back to back on a kept connection (it takes the lock, so its
wait is the lock's), runs one attack:

- `automations`: `--count` automations of `--steps` notify steps each
  ("Call {{name}}"), all switched on for new leads, written straight into the
  workspace as another desk of the centre may have stored them (a save here
  refuses past its bound: the script first tries saving one more through the
  bridge as the agent and prints the answer), then `--leads` new leads made
  by the agent one after another;
- `passwords`: `--clients` connections of the agent changing its password with
  a wrong current one back to back for `--seconds`.

Prints the attack's answers and times, the longest hold of the lock and what
held it, and the poll's count, median, 99th percentile and longest. Run it
once with a build from before a change (`--binary`) and once after.

    bench/lock_attacks.py --attack automations [--count 200] [--steps 50] [--leads 3] [--binary B]
    bench/lock_attacks.py --attack passwords [--clients 4] [--seconds 10] [--binary B]
"""
import argparse, http.client, json, os, re, sqlite3, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import scratch_folder, DEFAULT_BINARY, Poller, longest_hold, poll_figures, start_bridge, stop_bridge  # noqa: E402

PASSWORD = os.environ.get("CORVANTIS_CRM_SAMPLE_PASSWORD", "plumwheel")


def post(conn, op, args, token, timeout=3600):
    """One operation; (ok, answer or error text, ms)."""
    body = json.dumps({"token": token, "op": op, "args": args})
    started = time.perf_counter()
    conn.timeout = timeout
    conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
    reply = json.loads(conn.getresponse().read())
    ms = (time.perf_counter() - started) * 1000
    return reply.get("ok"), reply.get("data") if reply.get("ok") else reply.get("error", ""), ms


def sign_in(port, role):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    _, accounts, _ = post(conn, "auth.accounts", {}, None)
    account = next(a for a in accounts if a.get("role") == role)
    _, session, _ = post(conn, "auth.login", {"username": account["username"], "password": PASSWORD}, None)
    return session["token"]


def store_automations(folder, count, steps):
    actions = json.dumps([{"type": "notify", "text": "Call {{name}}"}] * steps)
    db = sqlite3.connect(os.path.join(folder, "crm.db"), timeout=60)
    db.executemany("INSERT INTO automations (name, description, enabled, trigger_json, actions_json, created_at) "
                   "VALUES (?, '', 1, '{\"type\":\"lead_created\"}', ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
                   [(f"Many {i}", actions) for i in range(count)])
    db.commit()
    db.close()


def automations_attack(port, folder, token, args):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    store_automations(folder, args.count, args.steps)
    print(f"stored straight into the workspace: {args.count} automations of {args.steps} steps")
    one_more = {"name": "One more", "trigger": {"type": "lead_created"},
                "actions": [{"type": "notify", "text": "Call {{name}}"}] * args.steps}
    ok, answer, ms = post(conn, "automations.save", {"automation": one_more}, token)
    print(f"automations.save of one more: {'saved' if ok else answer} ({ms:.0f} ms)")
    for i in range(args.leads):
        lead = {"full_name": f"Many Family {i}", "phone": f"+99893{i:07d}"}
        ok, answer, ms = post(conn, "leads.create", {"lead": lead}, token)
        print(f"leads.create {i + 1}: {'ok' if ok else answer} ({ms:.0f} ms)")


def passwords_attack(port, token, args):
    answers = {}
    until = time.monotonic() + args.seconds

    def guess():
        conn = http.client.HTTPConnection("127.0.0.1", port)
        while time.monotonic() < until:
            _, answer, _ = post(conn, "auth.change_password", {"current": "wrong", "next": "new-secret"}, token)
            key = re.sub(r"[0-9]+ seconds?", "N seconds", str(answer))
            answers[key] = answers.get(key, 0) + 1

    threads = [threading.Thread(target=guess) for _ in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for answer, count in sorted(answers.items()):
        print(f"auth.change_password answered {count} times: {answer}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--attack", choices=["automations", "passwords"], required=True)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--steps", type=int, default=50)
    parser.add_argument("--leads", type=int, default=3)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()

    folder = scratch_folder("crm-lock-attacks-")
    err_path = os.path.join(folder, "engine.err")
    with open(err_path, "w") as err:
        proc = start_bridge(args.binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"}, stderr=err)
    try:
        post(http.client.HTTPConnection("127.0.0.1", proc.port), "workspace.start_sample", {}, None)
        director, agent = sign_in(proc.port, "admin"), sign_in(proc.port, "agent")
        time.sleep(3)
        attack_from = os.path.getsize(err_path)
        poller = Poller(proc.port, director)
        poller.start()
        time.sleep(2)
        if args.attack == "automations":
            automations_attack(proc.port, folder, agent, args)
        else:
            passwords_attack(proc.port, agent, args)
        time.sleep(2)
        samples = poller.stop()
    finally:
        stop_bridge(proc)
    held, by = longest_hold(err_path, attack_from)
    print(f"longest hold of the lock: {held:.1f} ms by {by}")
    print(f"auth.me polls: {poll_figures(samples)}")


if __name__ == "__main__":
    main()
