# SPDX-License-Identifier: MIT
"""Reference client for tolvex-capture and tolvex-callwatch (Python 3, standard library only).

A parent app starts the programs as child processes and speaks JSON lines with
them; this module does that for a Python parent:

    from tolvex_client import Capture, CallWatch, TolvexError

    with Capture(on_level=lambda mic, system: print(mic, system)) as capture:
        capture.start("/tmp/meetings", "weekly-2024-05-06")
        ...
        result = capture.stop()          # the "stopped" event's fields
        print(result["wav"], result["micDuty"])

    with CallWatch(on_change=print) as watch:
        watch.wait_for(lambda apps: "org.example.Caller" in apps, timeout=10)

Each command waits for its answer and returns its fields; an "error" event
that answers it is raised as TolvexError (with .source and .message). Errors
that answer no command (a capture failing mid-recording: source "mic" or
"system") go to on_error and are kept in .errors. Callbacks run on the
client's reader thread: keep them short and do not call the client's
commands from them. Events are described in README.md and
protocol.schema.json beside it (share/doc/tolvex/ when installed).
"""

import json
import os
import queue
import subprocess
import threading
import time

__all__ = ["Capture", "CallWatch", "TolvexError", "TolvexExited", "find_program"]


class TolvexError(Exception):
    """An "error" event: source ("protocol", "mic", "system", "merge"; None
    for tolvex-callwatch) and the program's message."""

    def __init__(self, source, message):
        super().__init__(f"{source}: {message}" if source else message)
        self.source = source
        self.message = message


class TolvexExited(Exception):
    """The program ended (or closed its output) while an answer was awaited."""

    def __init__(self, program, status):
        super().__init__(f"{os.path.basename(program)} ended (exit status {status})")
        self.program = program
        self.status = status


def _candidates(name):
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, name)
    # Installed: <prefix>/share/tolvex/python/ beside <prefix>/libexec/tolvex/.
    yield os.path.normpath(os.path.join(here, "..", "..", "..", "libexec", "tolvex", name))
    for prefix in ("/usr/local", "/usr"):
        yield os.path.join(prefix, "libexec", "tolvex", name)
    # A source tree: clients/python/ below the top folder and its build folders.
    top = os.path.normpath(os.path.join(here, "..", ".."))
    for build in ("build-release", "build"):
        yield os.path.join(top, build, name)


def find_program(name, path=None):
    """The program to start: path when given, else the first executable name
    beside this module, in libexec/tolvex/ (of this module's prefix,
    /usr/local, /usr), or in the source tree's build-release/ or build/."""
    if path is not None:
        path = os.fspath(path)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise FileNotFoundError(f"{path} is not an executable file")
        return path
    tried = []
    for candidate in _candidates(name):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
        tried.append(candidate)
    raise FileNotFoundError(f"{name} not found; looked in: " + ", ".join(tried))


