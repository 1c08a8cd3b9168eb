"""The binding against the real library and the simulated gateway over
loopback UDP."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import bromhub
from bromhub import (BromArgumentError, BromRefusedError, DevId, MSelect, OpenError, Qiangda,
                     Server, ServerDestroyedError, Vote)

from .support import DEADLINE, Events, GatewaySim, project_thread_count, require_gatewaysim, wait_until

KEYPADS = 5
FIRST_KEYPAD = DevId(0x58, 20, 1, 1, 1)  # gatewaysim's default --keypad-first 88-200101-1
ALL_KEYPADS = {DevId(0x58, 20, 1, 1, n) for n in range(1, KEYPADS + 1)}
CALLBACKS = ("on_error", "on_register", "on_heartbeat", "on_session_reply", "on_result", "on_ack", "on_hardware",
             "on_set_dev_hardware")


class LiveCase(unittest.TestCase):
    """A registered server on a gateway with KEYPADS simulated keypads."""

    keypads = KEYPADS

    def setUp(self) -> None:
        program = require_gatewaysim(self)
        self.sim = GatewaySim(program, self.keypads)
        self.addCleanup(self.sim.stop)
        self.events = Events()
        self.server = Server()
        self.addCleanup(self.server.destroy)
        for name in CALLBACKS:
            setattr(self.server, name, self.events.recorder(name))
        self.server.open_udp("127.0.0.1", 0, "127.0.0.1", self.sim.port)
        self.events.wait(lambda: self.events.of("on_register"), "the registration")

    def results(self, session_id: int, kind: type) -> list:
        return [r for s, r in self.events.of("on_result") if s == session_id & 0xFF and isinstance(r, kind)]

    def wait_reply(self, seq: int) -> int:
        """The status of the gateway's answer to the session command `seq`."""
        replies = self.events.wait(lambda: [s for q, s in self.events.of("on_session_reply") if q == seq],
                                   f"the answer to SeqNo {seq}")
        return replies[0]

    def wait_keypads(self, session_id: int, kind: type) -> dict:
        """The last record of `kind` of every keypad, once all have answered."""

        def every() -> dict:
            latest = {r.dev_id: r for r in self.results(session_id, kind)}
            return latest if len(latest) == self.keypads and ALL_KEYPADS <= set(latest) else {}

        return self.events.wait(every, f"{kind.__name__} records of {self.keypads} keypads")


