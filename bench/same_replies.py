#!/usr/bin/env python3
"""Whether two builds give the same replies, byte for byte: the check behind a
speed-up that must not change an answer.

Starts both builds, each on its own copy of a workspace made by
make_workspace.py whose daily scoring pass has run (open it once first), or
each on its own folder (--old-dir), and asks both the
same reads in turn: leads.get of the busiest lead, of every lead from 1 to
--leads in steps of --step, and of a random sample of --sample more, as
leadership and as an agent; calls.queue as leadership, as the agent, and as
leadership asking for each of the agents 2 to --agents; tasks.list in each
scope, for everyone and for the agent; reports.today and the assistant's
questions that list leads or count them (the desk now, today, the funnel, the forecast), as leadership and as
the agent. Each pair of replies is compared as the
bytes the bridge sent. Prints the first differences (up to --show) and exits 1 when any
reply differs, 0 when all are the same.

    bench/same_replies.py --dir /tmp/crm-big --binary build/corvantis-crm --old-binary ../old/build/corvantis-crm
"""
import argparse, http.client, os, random, shutil, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import AGENT_ID, DEFAULT_BINARY, TOKENS, copy_workspace, reply_body, start_bridge, stop_bridge  # noqa: E402


def first_difference(a, b):
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return f"at byte {at}: old …{a[max(0, at - 60):at + 60]!r}… new …{b[max(0, at - 60):at + 60]!r}…"


def lead_ids(args):
    ids = list(range(1, args.leads + 1, args.step))
    rng = random.Random(args.seed)
    ids += rng.sample(range(1, args.leads * 10 + 1), args.sample)
    return sorted(set(ids))


TASK_SCOPES = ("open", "today", "overdue", "upcoming", "done", "all")
LEAD_QUESTIONS = ("hello", "What happened today?", "Who should I call first?", "Which leads are hot?",
                  "Show me the funnel", "What is the forecast for this month?")


def other_reads(args):
    """(op, call arguments, token) of the reads besides leads.get."""
    reads = [("calls.queue", {}, token) for token in TOKENS.values()]
    reads += [("calls.queue", {"user_id": user}, TOKENS["admin"]) for user in range(2, args.agents + 1)]
    reads += [("tasks.list", {"scope": scope}, TOKENS["admin"]) for scope in TASK_SCOPES]
    reads += [("tasks.list", {"scope": scope, "assignee_id": AGENT_ID}, TOKENS["agent"]) for scope in TASK_SCOPES]
    reads += [("reports.today", {}, token) for token in TOKENS.values()]
    reads += [("ai.ask", {"text": text}, token) for text in LEAD_QUESTIONS for token in TOKENS.values()]
    return reads


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="a workspace made by make_workspace.py")
    parser.add_argument("--binary", default=DEFAULT_BINARY)
    parser.add_argument("--old-binary", required=True)
    parser.add_argument("--old-dir", help="the earlier build's own workspace (default: a copy of --dir)")
    parser.add_argument("--leads", type=int, default=10_000, help="leads 1.. this, every --step-th")
    parser.add_argument("--step", type=int, default=7)
    parser.add_argument("--sample", type=int, default=1_000, help="random leads besides, up to ten times --leads")
    parser.add_argument("--seed", type=int, default=6)
    parser.add_argument("--agents", type=int, default=8, help="the queues of users 2.. this, asked by leadership")
    parser.add_argument("--show", type=int, default=5)
    args = parser.parse_args()
    copies = {"old": copy_workspace(os.path.join(args.old_dir or args.dir, "crm.db")),
              "new": copy_workspace(os.path.join(args.dir, "crm.db"))}
    procs = {"old": start_bridge(args.old_binary, copies["old"]), "new": start_bridge(args.binary, copies["new"])}
    compared = differ = 0
    try:
        conns = {who: http.client.HTTPConnection("127.0.0.1", proc.port, timeout=600) for who, proc in procs.items()}
        reads = [("leads.get", {"id": lead}, token) for lead in lead_ids(args) for token in TOKENS.values()]
        for op, call_args, token in reads + other_reads(args):
            old = reply_body(conns["old"], op, call_args, token)
            new = reply_body(conns["new"], op, call_args, token)
            compared += 1
            if old == new:
                continue
            differ += 1
            if differ <= args.show:
                print(f"{op} {call_args} ({token}) differs {first_difference(old, new)}")
    finally:
        for proc in procs.values():
            stop_bridge(proc)
        for folder in copies.values():
            shutil.rmtree(folder, ignore_errors=True)
    print(f"{compared} replies compared, {differ} differ")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
