"""A servo-sim run in the background, for the board view's tests: its JSON events as they come."""
import json
import signal
import subprocess
import threading
import time


class ServoSimRun:
    def __init__(self, exe, *args):
        self.process = subprocess.Popen([exe, "--web", "0", "--json", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.records = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        web = self.wait_for(lambda r: r["event"] == "web", 30)
        self.url = web["url"]
        self.port = web["port"]

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.records.append(json.loads(line))

    def of_kind(self, kind):
        with self._lock:
            return [r for r in self.records if r["event"] == kind]

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                for r in self.records:
                    if predicate(r):
                        return r
            if self.process.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.05)
        raise AssertionError("no such event from servo-sim; stderr: " + self._stderr_so_far())

    def _stderr_so_far(self):
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stderr.read()

    def interrupt(self, timeout=60):
        """Ctrl-C; returns the exit status once the run has ended."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=60):
        status = self.process.wait(timeout)
        self._reader.join(timeout)
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
