#!/usr/bin/env python3
"""What a hostile local program costs the desk while a window keeps polling.

Starts corvantis-crm --bridge on a new sample workspace with every hold of the
database lock reported (CORVANTIS_CRM_LOCK_REPORT_MS=0), signs in, and polls
`auth.me` (which takes the lock) back to back on a kept connection: alone for
a few seconds, then during one attack. Prints the poll's median, 99th
percentile and longest time in each phase, the longest hold of the lock during
the attack, and the engine's peak resident memory (VmHWM) before and after it.

Attacks (--attack):
  trickle   --connections (40) that announce a 1 MiB body (half of them send
            it in chunks) and then send one byte every 2 s of it
  bodies    --connections (34) signed-out requests of --mib (70) MiB at once
            (`auth.me` whose arguments are one long text)
  guesses   the time of a wrong password for a known and for an unknown name,
            then 8 clients signing in with wrong passwords back to back

    bench/bridge_attacks.py --attack trickle [--binary OTHER_BUILD]
"""
import argparse, http.client, json, os, socket, statistics, threading, time

from timing import scratch_folder, DEFAULT_BINARY, longest_hold, peak_rss_mb, poll_figures, start_bridge, stop_bridge


def post(conn, body):
    conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
    return conn.getresponse().read()


def operation(op, args=None, token=None):
    return json.dumps({"token": token, "op": op, "args": args})


def sign_in(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    post(conn, operation("workspace.start_sample"))
    accounts = json.loads(post(conn, operation("auth.accounts")))["data"]
    leader = next(a for a in accounts if a.get("role") == "admin")
    password = os.environ.get("CORVANTIS_CRM_SAMPLE_PASSWORD", "plumwheel")
    reply = json.loads(post(conn, operation("auth.login", {"username": leader["username"], "password": password})))
    return leader["username"], reply["data"]["token"]


def polls(port, token, seconds):
    """auth.me back to back on one kept connection for `seconds`: each time in ms."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    body, samples = operation("auth.me", {}, token), []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        started = time.perf_counter()
        reply = post(conn, body)
        samples.append((time.perf_counter() - started) * 1000)
        if b'"ok":true' not in reply:
            raise RuntimeError(f"the poll failed: {reply[:200]!r}")
        time.sleep(0.005)
    conn.close()
    return samples


def trickle(port, connections, stop):
    held = []
    for i in range(connections):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        head = ("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n{" if i % 2 else
                "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n{")
        sock.sendall(head.encode())
        held.append(sock)
    while not stop.is_set():
        for sock in held:
            try:
                sock.send(b" ")
            except OSError:
                pass
        stop.wait(2)
    for sock in held:
        sock.close()


def bodies(port, connections, mib, stop):
    body = ('{"op":"auth.me","args":"' + "x" * (mib << 20) + '"}').encode()
    answers = []

    def send():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        try:
            answers.append(post(conn, body)[:80])
        except (http.client.HTTPException, OSError) as failure:
            answers.append(repr(failure).encode())

    senders = [threading.Thread(target=send) for _ in range(connections)]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    print(f"answers: {sorted(set(answers))}")


def guesses(port, username, stop):
    def guess(client):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        count = 0
        while not stop.is_set():
            post(conn, operation("auth.login", {"username": username, "password": f"guess-{client}-{count}"}))
            count += 1
        counts.append(count)

    counts = []
    clients = [threading.Thread(target=guess, args=(i,)) for i in range(8)]
    for client in clients:
        client.start()
    for client in clients:
        client.join()
    print(f"guesses made: {sum(counts)}")


def refusal_times(port, username):
    """Median time of a wrong password for the known name and an unknown one (three each, fewer than
    the failures a name may have before it is slowed down)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = {}
    for label, name in (("known", username), ("unknown", "nobody-here")):
        samples = []
        for _ in range(3):
            started = time.perf_counter()
            reply = post(conn, operation("auth.login", {"username": name, "password": "wrong"}))
            samples.append((time.perf_counter() - started) * 1000)
        times[label] = (statistics.median(samples), reply[:90])
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--attack", choices=["trickle", "bodies", "guesses"], required=True)
    parser.add_argument("--connections", type=int)
    parser.add_argument("--mib", type=int, default=70)
    parser.add_argument("--seconds", type=float, default=15)
    args = parser.parse_args()

    folder = scratch_folder("crm-attack-")
    log_path = os.path.join(folder, "holds.log")
    with open(log_path, "w") as log:
        bridge = start_bridge(args.binary, folder, {"CORVANTIS_CRM_LOCK_REPORT_MS": "0"}, stderr=log)
    try:
        username, token = sign_in(bridge.port)
        alone = polls(bridge.port, token, 3)
        print(f"load {os.getloadavg()[0]:.1f}; alone: {poll_figures(alone)}; "
              f"peak memory {peak_rss_mb(bridge.pid):.0f} MiB")
        if args.attack == "guesses":
            for label, (ms, reply) in refusal_times(bridge.port, username).items():
                print(f"a wrong password for a {label} name: median {ms:.1f} ms: {reply!r}")
        start_at = os.path.getsize(log_path)
        stop = threading.Event()
        if args.attack == "trickle":
            attack = threading.Thread(target=trickle, args=(bridge.port, args.connections or 40, stop))
        elif args.attack == "bodies":
            attack = threading.Thread(target=bodies, args=(bridge.port, args.connections or 34, args.mib, stop))
        else:
            attack = threading.Thread(target=guesses, args=(bridge.port, username, stop))
        attack.start()
        # The attack ends after --seconds whatever the polls do: a poll frozen
        # behind it is answered only then.
        ender = threading.Timer(args.seconds + 0.5, stop.set)
        ender.start()
        time.sleep(0.5)
        during = polls(bridge.port, token, args.seconds)
        ender.join()
        attack.join()
        held, by = longest_hold(log_path, start_at)
        print(f"during {args.attack}: {poll_figures(during)}; longest hold of the lock "
              f"{held:.1f} ms ({by}); peak memory {peak_rss_mb(bridge.pid):.0f} MiB; load {os.getloadavg()[0]:.1f}")
    finally:
        stop_bridge(bridge)


if __name__ == "__main__":
    main()
