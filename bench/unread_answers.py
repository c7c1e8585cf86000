#!/usr/bin/env python3
"""What answers nobody reads cost the engine and another window.

An agent saves --campaigns campaigns (each with a body of --body characters, so
that `campaigns.list` answers several MB); then --connections connections each
send one `campaigns.list` (or --op with --args) and never read its answer, while another window
polls `auth.me` back to back from a process of its own. Reports the engine's
peak memory (VmHWM) and the poll's figures over --seconds seconds, and with
--after its memory (VmRSS) that many seconds after the connections closed, for each
build given, on a fresh copy of the same workspace each. With --sign-ins each
connection is a session of its own: the agent signs in once for each before
they open, as one program signing one account in over and over. With
--first-op each connection first sends that call (`auth.me`) and reads its
answer, so that the bridge has seen it answer small before it asks for the list.
With --saves templates the agent saves templates instead (as many as are kept:
`templates.list` gives their bodies whole, 6.3 MB with --char $'\x01'); with
--accounts the sessions are spread over that many agents, so that the
connections are of many callers, each with its share of the workers. --kept-sessions signs each agent in only as
often as the engine keeps its sessions (40), and the connections take those sessions in turn, so that every one of
them asks as a signed-in person. --poll-ops polls those calls of the leadership side by side, each from a process
of its own (`leads.get` of the first lead); --reading byte has each unread connection take one byte of its answer
a second instead of none. --accounts, --connections and --reading take several values: every case of them is run.

    bench/unread_answers.py --dir /tmp/crm-unread --connections 100 300 \
        --binary before=/path/to/old/corvantis-crm --binary after=build/corvantis-crm
"""
import argparse, itertools, json, os, socket, subprocess, sys, threading, time

import timing

HERE = os.path.dirname(os.path.abspath(__file__))


