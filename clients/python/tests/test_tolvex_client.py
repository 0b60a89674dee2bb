# SPDX-License-Identifier: MIT
"""The Python client driving the real programs on a private sound server.

Run by ctest (label e2e), which sets TOLVEX_CAPTURE and TOLVEX_CALLWATCH to
the built programs and TOLVEX_SOURCE_DIR to the source tree. Every event line
the programs write is checked against docs/protocol.schema.json.
"""

import json
import math
import os
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import jsonschema  # noqa: E402  (python3-jsonschema)

from tolvex_client import Capture, CallWatch, TolvexError, TolvexExited  # noqa: E402

SOURCE_DIR = os.environ.get("TOLVEX_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..", "..")))
CAPTURE = os.environ.get("TOLVEX_CAPTURE", os.path.join(SOURCE_DIR, "build", "tolvex-capture"))
CALLWATCH = os.environ.get("TOLVEX_CALLWATCH", os.path.join(SOURCE_DIR, "build", "tolvex-callwatch"))
# The same server choice as the C++ tests' fixture: TOLVEX_TEST_SERVER is
# pulseaudio (or empty) or pipewire.
SERVER_KIND = os.environ.get("TOLVEX_TEST_SERVER") or "pulseaudio"
if SERVER_KIND not in ("pulseaudio", "pipewire"):
    raise RuntimeError(f"TOLVEX_TEST_SERVER={SERVER_KIND}: expected pulseaudio or pipewire")
SERVER_SCRIPT = os.path.join(SOURCE_DIR, "scripts",
                             "pipewire-private.sh" if SERVER_KIND == "pipewire" else "pulse-private.sh")

with open(os.path.join(SOURCE_DIR, "docs", "protocol.schema.json"), encoding="utf-8") as schema_file:
    SCHEMA = json.load(schema_file)
jsonschema.Draft202012Validator.check_schema(SCHEMA)


def validator(definition):
    """Checks instances against one of the schema's definitions."""
    return jsonschema.Draft202012Validator(
        {"$schema": SCHEMA["$schema"], "$defs": SCHEMA["$defs"], "$ref": f"#/$defs/{definition}"})


