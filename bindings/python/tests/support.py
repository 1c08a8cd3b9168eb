"""Test support: the simulated gateway as a child process, and callback events
collected for the test's thread with deadlines."""

from __future__ import annotations

import os
import queue
import re
import shutil
import subprocess
import threading
import time
import unittest
from pathlib import Path
from typing import Any, Callable, Optional

DEADLINE = 10.0  # seconds any wait for the engine or the simulator may take

_REPO = Path(__file__).resolve().parents[3]


def gatewaysim_path() -> Optional[str]:
    """The gatewaysim program: $GATEWAYSIM (set by ctest), else a build of this tree."""
    path = os.environ.get("GATEWAYSIM")
    if path:
        return path
    for flavour in ("release", "asan", "tsan"):
        candidate = _REPO / "build" / flavour / "bin" / "gatewaysim"
        if candidate.exists():
            return str(candidate)
    return None


def require_gatewaysim(case: unittest.TestCase) -> str:
    path = gatewaysim_path()
    if path is None:
        case.skipTest("gatewaysim not found: set GATEWAYSIM (ctest does)")
    return path


class GatewaySim:
    """gatewaysim over UDP on 127.0.0.1.

    It binds a free port of its own choosing (no port is guessed, so two test
    runs never collide) and, with --follow-sender, answers whoever speaks
    first: the engine's activation after its open. The process is stopped by
    stop() (quit on standard input, then SIGKILL after the deadline), and is
    also killed by the kernel if this test process dies (setpriv --pdeathsig).
    """

    _PORT_LINE = re.compile(r"gatewaysim: UDP 127\.0\.0\.1:(\d+) ->")

    def __init__(self, program: str, keypads: int = 0, *extra: str) -> None:
        command = [program, "--udp", "--follow-sender", "--quiet", "--keypads", str(keypads),
                   "--answer-window-ms", "300", *extra]
        setpriv = shutil.which("setpriv")
        if setpriv:
            command = [setpriv, "--pdeathsig", "KILL", "--", *command]
        self.lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, name="gatewaysim-out", daemon=True)
        self._reader.start()
        self.port = self._wait_port()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _wait_port(self) -> int:
        end = time.monotonic() + DEADLINE
        seen = []
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            seen.append(line)
            match = self._PORT_LINE.search(line)
            if match:
                return int(match.group(1))
        self.stop()
        raise RuntimeError("gatewaysim did not start: " + " | ".join(seen))

    def command(self, text: str) -> None:
        """A command on gatewaysim's standard input (for instance 'silent')."""
        assert self.process.stdin is not None
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(timeout=DEADLINE)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self._reader.join(DEADLINE)  # the output ends with the process; closed only once read to the end
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass


class Events:
    """Callback arguments collected from the engine threads, waited for by the test."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self.items: list[tuple[str, tuple]] = []

    def recorder(self, name: str) -> Callable[..., None]:
        def record(*args: Any) -> None:
            with self._cond:
                self.items.append((name, args))
                self._cond.notify_all()

        return record

    def of(self, name: str) -> list[tuple]:
        with self._cond:
            return [args for n, args in self.items if n == name]

    def wait(self, predicate: Callable[[], Any], what: str, timeout: float = DEADLINE) -> Any:
        """Waits until predicate() is truthy (checked whenever an event arrives)."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; events: {self.items[-10:]}")
                self._cond.wait(left)


def project_thread_count() -> int:
    """Threads of this process named by the engine or its transports."""
    names = ("delvo-", "udp-listen", "serial-rx", "bromhub-reap")
    count = 0
    for task in Path("/proc/self/task").iterdir():
        try:
            comm = (task / "comm").read_text().strip()
        except OSError:
            continue
        count += comm.startswith(names)
    return count


def wait_until(predicate: Callable[[], Any], what: str, timeout: float = DEADLINE) -> Any:
    """Polls predicate() until it holds (for states no callback announces)."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)