def make_workspace(folder, binary, leads):
    if os.path.exists(os.path.join(folder, "crm.db")):
        return
    subprocess.run([sys.executable, os.path.join(HERE, "make_workspace.py"), "--dir", folder, "--binary", binary,
                    "--leads", str(leads), "--activities", "0", "--tasks", "0", "--messages", "0", "--events", "0",
                    "--notices", "0", "--stage_history", "0", "--calls", "0", "--automation_runs", "0"],
                   check=True, stdout=subprocess.DEVNULL)


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def post(sock, body):
    sock.sendall(f"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)


def read_answer(sock):
    """Reads one answer whole, by its Content-Length."""
    text = b""
    while b"\r\n\r\n" not in text:
        text += sock.recv(65536)
    head, rest = text.split(b"\r\n\r\n", 1)
    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
    while len(rest) < length:
        rest += sock.recv(65536)


def silent_caller(port, body, first=None):
    """A connection that sends one call and never reads (after reading the answer to `first`, when given)."""
    sock = socket.create_connection(("127.0.0.1", port))
    if first is not None:
        post(sock, first)
        read_answer(sock)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    post(sock, body)
    return sock


AGENT_PASSWORD = "bench-agent-pass"


# Sessions the engine keeps of one account; a sign-in past them ends its oldest.
KEPT_SESSIONS = 40
# What each poll asks of the engine, by operation.
POLL_ARGS = {"leads.get": {"id": 1}}


def agent_sessions(conn, count, accounts=1):
    """Signs `accounts` agents in `count` times in all, in turn (the agent's password set first, the others made
    with it); the tokens."""
    timing.call(conn, "users.save", {"user": {"id": 2, "password": AGENT_PASSWORD}})
    names = ["user2"]
    for i in range(1, accounts):
        names.append(f"bench-agent-{i}")
        timing.call(conn, "users.save", {"user": {"username": names[-1], "full_name": f"Bench Agent {i}",
                                                  "role": "agent", "password": AGENT_PASSWORD}})
    return [timing.call(conn, "auth.login", {"username": names[i % accounts], "password": AGENT_PASSWORD},
                        None)["token"] for i in range(count)]


def save_items(conn, args):
    """The agent's campaigns, or as many templates as are kept, each with a body of --body characters."""
    text = args.char * args.body
    for i in range(args.campaigns):
        if args.saves == "campaigns":
            timing.call(conn, "campaigns.save", {"campaign": {"name": f"Campaign {i}", "channel": "sms",
                                                              "body": text, "segment": {}}}, timing.TOKENS["agent"])
            continue
        reply = json.loads(timing.answer(conn, "templates.save", {"template": {
            "name": f"Template {i}", "channel": "email", "subject": "s", "body": text}}, timing.TOKENS["agent"]).read())
        if not reply.get("ok"):
            return


class ByteReader(threading.Thread):
    """Has each unread connection take one byte of its answer a second, until stop()."""

    def __init__(self, socks):
        super().__init__(daemon=True)
        self.socks, self.running = socks, True

    def run(self):
        while self.running:
            for sock in self.socks:
                try:
                    sock.recv(1, socket.MSG_DONTWAIT)
                except OSError:
                    pass
            time.sleep(1)

    def stop(self):
        self.running = False
        self.join()


def unread_tokens(conn, args, connections, accounts):
    """The token each unread connection asks with."""
    if not args.sign_ins:
        return [timing.TOKENS["agent"]] * connections
    if not args.kept_sessions:
        return agent_sessions(conn, connections, accounts)
    kept = agent_sessions(conn, min(connections, KEPT_SESSIONS * accounts), accounts)
    return list(itertools.islice(itertools.cycle(kept), connections))


def poll_line(op, poller):
    return f"{op} {timing.poll_figures(poller.samples)} resets={poller.resets}"


def run(label, binary, workspace, args, connections, accounts, reading):
    folder = timing.copy_workspace(os.path.join(workspace, "crm.db"))
    proc = timing.start_bridge(binary, folder)
    try:
        conn = timing.LeanConnection("127.0.0.1", proc.port)
        save_items(conn, args)
        call_args = json.loads(args.args)
        size = timing.reply_bytes(conn, args.op, call_args, timing.TOKENS["agent"])
        tokens = unread_tokens(conn, args, connections, accounts)
        before = vm_kib(proc.pid, "VmRSS:")
        poll_token = agent_sessions(conn, 1)[0] if args.poll_as == "agent" else timing.TOKENS["admin"]
        pollers = [timing.ProcessPoller(proc.port, poll_token, op, POLL_ARGS.get(op)).start() for op in args.poll_ops]
        conn.close()
        time.sleep(1)
        bodies = [json.dumps({"token": token, "op": args.op, "args": call_args}).encode() for token in tokens]
        firsts = [json.dumps({"token": token, "op": args.first_op, "args": {}}).encode() if args.first_op else None
                  for token in tokens]
        silent = [silent_caller(proc.port, body, first) for body, first in zip(bodies, firsts)]
        reader = ByteReader(silent) if reading == "byte" else None
        if reader:
            reader.start()
        time.sleep(args.seconds)
        for poller in pollers:
            poller.stop()
        peak = vm_kib(proc.pid, "VmHWM:")
        if reader:
            reader.stop()
        for sock in silent:
            sock.close()
        after = ""
        if args.after > 0:
            time.sleep(args.after)
            after = f", {args.after:.0f} s after they closed {vm_kib(proc.pid, 'VmRSS:') / 1024:.0f} MiB"
        sessions = f" of {len(set(tokens))} sessions of {accounts} agents" if args.sign_ins else ""
        sessions += f", each after reading {args.first_op}" if args.first_op else ""
        sessions += ", read a byte a second" if reader else ", never read"
        polls = "; ".join(poll_line(op, poller) for op, poller in zip(args.poll_ops, pollers))
        print(f"{label:8} {connections} unread connections{sessions}, answers of {size / 1e6:.1f} MB, "
              f"{args.poll_as} polling: "
              f"engine RSS before {before / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB{after}; "
              f"{polls}; load {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        timing.stop_bridge(proc)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="workspace folder, made on first use")
    parser.add_argument("--binary", action="append", default=[], help="LABEL=PATH of a build, given once or more")
    parser.add_argument("--connections", type=int, nargs="+", default=[100, 300])
    parser.add_argument("--campaigns", type=int, default=2000)
    parser.add_argument("--body", type=int, default=4000, help="characters of each campaign's body")
    parser.add_argument("--char", default="x", help="the body's character (\\u0001 is sent as six bytes)")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--after", type=float, default=0, help="seconds after the connections close to read RSS")
    parser.add_argument("--op", default="campaigns.list", help="the call each unread connection sends")
    parser.add_argument("--args", default="{}", help="its arguments, as JSON")
    parser.add_argument("--first-op", help="a call each unread connection sends first and reads (auth.me)")
    parser.add_argument("--leads", type=int, default=200, help="leads of a workspace made on first use")
    parser.add_argument("--sign-ins", action="store_true", help="a session of the agent for each connection")
    parser.add_argument("--accounts", type=int, nargs="+", default=[1],
                        help="with --sign-ins, agents the sessions are spread over")
    parser.add_argument("--kept-sessions", action="store_true",
                        help="with --sign-ins, only the sessions each agent keeps, the connections taking them in turn")
    parser.add_argument("--reading", choices=["never", "byte"], nargs="+", default=["never"],
                        help="what each unread connection takes of its answer: nothing, or a byte a second")
    parser.add_argument("--poll-ops", nargs="+", default=["auth.me"],
                        help="the calls the polling window sends, each from a process of its own")
    parser.add_argument("--saves", choices=["campaigns", "templates"], default="campaigns",
                        help="what the agent saves (--campaigns of them, or as many templates as are kept)")
    parser.add_argument("--poll-as", choices=["admin", "agent"], default="admin",
                        help="the polling window's person: the leadership, or the agent in a session of its own")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.binary] or [["this", timing.DEFAULT_BINARY]]
    make_workspace(args.dir, builds[0][1], args.leads)
    for connections, accounts, reading in itertools.product(args.connections, args.accounts, args.reading):
        for label, binary in builds:
            run(label, binary, args.dir, args, connections, accounts, reading)


if __name__ == "__main__":
    main()