class SessionTest(LiveCase):
    def test_registration_is_reported_and_kept(self):
        feature, version, name, gateway = self.events.of("on_register")[0]
        self.assertEqual((feature, version, name), ("GATEWAYSIM", "1.0.0.0", "gatewaysim"))
        self.assertIn("58-", gateway)
        self.assertEqual(self.server.registration(), bromhub.Registration("GATEWAYSIM", "1.0.0.0", "gatewaysim"))

    def test_heartbeats_are_reported(self):
        # The gateway beats at the interval the engine's replies give (5 s).
        beats = self.events.wait(lambda: self.events.of("on_heartbeat"), "a heartbeat")
        self.assertEqual(beats[0], ())  # called without arguments

    def test_vote_records_decode(self):
        seq = self.server.vote(session_id=0x1207, highest_grade=4)
        self.assertGreater(seq, 0)
        self.assertEqual(self.wait_reply(seq), 0)
        votes = self.wait_keypads(0x1207, Vote)
        for vote in votes.values():
            self.assertIn(vote.key, range(1, 5))
            self.assertEqual(vote.tlv_type, 0x20)
        self.assertIn(FIRST_KEYPAD, votes)

    def test_race(self):
        seq = self.server.race(session_id=3)
        self.assertEqual(self.wait_reply(seq), 0)
        races = self.wait_keypads(3, Qiangda)
        self.assertTrue(all(isinstance(r.time, int) for r in races.values()))

    def test_multiple_selection(self):
        seq = self.server.multiple_selection(session_id=4, option_count=4, choose_count=2)
        self.assertEqual(self.wait_reply(seq), 0)
        for record in self.wait_keypads(4, MSelect).values():
            self.assertTrue(set(record.options) <= {1, 2, 3, 4}, record)
            self.assertEqual(sum(1 << (n - 1) for n in record.options), record.mask)

    def test_sessions_without_records_are_answered(self):
        calls = [
            lambda: self.server.idle(1),
            lambda: self.server.scoring(2, 1, "10.5", "-1.5", negative_allowed=True),
            lambda: self.server.exam_election(5, question_count=3, choose_total=2),
            lambda: self.server.exam_choice(6, option_count=4, choose_count=1, question_count=3),
            lambda: self.server.exam_scoring(7, 0, 100, 0, False, question_count=2),
            lambda: self.server.homework_handout(8, 4, 1, 5),
            lambda: self.server.homework_collection(9, flags=bromhub.SessionFlags(submit=True)),
        ]
        for call in calls:
            seq = call()
            self.assertEqual(self.wait_reply(seq), 0)

    def test_refusals_raise_and_send_nothing(self):
        refused = [
            ("SndSetSessionVote", lambda: self.server.vote(1, true_false_mode=0, highest_grade=1)),
            ("SndSetSessionVote", lambda: self.server.vote(1, true_false_mode=2, highest_grade=4)),
            ("SndSetSessionMSelect", lambda: self.server.multiple_selection(1, 17, 2)),
            ("SndSetSessionMSelect", lambda: self.server.multiple_selection(1, 4, 1)),
            ("SndSetSessionKSxuanze", lambda: self.server.exam_choice(1, 0, 1, 3)),
            ("SndSetSessionKSxuanju", lambda: self.server.exam_election(1, 0, 1)),
            ("SndSetSessionAutoCommTest", lambda: self.server.auto_comm_test(1, 3, 10, 0, 1)),
            ("SndSetSessionAutoCommTest", lambda: self.server.auto_comm_test(1, 2, 10, 0, 0)),
            ("SndLedColor", lambda: self.server.led(5)),
        ]
        for function, call in refused:
            with self.subTest(function=function), self.assertRaises(BromRefusedError) as caught:
                call()
            self.assertEqual(caught.exception.function, function)
        # Still usable: the next session goes out and is answered.
        self.assertEqual(self.wait_reply(self.server.vote(2, true_false_mode=1, highest_grade=7)), 0)

    def test_arguments_outside_their_c_width_are_refused_before_sending(self):
        # ctypes would cut 258 to 2 and send a vote of grade 2.
        bad = [
            lambda: self.server.vote(1, highest_grade=258),
            lambda: self.server.vote(70000),
            lambda: self.server.vote(-1),
            lambda: self.server.exam_choice(1, 4, 1, question_count=65536),
            lambda: self.server.show_timer(1, 0, 70000),
            lambda: self.server.scoring(1, 1, "1e3", "0"),
            lambda: self.server.scoring(1, 1, float("nan"), "0"),
            lambda: self.server.set_keypad_hardware(FIRST_KEYPAD, "FEATURE-CODE-13", 0, "name"),
            lambda: self.server.vote(1, flags=(1, 0, 0)),
            lambda: self.server.open_udp("127.0.0.1", 70000, "127.0.0.1", 1),
        ]
        for i, call in enumerate(bad):
            with self.subTest(case=i), self.assertRaises(BromArgumentError):
                call()
        self.assertEqual(self.events.of("on_session_reply"), [])

    def test_gateway_hardware_is_asked_for_then_known(self):
        known = self.server.gateway_hardware()
        if known is None:
            self.events.wait(lambda: [a for a in self.events.of("on_hardware") if a[0] == 0], "the hardware answer")
            known = wait_until(self.server.gateway_hardware, "the hardware record")
        gateway, hardware = known
        self.assertEqual(str(gateway), "88-201128-1")
        self.assertEqual(hardware.device_name, "gatewaysim")
        self.assertEqual(hardware.feature_code, "GATEWAYSIM")

    def test_power_off_one_keypad_is_acknowledged(self):
        seq = self.server.power_off(FIRST_KEYPAD)
        acks = self.events.wait(lambda: [a for a in self.events.of("on_ack") if a[1] == seq], "the acknowledgement")
        device, _, _, status = acks[0]
        self.assertIsInstance(device, DevId)
        self.assertEqual(status, 0)

    def test_keypad_hardware_setting_is_answered(self):
        seq = self.server.set_keypad_hardware(FIRST_KEYPAD, "ROOM7", 30, "desk-1")
        self.assertGreater(seq, 0)
        status, extend, feature, power_off, name, version = self.events.wait(
            lambda: self.events.of("on_set_dev_hardware"), "the keypad's answer")[0]
        self.assertEqual((status, feature, power_off, name), (0, "ROOM7", 30, "desk-1"))
        self.assertEqual(len(extend), 35)
        self.assertRegex(version, r"^\d+\.\d+\.\d+\.\d+$")

    def test_gateway_hardware_setting_and_restart_are_answered(self):
        hardware = bromhub.GatewayHardware("room-7", "GATEWAYSIM", channel=5, power_off_time=0, key_beep=True)
        self.server.set_gateway_hardware(DevId(0x58, 20, 11, 28, 1), hardware)
        self.events.wait(lambda: (1, 0) in self.events.of("on_hardware"), "the answer to the setting")
        self.server.restart_gateway(1)  # registers again
        self.events.wait(lambda: len(self.events.of("on_register")) >= 2, "the new registration")
        self.assertEqual(self.events.of("on_register")[-1][2], "room-7")

    def test_device_commands_are_sent(self):
        for call in (lambda: self.server.led(1, FIRST_KEYPAD), lambda: self.server.show_score(12.5, 1),
                     lambda: self.server.show_timer(1, 0, 90, FIRST_KEYPAD),
                     lambda: self.server.get_result(FIRST_KEYPAD, 0)):
            self.assertGreater(call(), 0)


