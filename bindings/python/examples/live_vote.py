#!/usr/bin/env python3
"""Runs a vote on a gateway over UDP and shows the tally as the answers come in.

    live_vote.py --gateway 192.168.1.50:6001 --local 0.0.0.0:6000 --grades 4 --answers 30 --timeout 60

On a terminal the tally is redrawn in place; otherwise (a pipe, a log) each
answer is printed as one line. It ends when --answers keypads have answered
or after --timeout seconds, then prints the final tally. Exit status: 0
done, 1 no registration, a refused vote or --answers not reached in time,
2 usage error.
"""

from __future__ import annotations

import argparse
import queue
import sys
import time
from typing import Any, Optional, TextIO

import bromhub


def host_port(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise argparse.ArgumentTypeError(f"not HOST:PORT: {text!r}")
    return host, int(port)


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Run a vote on a gateway over UDP and show a live tally.")
    parser.add_argument("--gateway", type=host_port, required=True, metavar="HOST:PORT",
                        help="the gateway's address")
    parser.add_argument("--local", type=host_port, default=("", 0), metavar="ADDR:PORT",
                        help="this computer's address and port (default every interface, any free port)")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--grades", type=int, default=4, choices=range(2, 9), metavar="N",
                        help="keys 1..N (2-8, default 4)")
    choice.add_argument("--true-false", action="store_true", help="a true/false vote (keys 1 and 2)")
    parser.add_argument("--answers", type=int, default=0, metavar="N",
                        help="end once N keypads have answered (default: run until the time-out)")
    parser.add_argument("--timeout", type=float, default=60.0, metavar="SECONDS",
                        help="end after this many seconds (default 60)")
    parser.add_argument("--session-id", type=int, default=1, metavar="N", help="session identifier (default 1)")
    args = parser.parse_args(argv)
    if args.answers < 0 or args.timeout <= 0 or not 0 <= args.session_id <= 0xFFFF:
        parser.error("--answers, --timeout and --session-id must be positive (--session-id at most 65535)")
    return args


class Tally:
    """Each keypad's last key, counted per key."""

    def __init__(self, keys: int) -> None:
        self.keys = keys
        self.last: dict[bromhub.DevId, int] = {}

    def add(self, vote: bromhub.Vote) -> None:
        self.last[vote.dev_id] = vote.key

    def counts(self) -> dict[int, int]:
        counts = {key: 0 for key in range(1, self.keys + 1)}
        for key in self.last.values():
            counts[key] = counts.get(key, 0) + 1
        return counts

    def lines(self) -> list[str]:
        counts = self.counts()
        total = max(1, len(self.last))
        out = []
        for key, n in sorted(counts.items()):
            label = "no key" if key == 0 else f"key {key}"
            out.append(f"  {label:<7}{n:>5}  {'#' * round(30 * n / total)}".rstrip())
        return out

    def summary(self) -> str:
        return " ".join(f"{'-' if k == 0 else k}:{n}" for k, n in sorted(self.counts().items()))


class Screen:
    """A block of lines redrawn in place on a terminal."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.drawn = 0

    def draw(self, lines: list[str]) -> None:
        if self.drawn:
            self.out.write(f"\x1b[{self.drawn}F\x1b[J")  # back to the block's first line, erase below
        self.out.write("".join(line + "\n" for line in lines))
        self.out.flush()
        self.drawn = len(lines)


def run(args: argparse.Namespace, out: TextIO) -> int:
    events: "queue.Queue[tuple[Any, ...]]" = queue.Queue()
    # The callbacks run on the engine's threads: they only hand their news over.
    with bromhub.Server(
        on_register=lambda feature, version, name, gateway: events.put(("register", name, version)),
        on_session_reply=lambda seq, status: events.put(("reply", seq, status)),
        on_result=lambda session_id, record: events.put(("result", session_id, record)),
        on_error=lambda code, text: events.put(("error", code, text)),
    ) as server:
        server.open_udp(args.local[0] or None, args.local[1], args.gateway[0], args.gateway[1])
        deadline = time.monotonic() + args.timeout

        def next_event(tick: Optional[float] = None) -> Optional[tuple[Any, ...]]:
            """The next event; ("tick",) after `tick` seconds without one; None at the deadline."""
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                return events.get(timeout=left if tick is None else min(left, tick))
            except queue.Empty:
                return ("tick",) if time.monotonic() < deadline else None

        while True:
            event = next_event()
            if event is None:
                print("no gateway registered in time", file=sys.stderr)
                return 1
            if event[0] == "register":
                print(f"gateway {event[1]} registered (firmware {event[2]})", file=out)
                break

        keys = 2 if args.true_false else args.grades
        try:
            seq = server.vote(args.session_id, true_false_mode=int(args.true_false), highest_grade=keys)
        except bromhub.BromRefusedError as e:
            print(f"the vote was refused: {e}", file=sys.stderr)
            return 1
        print(f"vote started (session {args.session_id}, SeqNo {seq}), keys 1-{keys}", file=out)

        tally = Tally(keys)
        live = Screen(out) if out.isatty() else None
        target = args.answers

        def answered() -> str:
            return f"{len(tally.last)}" + (f"/{target}" if target else "")

        def redraw() -> None:
            if live is not None:
                left = max(0.0, deadline - time.monotonic())
                live.draw([f"answers {answered()}, {left:.0f} s left"] + tally.lines())

        redraw()
        while not target or len(tally.last) < target:
            event = next_event(1.0 if live is not None else None)
            if event is None:
                break
            kind = event[0]
            if kind == "tick":
                redraw()
                continue
            if kind == "reply" and event[1] == seq and event[2] != 0:
                print(f"the gateway refused the vote (status {event[2]})", file=sys.stderr)
                return 1
            if kind == "error":
                print(f"engine error {event[1]}: {event[2]}", file=sys.stderr)
            if kind != "result" or event[1] != args.session_id & 0xFF or not isinstance(event[2], bromhub.Vote):
                continue
            tally.add(event[2])
            if live is not None:
                redraw()
            else:
                print(f"{event[2].dev_id} key {event[2].key}   answers {answered()}: {tally.summary()}", file=out)
        if live is not None:
            live.draw([])  # the final tally below replaces the live one

    reached = not target or len(tally.last) >= target
    print(f"ended: {len(tally.last)} keypads answered" + ("" if reached else f", {target} expected"), file=out)
    print("tally:", file=out)
    for line in tally.lines():
        print(line, file=out)
    return 0 if reached else 1


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    try:
        return run(args, sys.stdout)
    except bromhub.OpenError as e:
        print(f"cannot open the gateway link: {e}", file=sys.stderr)
        return 1
    except bromhub.LibraryError as e:
        print(e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 1


if __name__ == "__main__":
    sys.exit(main())
