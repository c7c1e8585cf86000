#!/usr/bin/env python3
"""Round trips of a cheap operation (auth.me) through the bridge.

Starts build/corvantis-crm --bridge on a fresh workspace (or uses --workspace),
sends N calls over one keep-alive connection (a lean client, timing.LeanConnection), and prints the median and the
99th percentile in milliseconds.
"""
import argparse

from timing import scratch_folder, LeanConnection, DEFAULT_BINARY, call, samples_ms, start_bridge, stop_bridge, summary


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--workspace")
    parser.add_argument("--count", type=int, default=3000)
    args = parser.parse_args()
    workspace = args.workspace or scratch_folder("crm-bench-")
    proc = start_bridge(args.binary, workspace)
    port = proc.port
    try:
        conn = LeanConnection("127.0.0.1", port)
        samples = samples_ms(lambda: call(conn, "auth.me", {}, None), args.count, warm=100)
        print("auth.me: " + summary(samples))
    finally:
        stop_bridge(proc)


if __name__ == "__main__":
    main()