class ClassroomTest(LiveCase):
    """A whole class at once: every answer crosses into Python, none is lost."""

    keypads = 400

    def test_every_keypad_of_a_class_is_counted(self):
        self.assertEqual(self.wait_reply(self.server.vote(session_id=21, highest_grade=8)), 0)

        def all_answered() -> bool:
            return len({r.dev_id for r in self.results(21, Vote)}) == self.keypads

        self.events.wait(all_answered, "a vote from every keypad")
        self.assertEqual(len(self.results(21, Vote)), self.keypads)  # each acknowledged, none repeated


class CallbackTest(LiveCase):
    def test_an_exception_in_a_callback_is_reported_and_later_callbacks_run(self):
        reported: list = []
        hook = sys.unraisablehook
        sys.unraisablehook = reported.append
        self.addCleanup(setattr, sys, "unraisablehook", hook)
        seen = self.events.recorder("on_result")
        failed = threading.Event()

        def on_result(session_id, record):
            if not failed.is_set():
                failed.set()
                raise RuntimeError("host bug")
            seen(session_id, record)

        self.server.on_result = on_result
        seq = self.server.vote(session_id=11, highest_grade=4)
        self.wait_reply(seq)
        self.events.wait(lambda: len(self.results(11, Vote)) >= KEYPADS - 1, "the records after the failing one")
        ours = [r for r in reported if isinstance(r.exc_value, RuntimeError)]
        self.assertEqual(len(ours), 1)
        self.assertTrue(any("on_result callback" in note for note in ours[0].exc_value.__notes__))
        # The engine goes on: the next session is answered.
        self.assertEqual(self.wait_reply(self.server.race(12)), 0)

    def test_removed_callback_is_not_called_and_others_still_are(self):
        self.server.on_result = None
        self.assertIsNone(self.server.on_result)
        seq = self.server.vote(session_id=13)
        self.wait_reply(seq)
        self.server.on_result = self.events.recorder("on_result")
        self.assertEqual(self.wait_reply(self.server.race(14)), 0)
        self.wait_keypads(14, Qiangda)
        self.assertEqual(self.results(13, Vote), [])

    def test_close_from_a_callback_and_open_again(self):
        closed = threading.Event()

        def on_session_reply(seq, status):
            self.server.close()
            closed.set()

        self.server.on_session_reply = on_session_reply
        self.server.idle(1)
        self.assertTrue(closed.wait(DEADLINE))
        with self.assertRaises(BromRefusedError):
            self.server.idle(2)  # closed now
        self.server.on_session_reply = self.events.recorder("on_session_reply")
        self.server.open_udp("127.0.0.1", 0, "127.0.0.1", self.sim.port)
        self.assertEqual(self.wait_reply(self.server.idle(3)), 0)

    def test_destroy_from_a_callback_ends_the_server(self):
        before_results = len(self.events.of("on_result"))
        destroyed = threading.Event()

        def on_result(session_id, record):
            self.server.destroy()
            destroyed.set()

        self.server.on_result = on_result
        self.server.vote(session_id=15)
        self.assertTrue(destroyed.wait(DEADLINE))
        self.assertTrue(self.server.destroyed)
        with self.assertRaises(ServerDestroyedError):
            self.server.vote(16)
        wait_until(lambda: project_thread_count() == 0, "the engine's threads to end")
        self.assertEqual(len(self.events.of("on_result")), before_results)

    def test_callbacks_take_only_callables(self):
        with self.assertRaises(TypeError):
            self.server.on_result = 5  # type: ignore[assignment]
        with self.assertRaises(TypeError):
            Server(on_nothing=print)


