#!/usr/bin/env python3
"""Hostile bodies against the bridge, each followed by a check that it still answers.

Starts build/corvantis-crm --bridge on a fresh sample workspace (or targets a
running bridge with --port and, for the signed-in cases, --token), then sends:
deeply nested JSON (objects and arrays), a chunked body over the 80 MiB limit,
an announced Content-Length over the limit with almost nothing behind it, and
integers and floats at the edges of their range. For each it prints the
answer, how long it took, and whether `auth.me` still answers afterwards; for a
bridge it started, also the peak resident memory at the end.
"""
import argparse, http.client, json, os, socket, time

from timing import scratch_folder, DEFAULT_BINARY, peak_rss_mb, start_bridge, stop_bridge

LIMIT = 80 * 1024 * 1024
HUGE = 9223372036854775748


def post(port, body, timeout=300):
    """One POST on a fresh connection; the reply text (or the failure) and the time in ms."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    started = time.perf_counter()
    try:
        if isinstance(body, (bytes, str)):
            conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
        else:
            conn.request("POST", "/call", body, {"Content-Type": "text/plain"}, encode_chunked=True)
        reply = conn.getresponse().read().decode("utf-8", "replace")
    except (http.client.HTTPException, OSError) as failure:
        reply = f"(connection ended: {failure.__class__.__name__})"
    finally:
        conn.close()
    return reply, (time.perf_counter() - started) * 1000


def operation(op, args=None, token=None):
    return json.dumps({"token": token, "op": op, "args": args})


def chunks(total, size=1 << 20):
    """A chunked body: an operation, then blanks up to `total` bytes."""
    yield operation("auth.me").encode()
    blank = b" " * size
    sent = 0
    while sent < total:
        piece = blank[: min(size, total - sent)]
        sent += len(piece)
        yield piece


def announce_only(port, length):
    """Announces `length` bytes, sends a few, and waits for the answer."""
    started = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(f"POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n\r\n{{\"op\":".encode())
            reply = sock.recv(4096).decode("utf-8", "replace")
    except OSError as failure:
        reply = f"(connection ended: {failure.__class__.__name__})"
    return reply.split("\r\n\r\n", 1)[-1], (time.perf_counter() - started) * 1000


def still_answers(port):
    reply, ms = post(port, operation("auth.me"), timeout=10)
    return ("yes" if '"ok":true' in reply else "NO: " + reply[:80]) + f" ({ms:.1f} ms)"


def sign_in(port):
    """Builds the sample and signs in as its first leadership account; the token."""
    post(port, operation("workspace.start_sample"))
    accounts = json.loads(post(port, operation("auth.accounts"))[0])["data"]
    leader = next(a for a in accounts if a.get("role") == "admin")
    password = os.environ.get("CORVANTIS_CRM_SAMPLE_PASSWORD", "plumwheel")
    reply = json.loads(post(port, operation("auth.login", {"username": leader["username"], "password": password}))[0])
    return reply["data"]["token"]


def finish_with_huge_duration(port, token):
    started = json.loads(post(port, operation("calls.start", {"lead_id": 1}, token))[0])
    call_id = (started.get("data") or {}).get("id")
    return post(port, operation("calls.finish", {"id": call_id, "outcome": "interested", "duration_sec": HUGE}, token))


def cases(token):
    deep_objects = '{"op":"auth.me","args":' + '{"a":' * 70000 + "1" + "}" * 70000 + "}"
    deep_arrays = '{"op":"auth.me","args":' + "[" * 300000 + "]" * 300000 + "}"
    deep_patch = operation("settings.set", {"patch": {"channels": 0}}, token).replace("0", '{"a":' * 70000 + "1" + "}" * 70000)
    return [
        ("deep objects (70,000 levels)", lambda port: post(port, deep_objects)),
        ("deep arrays (300,000 levels)", lambda port: post(port, deep_arrays)),
        ("deep settings patch", lambda port: post(port, deep_patch)),
        ("chunked body of 100 MiB", lambda port: post(port, chunks(100 << 20))),
        ("chunked body of 400 MiB", lambda port: post(port, chunks(400 << 20))),
        ("announced 1 GiB, 6 bytes sent", lambda port: announce_only(port, 1 << 30)),
        ("calls.finish with a huge duration", lambda port: finish_with_huge_duration(port, token)),
        ("reports.today after it", lambda port: post(port, operation("reports.today", {}, token))),
        ("leads.list with huge limit and offset",
         lambda port: post(port, operation("leads.list", {"limit": 2**64 - 1, "offset": -(2**63)}, token))),
        ("reports.overview over 1e308 days", lambda port: post(port, operation("reports.overview", {"days": 1e308}, token))),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--port", type=int, help="a running bridge (nothing is started)")
    parser.add_argument("--token", help="a session token for the signed-in cases on a running bridge")
    args = parser.parse_args()
    proc = None
    port = args.port
    if port is None:
        proc = start_bridge(args.binary, scratch_folder("crm-abuse-"))
        port = proc.port
    try:
        token = args.token or (sign_in(port) if proc else None)
        for label, send in cases(token):
            reply, ms = send(port)
            print(f"{label}: {reply[:100]} ({ms:.0f} ms); still answering: {still_answers(port)}")
        if proc:
            print(f"peak resident memory: {peak_rss_mb(proc.pid):.0f} MiB")
    finally:
        if proc:
            stop_bridge(proc)


if __name__ == "__main__":
    main()