class PrivateServer:
    """A private sound server for this test run (the project's script)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tolvex-py.")
        subprocess.run(["bash", SERVER_SCRIPT, "start", self.dir, "--owner-pid", str(os.getpid())],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        exports = subprocess.run(["bash", SERVER_SCRIPT, "env", self.dir], check=True, capture_output=True,
                                 text=True, timeout=30).stdout
        self.env = dict(os.environ)
        for line in exports.splitlines():
            words = shlex.split(line)
            if len(words) == 2 and words[0] == "export":
                key, _, value = words[1].partition("=")
                self.env[key] = value

    def stop(self):
        subprocess.run(["bash", SERVER_SCRIPT, "stop", self.dir], timeout=60, stdout=subprocess.DEVNULL)

    def play_tone(self, sink, seconds, hz=440.0):
        """Plays a tone into a sink in the background; returns the player."""
        path = os.path.join(self.dir, f"tone-{hz:.0f}.wav")
        with wave.open(path, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(48000)
            out.writeframes(b"".join(struct.pack("<h", int(9000 * math.sin(2 * math.pi * hz * i / 48000)))
                                     for i in range(int(48000 * seconds))))
        return subprocess.Popen(["paplay", f"--device={sink}", path], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class ClientTest(unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = PrivateServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="tolvex-py-test.")
        self.events = []
        self.invalid = []
        self.logs = []
        self.lock = threading.Condition()
        self.capture_schema = validator("captureEvent")
        self.callwatch_schema = validator("callwatchEvent")

    def tearDown(self):
        self.work.cleanup()
        self.assertEqual(self.invalid, [], "event lines that do not match docs/protocol.schema.json")

    def seen(self, schema):
        def on_event(event):
            with self.lock:
                self.events.append(event)
                errors = [error.message for error in schema.iter_errors(event)]
                if errors:
                    self.invalid.append((event, errors))
                self.lock.notify_all()
        return on_event

    def capture(self, **kwargs):
        return Capture(CAPTURE, env=self.server.env, on_event=self.seen(self.capture_schema),
                       on_log=self.logs.append, **kwargs)

    def callwatch(self, env=None, **kwargs):
        return CallWatch(CALLWATCH, env=env or self.server.env, on_event=self.seen(self.callwatch_schema),
                         on_log=self.logs.append, **kwargs)

    def wait_levels(self, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while sum(1 for e in self.events if e["event"] == "level") < count:
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, f"fewer than {count} level events in {timeout} s")
                self.lock.wait(left)

    def test_short_recording_through_the_client(self):
        # A folder and a meeting id that pasted into JSON by hand would break it.
        directory = os.path.join(self.work.name, 'it\'s "here" \\ grüße')
        os.mkdir(directory)
        meeting = 'say "hi" — 会議 {1}'
        levels = []
        player = self.server.play_tone("micsrc", 20)
        try:
            with self.capture(on_level=lambda mic, system: levels.append((mic, system))) as capture:
                capture.start(directory, meeting)
                self.wait_levels(12)
                result = capture.stop()
                self.assertEqual(capture.errors, [])
        finally:
            player.kill()
            player.wait()
        self.assertEqual(set(result), {"wav", "micDuty", "systemDuty", "micGain", "systemGain", "deviceChanged"})
        self.assertEqual(result["wav"], os.path.join(directory, meeting + ".wav"))
        self.assertIs(result["deviceChanged"], False)
        with wave.open(result["wav"]) as merged:
            self.assertEqual((merged.getframerate(), merged.getnchannels(), merged.getsampwidth()), (16000, 2, 2))
            self.assertGreater(merged.getnframes(), 16000 // 2)
        self.assertEqual(sorted(os.listdir(directory)), [meeting + ".wav"])  # channel files merged away
        self.assertGreaterEqual(len(levels), 12)
        self.assertTrue(all(isinstance(mic, (int, float)) and isinstance(system, (int, float))
                            for mic, system in levels), levels)
        self.assertGreater(max(mic for mic, _ in levels), 0.01, "the tone never showed in the mic level")
        self.assertEqual([e["event"] for e in self.events if e["event"] != "level"], ["ready", "started", "stopped"])

    def test_salvage_after_a_killed_recording(self):
        capture = self.capture()
        try:
            capture.start(self.work.name, "crashed")
            self.wait_levels(6)
            os.kill(capture.pid, signal.SIGKILL)
            with self.assertRaises(TolvexExited) as ended:
                capture.stop(timeout=30)
            self.assertEqual(ended.exception.status, -signal.SIGKILL)
        finally:
            capture.close()
        with self.capture() as rescuer:
            result = rescuer.salvage(self.work.name, "crashed", echo_cancel=False)
            self.assertEqual(result, {"wav": os.path.join(self.work.name, "crashed.wav"),
                                      "micMissing": False, "systemMissing": False})
            with wave.open(result["wav"]) as merged:
                self.assertGreater(merged.getnframes(), 0)
            # Nothing left to salvage: the merge's error, raised.
            with self.assertRaises(TolvexError) as failed:
                rescuer.salvage(self.work.name, "never-recorded")
            self.assertEqual(failed.exception.source, "merge")
            self.assertEqual(failed.exception.message, "Nothing to salvage: both channel files are missing.")

    def test_protocol_errors_are_raised_and_the_program_reads_on(self):
        with self.capture() as capture:
            cases = [
                (capture.stop, (), "stop with no active session"),
                (capture.start, (self.work.name, "../outside"),
                 'meetingId must stay inside dir: no absolute path or ".." component'),
                (capture.salvage, (self.work.name + "\0x", "m"), "dir and meetingId must not contain NUL bytes"),
            ]
            for call, args, message in cases:
                with self.subTest(message=message):
                    with self.assertRaises(TolvexError) as failed:
                        call(*args)
                    self.assertEqual((failed.exception.source, failed.exception.message), ("protocol", message))
            capture.start(self.work.name, "after-errors")
            self.wait_levels(3)
            self.assertIn("wav", capture.stop())
            self.assertEqual(capture.errors, [])
            self.assertEqual(capture.close(), 0)

    def test_echo_cancel_is_sent_only_when_given(self):
        sent = []
        with self.capture(on_send=sent.append) as capture:
            for echo_cancel in (None, True, False):
                with self.assertRaises(TolvexError):  # NUL: refused before anything is recorded
                    capture.salvage("\0", "m", echo_cancel=echo_cancel)
        self.assertEqual([json.loads(line) for line in sent], [
            {"cmd": "salvage", "dir": "\0", "meetingId": "m"},
            {"cmd": "salvage", "dir": "\0", "meetingId": "m", "echoCancel": True},
            {"cmd": "salvage", "dir": "\0", "meetingId": "m", "echoCancel": False},
            {"cmd": "quit"},
        ])
        self.assertNotIn("\n", "".join(sent))

    def test_callwatch_sees_a_recorder_come_and_go(self):
        changes = []
        app = "org.example.ClientTest"
        with self.callwatch(on_change=changes.append) as watch:
            self.assertEqual(watch.wait_for(lambda apps: True), [])
            recorder = subprocess.Popen(
                ["parecord", "--device=mic", f"--property=application.id={app}", "--file-format=wav",
                 os.path.join(self.work.name, "recorder.wav")],
                env=self.server.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(watch.wait_for(lambda apps: app in apps), [app])
            finally:
                recorder.terminate()
                recorder.wait()
            self.assertEqual(watch.wait_for(lambda apps: app not in apps), [])
            self.assertEqual(watch.apps, [])
            self.assertEqual(watch.close(), 0)
        self.assertEqual(changes, [[], [app], []])

    def test_callwatch_without_a_server_raises_its_error(self):
        env = dict(self.server.env, PULSE_SERVER=f"unix:{self.server.dir}/no-such-socket")
        with self.callwatch(env=env) as watch:
            with self.assertRaises(TolvexError) as failed:
                watch.wait_for(timeout=60)
            self.assertIsNone(failed.exception.source)
            self.assertTrue(failed.exception.message)
            self.assertEqual(watch.close(), 1)


if __name__ == "__main__":
    unittest.main()