class LifecycleTest(unittest.TestCase):
    def test_a_server_that_is_not_open_refuses_sessions(self):
        with Server() as server:
            with self.assertRaises(BromRefusedError):
                server.vote(1)
            with self.assertRaises(BromRefusedError):
                server.power_off()

    def test_auto_reconnect_is_set_before_and_after_the_open(self):
        program = require_gatewaysim(self)
        sim = GatewaySim(program, 1)
        self.addCleanup(sim.stop)
        baseline = project_thread_count()
        with Server() as server:
            server.set_auto_reconnect(True)
            server.set_auto_reconnect(False)
            with self.assertRaises(BromArgumentError):
                server.set_auto_reconnect(1)
            server.open_udp("127.0.0.1", 0, "127.0.0.1", sim.port)
            open_threads = project_thread_count()
            server.set_auto_reconnect(True)  # the supervisor starts at once
            self.assertEqual(project_thread_count(), open_threads + 1)
            server.close()
            wait_until(lambda: project_thread_count() == baseline, "every engine thread ended")
        with self.assertRaises(ServerDestroyedError):
            server.set_auto_reconnect(True)

    def test_open_failures_raise(self):
        with Server() as server:
            with self.assertRaises(OpenError):
                server.open_udp("256.1.1.1", 0, "127.0.0.1", 9)
            with self.assertRaises(OpenError):
                server.open_serial(99999, 115200)
            self.assertFalse(server.is_open)

    def test_result_store_takes_only_postgresql_uris(self):
        with Server() as server:
            for uri in ("mysql://tally@127.0.0.1/school", "postgresql://[bad"):
                with self.subTest(uri=uri), self.assertRaises(BromRefusedError):
                    server.set_result_store(uri)
            server.set_result_store(None)  # filing off: nothing to stop, no error
            server.set_result_store("")

    def test_a_destroyed_server_raises(self):
        server = Server(user_data=7)
        handle = server.handle
        server.destroy()
        server.destroy()  # a second destroy does nothing
        self.assertTrue(server.destroyed)
        for call in (lambda: server.vote(1), lambda: server.open_udp(None, 0, "127.0.0.1", 9), server.close,
                     lambda: server.user_data, lambda: setattr(server, "on_result", print)):
            with self.assertRaises(ServerDestroyedError):
                call()
        # The library itself no longer knows the handle.
        self.assertEqual(bromhub.load_library().GetBromServerUserData(handle), 0)
        self.assertEqual(bromhub.load_library().SndSetSessionVote(handle, 1, 1, 2, None), 0)

    def test_context_manager_closes_and_destroys(self):
        program = require_gatewaysim(self)
        sim = GatewaySim(program)
        self.addCleanup(sim.stop)
        before = project_thread_count()
        events = Events()
        with Server(user_data=99, on_register=events.recorder("on_register")) as server:
            self.assertEqual(server.user_data, 99)
            server.open_udp("127.0.0.1", 0, "127.0.0.1", sim.port)
            self.assertTrue(server.is_open)
            events.wait(lambda: events.of("on_register"), "the registration")
            self.assertGreater(project_thread_count(), before)
            handle = server.handle
        self.assertTrue(server.destroyed)
        self.assertFalse(server.is_open)
        self.assertEqual(bromhub.load_library().GetBromServerUserData(handle), 0)
        wait_until(lambda: project_thread_count() == before, "the engine's threads to end")

    def test_context_manager_cleans_up_when_the_block_raises(self):
        before = project_thread_count()
        with self.assertRaises(KeyError):
            with Server() as server:
                server.open_udp("127.0.0.1", 0, "127.0.0.1", 9)
                raise KeyError("host error")
        self.assertTrue(server.destroyed)
        wait_until(lambda: project_thread_count() == before, "the engine's threads to end")

    def test_a_server_whose_last_reference_goes_in_its_callback_is_destroyed_later(self):
        # Destroying it right there would make its work thread wait for itself.
        sim = GatewaySim(require_gatewaysim(self))
        self.addCleanup(sim.stop)
        before = project_thread_count()
        holder: list = []
        dropped = threading.Event()

        def on_register(*_):
            holder.clear()  # the dispatcher's reference is now the last one
            dropped.set()

        server = Server(user_data=3, on_register=on_register)
        handle = server.handle
        holder.append(server)
        server.open_udp("127.0.0.1", 0, "127.0.0.1", sim.port)
        del server
        self.assertTrue(dropped.wait(DEADLINE))
        wait_until(lambda: handle not in [s._handle for s in bromhub.live_servers()], "the server to be collected")
        Server().destroy()  # the next server destroys what was left over
        self.assertEqual(bromhub.load_library().GetBromServerUserData(handle), 0)
        wait_until(lambda: project_thread_count() == before, "the engine's threads to end")

    def test_log_goes_to_the_absolute_path_given(self):
        saved = bromhub.get_log_mask()
        self.addCleanup(bromhub.set_log_mask, saved)
        with tempfile.TemporaryDirectory(prefix="bromhub-log-") as folder:
            path = Path(folder, "host.log")
            bromhub.init_log(path)
            try:
                bromhub.set_log_mask(bromhub.LogMask.GENERAL | bromhub.LogMask.ERROR_INFO)
                self.assertEqual(bromhub.get_log_mask(), bromhub.LogMask.GENERAL | bromhub.LogMask.ERROR_INFO)
                bromhub.log_write(bromhub.LogMask.GENERAL, "信息", "from the Python tests")
                bromhub.log_write(bromhub.LogMask.HEART, "信息", "masked out")
            finally:
                bromhub.uninit_log()
            text = path.read_text(encoding="utf-8")
        self.assertIn("from the Python tests", text)
        self.assertNotIn("masked out", text)
        with self.assertRaises(FileNotFoundError):
            bromhub.init_log("/nonexistent-folder-of-bromhub-tests/host.log")
        with self.assertRaises(BromArgumentError):
            bromhub.set_log_mask(1 << 40)

    def test_library_path(self):
        bromhub.load_library()
        self.assertTrue(bromhub.library_path().endswith("libbromhub.so"))

    def test_a_wrong_library_variable_is_an_error_not_a_fallback(self):
        probe = "import bromhub\ntry:\n    bromhub.load_library()\nexcept bromhub.LibraryError as e:\n    print(e)\n"
        for value in ("/nonexistent/libbromhub.so", "/nonexistent-folder/", "/usr/lib"):
            with self.subTest(value=value):
                env = dict(os.environ, BROMHUB_LIBRARY=value)
                done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                                      timeout=DEADLINE)
                self.assertIn("BROMHUB_LIBRARY names a library that does not load", done.stdout)
                self.assertIn(value.rstrip("/"), done.stdout)


if __name__ == "__main__":
    unittest.main()