class _Child:
    """A program on pipes: lines to stdin, each stdout line parsed as JSON and
    handed to on_event on a reader thread, stderr lines to on_log (or passed
    through to our stderr when on_log is None)."""

    def __init__(self, program, args, env, cwd, on_event, on_log, on_end, on_line=None, on_send=None):
        self.program = program
        self._on_event = on_event
        self._on_line = on_line
        self._on_send = on_send
        self._on_log = on_log
        self._on_end = on_end
        self._write_lock = threading.Lock()
        self.process = subprocess.Popen(
            [program, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if on_log else None,
            env=env,
            cwd=cwd,
        )
        self._threads = [threading.Thread(target=self._read_events, daemon=True)]
        if on_log:
            self._threads.append(threading.Thread(target=self._read_log, daemon=True))
        for thread in self._threads:
            thread.start()

    def _read_events(self):
        try:
            for raw in self.process.stdout:
                line = raw.decode("utf-8", errors="replace").rstrip("\n")
                if self._on_line:
                    self._on_line(line)
                try:
                    event = json.loads(line)
                except ValueError:
                    event = None
                if not isinstance(event, dict) or not isinstance(event.get("event"), str):
                    event = {"event": "error", "source": "client", "message": f"unreadable event line: {line!r}"}
                self._on_event(event)
        finally:
            self._on_end()

    def _read_log(self):
        for raw in self.process.stderr:
            self._on_log(raw.decode("utf-8", errors="replace").rstrip("\n"))

    def send(self, command):
        text = json.dumps(command, ensure_ascii=False, separators=(",", ":"))
        with self._write_lock:
            if self._on_send:
                self._on_send(text)
            try:
                self.process.stdin.write((text + "\n").encode("utf-8"))
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass  # the program has gone; the awaiting call reports that

    def close(self, timeout):
        """Closes stdin, waits for the exit (kills after timeout); the status."""
        with self._write_lock:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        for thread in self._threads:
            thread.join(timeout)
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()
        return status


class Capture:
    """tolvex-capture in command mode.

    program: path of tolvex-capture (default: find_program). on_level(mic,
    system) gets every "level" event (numbers 0..1, None where the program
    could not compute one). on_error(TolvexError) gets errors that answer no
    command. on_event(dict) sees every event as it arrives, on_line(str) every
    event line as written, on_send(str) every command line we send. on_log(str) gets the program's log lines (default:
    they go to our stderr). env, cwd: for the child process. Waits for
    "ready" (ready_timeout seconds)."""

    def __init__(self, program=None, *, on_level=None, on_error=None, on_event=None, on_line=None, on_send=None,
                 on_log=None, env=None, cwd=None, ready_timeout=30.0):
        self.program = find_program("tolvex-capture", program)
        self.errors = []
        self._on_level = on_level
        self._on_error = on_error
        self._on_event = on_event
        self._answers = queue.Queue()
        self._command_lock = threading.Lock()
        self._child = _Child(self.program, [], env, cwd, self._event, on_log, lambda: self._answers.put(None),
                             on_line, on_send)
        try:
            self._await("ready", (), ready_timeout)
        except BaseException:
            self._child.close(5)
            raise

    def _event(self, event):
        if self._on_event:
            self._on_event(event)
        if event["event"] == "level":
            if self._on_level:
                self._on_level(event.get("mic"), event.get("system"))
        else:
            self._answers.put(event)

    def _unanswered(self, error):
        self.errors.append(error)
        if self._on_error:
            self._on_error(error)

    def _await(self, kind, error_sources, timeout):
        """The next event of kind (its fields without "event"); raises the
        first error from error_sources that comes before it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                event = self._answers.get(timeout=max(left, 0))
            except queue.Empty:
                raise TimeoutError(f"no {kind!r} event from tolvex-capture within {timeout} s") from None
            if event is None:
                self._answers.put(None)  # stays ended for later calls
                raise TolvexExited(self.program, self._child.process.wait())
            if event["event"] == kind:
                return {key: value for key, value in event.items() if key != "event"}
            if event["event"] == "error":
                error = TolvexError(event.get("source"), event.get("message", ""))
                if error.source in error_sources:
                    raise error
                self._unanswered(error)

    def _command(self, command, kind, error_sources, timeout):
        with self._command_lock:
            self._child.send(command)
            return self._await(kind, ("protocol", "client") + error_sources, timeout)

    @staticmethod
    def _layout(cmd, directory, meeting_id, echo_cancel):
        command = {"cmd": cmd, "dir": os.fspath(directory), "meetingId": meeting_id}
        if echo_cancel is not None:
            command["echoCancel"] = bool(echo_cancel)
        return command

    def start(self, directory, meeting_id, echo_cancel=None, timeout=30.0):
        """Starts recording directory/meeting_id-mic.caf and -system.caf
        (replacing a current recording, which is not stopped). echo_cancel:
        True or False sends "echoCancel"; None leaves it out. Returns when
        "started" arrives; raises TolvexError ("mic", "system", "protocol")."""
        self._command(self._layout("start", directory, meeting_id, echo_cancel), "started", ("mic", "system"),
                      timeout)

    def stop(self, timeout=600.0):
        """Stops and merges the recording: the "stopped" fields (wav,
        micDuty, systemDuty, micGain, systemGain, deviceChanged). Raises
        TolvexError ("protocol" when nothing records, "merge")."""
        return self._command({"cmd": "stop"}, "stopped", ("merge",), timeout)

    def salvage(self, directory, meeting_id, echo_cancel=None, timeout=600.0):
        """Merges what an interrupted recording left: the "salvaged" fields
        (wav, micMissing, systemMissing). Raises TolvexError ("merge", "protocol")."""
        return self._command(self._layout("salvage", directory, meeting_id, echo_cancel), "salvaged", ("merge",),
                             timeout)

    @property
    def pid(self):
        return self._child.process.pid

    def close(self, timeout=30.0):
        """Sends "quit" (a recording in progress is left unmerged, for a later
        salvage), waits for the exit and returns the exit status."""
        self._child.send({"cmd": "quit"})
        return self._child.close(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class CallWatch:
    """tolvex-callwatch: which apps are capturing the microphone.

    on_change(apps) gets every new list (sorted identifiers). An "error" event
    (the sound server cannot be watched; the program then exits) goes to
    on_error(TolvexError) and .error. on_event, on_line, on_log, env, cwd as
    for Capture."""

    def __init__(self, program=None, *, on_change=None, on_error=None, on_event=None, on_line=None, on_log=None,
                 env=None, cwd=None):
        self.program = find_program("tolvex-callwatch", program)
        self.error = None
        self._apps = None
        self._ended = False
        self._changed = threading.Condition()
        self._on_change = on_change
        self._on_error = on_error
        self._on_event = on_event
        self._child = _Child(self.program, [], env, cwd, self._event, on_log, self._end, on_line)

    def _event(self, event):
        if self._on_event:
            self._on_event(event)
        if event["event"] == "mic" and isinstance(event.get("apps"), list):
            with self._changed:
                self._apps = list(event["apps"])
                self._changed.notify_all()
            if self._on_change:
                self._on_change(list(event["apps"]))
        elif event["event"] == "error":
            error = TolvexError(event.get("source"), event.get("message", ""))
            with self._changed:
                self.error = error
                self._changed.notify_all()
            if self._on_error:
                self._on_error(error)

    def _end(self):
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    @property
    def apps(self):
        """The current list, or None before the first event."""
        with self._changed:
            return None if self._apps is None else list(self._apps)

    def wait_for(self, predicate=lambda apps: True, timeout=30.0):
        """Waits until predicate(list) holds for the current list; returns it.
        Raises the watcher's TolvexError, TolvexExited or TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                if self._apps is not None and predicate(list(self._apps)):
                    return list(self._apps)
                if self.error is not None:
                    raise self.error
                if self._ended:
                    raise TolvexExited(self.program, self._child.process.wait())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"tolvex-callwatch: the list did not reach the expected state in {timeout} s "
                                       f"(last: {self._apps})")
                self._changed.wait(left)

    @property
    def pid(self):
        return self._child.process.pid

    def close(self, timeout=30.0):
        """Closes its input, which ends it; returns the exit status."""
        return self._child.close(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
