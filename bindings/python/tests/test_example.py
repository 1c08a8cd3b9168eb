"""examples/live_vote.py run as a program against the simulated gateway."""

import os
import select
import subprocess
import sys
import time
import unittest
from pathlib import Path

from .support import DEADLINE, GatewaySim, require_gatewaysim

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "live_vote.py"


class LiveVoteTest(unittest.TestCase):
    def run_example(self, keypads: int, *arguments: str) -> subprocess.CompletedProcess:
        sim = GatewaySim(require_gatewaysim(self), keypads)
        self.addCleanup(sim.stop)
        command = [sys.executable, str(EXAMPLE), "--gateway", f"127.0.0.1:{sim.port}", "--local", "127.0.0.1:0",
                   *arguments]
        return subprocess.run(command, capture_output=True, text=True, timeout=6 * DEADLINE)

    def test_ends_after_the_answers(self):
        done = self.run_example(5, "--answers", "5", "--grades", "3", "--timeout", str(DEADLINE))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn("gateway gatewaysim registered (firmware 1.0.0.0)", lines)
        self.assertIn("ended: 5 keypads answered", lines)
        # Not a terminal: one plain line per answer, no escape sequences.
        self.assertEqual(sum(" answers " in line for line in lines), 5)
        self.assertNotIn("\x1b", done.stdout)
        counts = [int(line.split()[2]) for line in lines if line.startswith("  key ")]
        self.assertEqual((len(counts), sum(counts)), (3, 5))

    def test_on_a_terminal_the_tally_is_redrawn_in_place(self):
        sim = GatewaySim(require_gatewaysim(self), 3)
        self.addCleanup(sim.stop)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        command = [sys.executable, str(EXAMPLE), "--gateway", f"127.0.0.1:{sim.port}", "--answers", "3",
                   "--timeout", str(DEADLINE)]
        with subprocess.Popen(command, stdout=slave, stderr=subprocess.DEVNULL) as process:
            os.close(slave)
            output = b""
            end = time.monotonic() + 3 * DEADLINE
            while True:
                ready, _, _ = select.select([master], [], [], max(0.0, end - time.monotonic()))
                if not ready:
                    process.kill()
                    self.fail("the example did not end")
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal's other side is closed
                    break
                if not chunk:
                    break
                output += chunk
            self.assertEqual(process.wait(timeout=DEADLINE), 0)
        text = output.decode()
        self.assertIn("\x1b[", text)  # moved back over the block to redraw it
        self.assertIn("answers 3/3", text)
        self.assertIn("ended: 3 keypads answered", text)

    def test_time_out_before_the_answers_is_status_1(self):
        done = self.run_example(2, "--answers", "3", "--timeout", "2")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("ended: 2 keypads answered, 3 expected", done.stdout.splitlines())

    def test_usage_error_is_status_2(self):
        done = subprocess.run([sys.executable, str(EXAMPLE), "--gateway", "nowhere"], capture_output=True,
                              text=True, timeout=DEADLINE)
        self.assertEqual(done.returncode, 2)
        self.assertIn("HOST:PORT", done.stderr)


if __name__ == "__main__":
    unittest.main()
