"""cmake --install puts the package and the library into a prefix, and the
package finds the installed library with nothing set in the environment."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from .support import DEADLINE

PROBE = """
import sys
sys.path.insert(0, sys.argv[1])
import bromhub
with bromhub.Server(user_data=5) as server:
    assert server.user_data == 5
print(bromhub.__file__)
print(bromhub.library_path())
"""


class InstallTest(unittest.TestCase):
    def setUp(self) -> None:
        build = os.environ.get("TALLY_INSTALL_BUILD_DIR")
        if not build:
            self.skipTest("TALLY_INSTALL_BUILD_DIR not set (ctest sets it)")
        self.build: str = build
        self.cmake = os.environ.get("TALLY_CMAKE", "cmake")
        self.python_dir = os.environ["TALLY_PYTHON_INSTALL_DIR"]
        self.library_dir = os.environ["TALLY_LIBRARY_INSTALL_DIR"]

    def install(self, prefix: str, destdir: str = "") -> None:
        env = dict(os.environ, DESTDIR=destdir) if destdir else None
        for component in ("bromhub", "python"):
            done = subprocess.run([self.cmake, "--install", self.build, "--prefix", prefix, "--component", component],
                                  capture_output=True, text=True, timeout=6 * DEADLINE, env=env)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def probe(self, package_parent: Path) -> list[str]:
        # -I: no PYTHON* variables, no user site, not the current folder; and
        # an environment with nothing of ours in it.
        done = subprocess.run(["/usr/bin/python3", "-I", "-c", PROBE, str(package_parent)], capture_output=True,
                              text=True, timeout=DEADLINE, env={"PATH": "/usr/bin:/bin"}, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines()

    def test_installed_package_finds_installed_library(self):
        with tempfile.TemporaryDirectory(prefix="bromhub-install-") as prefix:
            self.install(prefix)
            package_parent = Path(prefix, self.python_dir)
            package, library = self.probe(package_parent)
            self.assertEqual(Path(package).parent, package_parent / "bromhub")
            self.assertEqual(Path(library), Path(prefix, self.library_dir, "libbromhub.so").resolve())

    def test_staged_install_moved_into_place_still_finds_its_library(self):
        # DESTDIR staging, as a package build does: the files land under the
        # stage and are used after being moved to the real prefix.
        with tempfile.TemporaryDirectory(prefix="bromhub-stage-") as top:
            prefix = "/opt/tally-python-test"
            self.install(prefix, destdir=str(Path(top, "stage")))
            moved = Path(top, "moved")
            Path(top, "stage", prefix.lstrip("/")).rename(moved)
            _, library = self.probe(moved / self.python_dir)
            self.assertEqual(Path(library), (moved / self.library_dir / "libbromhub.so").resolve())


if __name__ == "__main__":
    unittest.main()
