"""A child interpreter that gets a real SIGINT part-way through a long call, as a
terminal's Ctrl-C would. The parent notes when the signal went and the child's processor
time then; a child that reports its processor time when the call returned ("cpu", from
time.process_time()) lets a test bound the work done after the signal, which a busy
machine does not stretch as it stretches wall time."""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

from child_env import child_env

# The sanitizer build does the same work several times slower.
WORK_SCALE = 6.0 if os.environ.get("QUELLON_SANITIZE") else 1.0


def processor_time(pid):
    """User plus system time of process `pid` so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Interrupted:
    """What a signalled child did: `report` (its last line of standard output, JSON),
    `out` and `err` (its whole output), `lines` ((time, text) of every line of either
    stream, on the monotonic clock), `sent` (when the signal went) and `cpu_at_signal`."""

    def __init__(self, child, out, err, lines, sent, cpu_at_signal):
        self.returncode = child.returncode
        self.out, self.err, self.lines = out, err, lines
        self.sent, self.cpu_at_signal = sent, cpu_at_signal
        last = out.splitlines()[-1] if out.strip() else "{}"
        self.report = json.loads(last) if last.startswith("{") else {}

    @property
    def after_signal_s(self):
        """Wall time from the signal to the call's return ("returned" of the report)."""
        return self.report["returned"] - self.sent

    @property
    def work_after_signal_s(self):
        """Processor time of the child (all its threads) from the signal to the call's return."""
        return self.report["cpu"] - self.cpu_at_signal

    def lines_after_signal(self, text):
        return [line for t, line in self.lines if t > self.sent and text in line]


def interrupt(argv, ready="ready", delay=0.0, stream="out", timeout=300, **env):
    """Runs `python argv...` with `env` added to its environment, waits for a line of
    its standard output ("out") or error ("err") holding `ready`, sends SIGINT `delay`
    seconds later and waits for the child to end."""
    child = subprocess.Popen([sys.executable, *argv], env=child_env(**env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    lines, seen = [], queue.Queue()
    streams = {"out": [], "err": []}

    def read(name, pipe):
        for line in pipe:
            now = time.monotonic()
            streams[name].append(line)
            lines.append((now, line))
            seen.put((name, line))
        seen.put((name, None))

    readers = [threading.Thread(target=read, args=("out", child.stdout), daemon=True),
               threading.Thread(target=read, args=("err", child.stderr), daemon=True)]
    for r in readers:
        r.start()
    try:
        ended, deadline = 0, time.monotonic() + timeout
        while True:
            name, line = seen.get(timeout=max(deadline - time.monotonic(), 0.001))
            if line is None:
                ended += 1
                assert ended < 2, "".join(streams["err"])[-3000:]
            elif name == stream and ready in line:
                break
        time.sleep(delay)
        sent = time.monotonic()
        cpu_at_signal = processor_time(child.pid)
        child.send_signal(signal.SIGINT)
        child.wait(timeout=timeout)
        for r in readers:
            r.join(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return Interrupted(child, "".join(streams["out"]), "".join(streams["err"]), lines, sent, cpu_at_signal)
