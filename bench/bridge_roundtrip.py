#!/usr/bin/env python3
"""Round trips of a cheap operation (auth.me) through the bridge.

Starts build/corvantis-crm --bridge on a fresh workspace (or uses --workspace),
sends N calls over one keep-alive connection, and prints the median and the
99th percentile in milliseconds.
"""
import argparse, http.client, json, os, socket, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_bridge(binary, workspace, port):
    env = dict(os.environ, CORVANTIS_CRM_DIR=workspace)
    proc = subprocess.Popen([binary, "--bridge", str(port)], env=env, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if "bridge on" not in line:
        proc.kill()
        sys.exit("bridge did not start: " + line)
    return proc


def time_calls(port, op, args, token, count):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    body = json.dumps({"op": op, "args": args, "token": token})
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        conn.request("POST", "/call", body, {"Content-Type": "text/plain"})
        reply = conn.getresponse().read()
        samples.append((time.perf_counter() - start) * 1000)
    return samples, json.loads(reply)


def report(name, samples):
    samples = sorted(samples)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"{name}: n={len(samples)} median={statistics.median(samples):.3f} ms p99={p99:.3f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "corvantis-crm"))
    parser.add_argument("--workspace")
    parser.add_argument("--count", type=int, default=3000)
    args = parser.parse_args()
    workspace = args.workspace or tempfile.mkdtemp(prefix="crm-bench-")
    port = free_port()
    proc = start_bridge(args.binary, workspace, port)
    try:
        time_calls(port, "auth.me", {}, None, 100)  # warm up
        samples, _ = time_calls(port, "auth.me", {}, None, args.count)
        report("auth.me", samples)
    finally:
        proc.kill()


if __name__ == "__main__":
    main()
