#!/usr/bin/env python3
"""The engine's address space at rest and under answers nobody reads, and what it answers after them.

Each build gets a fresh copy of one workspace (made on first use as unread_answers.py makes it, with an agent's
templates whose list answers about 6 MB), started under an address-space cap when --cap is given (`prlimit --as`).
At rest the engine's virtual size, resident size and threads are taken; then --accounts agents open --connections
connections in all, each reading `auth.me` and then sending `templates.list` and never reading its answer, for --seconds, while the largest
virtual size is sampled; then the first --read of them are read (what they were answered, counted). Once they
are closed, every account and the admin make --after calls each
(`settings.get`, `auth.me`, `leads.note`), and the script counts what they were answered: ok, the poisoned lock, an
answer that named a shortage of memory, anything else; and whether the engine still runs, with the lines of its
error output that speak of a failed allocation or an end.

    bench/address_space.py --dir /tmp/crm-unread --binary before=/path/old --binary after=build/corvantis-crm \\
        --accounts 40 --connections 300 --cap 3000000000
"""
import argparse, collections, json, os, subprocess, sys, tempfile, time

import timing
import unread_answers


def status(pid):
    """VmSize and VmRSS in MiB and the thread count of `pid`; zeros once it has ended."""
    found = {"VmSize:": 0, "VmRSS:": 0, "Threads:": 0}
    try:
        with open(f"/proc/{pid}/status") as lines:
            for line in lines:
                key = line.split()[0] if line.strip() else ""
                if key in found:
                    found[key] = int(line.split()[1])
    except OSError:
        pass
    return found["VmSize:"] / 1024, found["VmRSS:"] / 1024, found["Threads:"]


def start(binary, folder, cap, log):
    command = [binary, "--bridge", "0"]
    if cap:
        command = ["prlimit", f"--as={cap}", "--"] + command
    env = dict(os.environ, CORVANTIS_CRM_DIR=folder)
    proc = timing.watch_program(subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=log, text=True))
    proc.port = timing.announced_port(proc, "the bridge")
    return proc


def kind_of(reply):
    if reply is None:
        return "no answer"
    if reply.get("ok"):
        return "ok"
    error = reply.get("error", "")
    if "poisoned lock" in error:
        return "poisoned lock"
    if "memory" in error:
        return "out of memory: " + error
    return "other: " + error[:120]


def calls_after(port, tokens, count):
    """`count` rounds of settings.get, auth.me and leads.note from each token; what each was answered, counted."""
    seen = collections.Counter()
    conn = timing.LeanConnection("127.0.0.1", port)
    for round_no in range(count):
        for token in tokens:
            for op, args in (("settings.get", {}), ("auth.me", {}),
                             ("leads.note", {"id": 1 + round_no % 100, "body": f"After the attack, round {round_no}"})):
                try:
                    reply = json.loads(timing.answer(conn, op, args, token).read())
                except (OSError, ValueError):
                    reply = None
                    conn = timing.LeanConnection("127.0.0.1", port)
                seen[kind_of(reply)] += 1
    return seen


def answers_of(socks):
    """What the first unread connections were answered, read at last, counted."""
    seen = collections.Counter()
    for sock in socks:
        sock.settimeout(10)
        try:
            seen[kind_of(json.loads(read_body(sock)))] += 1
        except (OSError, ValueError):
            seen["no answer"] += 1
    return seen


def read_body(sock):
    text = b""
    while b"\r\n\r\n" not in text:
        more = sock.recv(65536)
        if not more:
            raise OSError("closed")
        text += more
    head, rest = text.split(b"\r\n\r\n", 1)
    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
    while len(rest) < length:
        more = sock.recv(1 << 20)
        if not more:
            raise OSError("closed")
        rest += more
    return rest


def largest_size_during(pid, seconds):
    largest = (0.0, 0.0, 0)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        now = status(pid)
        largest = max(largest, now)
        time.sleep(0.2)
    return largest


def run(label, binary, args):
    folder = timing.copy_workspace(os.path.join(args.dir, "crm.db"))
    with tempfile.NamedTemporaryFile("w+", prefix="crm-address-", suffix=".log") as log:
        proc = start(binary, folder, args.cap, log)
        try:
            conn = timing.LeanConnection("127.0.0.1", proc.port)
            unread_answers.save_items(conn, args)
            size = timing.reply_bytes(conn, "templates.list", {}, timing.TOKENS["agent"])
            tokens = unread_answers.agent_sessions(conn, args.accounts, args.accounts)
            time.sleep(2)
            rest = status(proc.pid)
            body = [json.dumps({"token": tokens[i % len(tokens)], "op": "templates.list", "args": {}}).encode()
                    for i in range(args.connections)]
            first = json.dumps({"token": tokens[0], "op": "auth.me", "args": {}}).encode()
            silent = []
            for one in body:
                try:
                    silent.append(unread_answers.silent_caller(proc.port, one, first))
                except OSError:
                    break
            peak = largest_size_during(proc.pid, args.seconds)
            attack = answers_of(silent[:args.read])
            for sock in silent:
                sock.close()
            time.sleep(2)
            seen = calls_after(proc.port, tokens + [timing.TOKENS["admin"]], args.after) if proc.poll() is None \
                else collections.Counter({"engine ended": 1})
            alive = proc.poll() is None
        finally:
            if proc.poll() is None:
                timing.stop_bridge(proc)
        log.seek(0)
        ends = [line.strip() for line in log if "terminate" in line or "bad_alloc" in line or "memory" in line
                or "abnormally" in line]
    cap = f"cap {int(args.cap) / 1e9:.1f} GB" if args.cap else "no cap"
    print(f"{label:8} {cap}, answers of {size / 1e6:.1f} MB, {len(silent)} unread connections of {args.accounts} "
          f"accounts: at rest {rest[0]:.0f} MiB virtual, {rest[1]:.0f} MiB resident, {rest[2]} threads; "
          f"under the attack at most {peak[0]:.0f} MiB virtual, {peak[1]:.0f} MiB resident, {peak[2]} threads; "
          f"engine {'running' if alive else 'ended'} after it")
    print(f"         the first {args.read} unread connections, read at last: {dict(attack)}")
    print(f"         calls after it: {dict(seen)}")
    for line in ends[:5]:
        print(f"         engine said: {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="workspace folder, made on first use")
    parser.add_argument("--binary", action="append", default=[], help="LABEL=PATH of a build, given once or more")
    parser.add_argument("--accounts", type=int, default=40)
    parser.add_argument("--connections", type=int, default=300, help="unread connections in all")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--after", type=int, default=50, help="rounds of calls from everyone after the attack")
    parser.add_argument("--read", type=int, default=5, help="unread connections whose answers are read at last")
    parser.add_argument("--cap", help="the address-space cap in bytes (prlimit --as)")
    parser.add_argument("--body", type=int, default=20000, help="characters of each template's body")
    parser.add_argument("--char", default="\x01", help="the body's character (\\u0001 is sent as six bytes)")
    args = parser.parse_args()
    args.saves, args.campaigns = "templates", 2000
    builds = [b.split("=", 1) for b in args.binary] or [["this", timing.DEFAULT_BINARY]]
    unread_answers.make_workspace(args.dir, builds[0][1], 200)
    for label, binary in builds:
        run(label, binary, args)


if __name__ == "__main__":
    main()
