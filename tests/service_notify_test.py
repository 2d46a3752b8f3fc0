#!/usr/bin/python3
"""What systemd hears from the command run by a unit of Type=notify: a unix
datagram socket of the test's own stands in for systemd's (NOTIFY_SOCKET), and
the command runs on a clip at a capped rate; with a watchdog and without; on a
clip that cannot be opened; and with its detector hung on a full pipe.

    service_notify_test.py VEDRANO_COMMAND CLIP
"""
import fcntl
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

FPS, FRAMES = 10, 25  # 2.5 s of run: several watchdog periods


def run(command, clip, folder, watchdog_usec):
    path = os.path.join(folder, "notify")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    server.bind(path)
    server.settimeout(0.1)
    env = dict(os.environ, NOTIFY_SOCKET=path)
    env.pop("WATCHDOG_PID", None)
    env.pop("WATCHDOG_USEC", None)
    if watchdog_usec:
        env["WATCHDOG_USEC"] = str(watchdog_usec)
    proc = subprocess.Popen(
        [command, "--grid", "4x3", "--fps", str(FPS), "--frames", str(FRAMES), "--json", clip],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    messages = []
    try:
        while True:
            try:
                messages.append(server.recv(4096).decode())
            except socket.timeout:
                if proc.poll() is not None:
                    break
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        server.close()
    return proc.returncode, err, messages


def check_hang(command, clip, folder, check):
    path = os.path.join(folder, "notify")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    server.bind(path)
    server.settimeout(0.05)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="400000")
    env.pop("WATCHDOG_PID", None)
    # 40 frames of JSON lines at full speed into a pipe of one page: it is
    # full after a few of them.
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([command, "--grid", "16x12", "--json", "--no-realtime",
                             "--frames", "40", clip],
                            env=env, stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    output = os.fdopen(read_end, "rb")
    try:
        def beats_within(seconds):
            beats, until = 0, time.monotonic() + seconds
            while time.monotonic() < until:
                try:
                    beats += fields(server.recv(4096).decode()).get("WATCHDOG") == "1"
                except socket.timeout:
                    pass
            return beats

        beats_within(1.0)  # ready, and the pipe fills
        alive = proc.poll() is None
        check(alive, "the command ended although nobody read its output")
        silent = beats_within(2.0)  # five watchdog periods
        check(alive and silent == 0, f"{silent} watchdog messages from a hung pipeline")
        # Reading again: the loop turns, and the watchdog hears it.
        reader = threading.Thread(target=output.read, daemon=True)
        reader.start()
        check(beats_within(1.5) > 0 or proc.poll() == 0,
              "no watchdog message once the pipeline moved again")
        proc.wait(timeout=170)
        check(proc.returncode == 0, f"the command ended with {proc.returncode}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        server.close()
        output.close()


def fields(message):
    return dict(line.split("=", 1) for line in message.splitlines() if "=" in line)


def main():
    command, clip = sys.argv[1], sys.argv[2]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL:", what)

    with tempfile.TemporaryDirectory(prefix="vedrano-notify-") as folder:
        # With a watchdog of 1 s (as WatchdogSec=1 would set it).
        status, err, messages = run(command, clip, folder, 1_000_000)
        print("\n".join(repr(m) for m in messages))
        check(status == 0, f"the command failed ({status}): {err}")
        parsed = [fields(m) for m in messages]
        check(parsed and parsed[0].get("READY") == "1", "the first message is not READY=1")
        check(parsed and os.path.basename(clip) in parsed[0].get("STATUS", ""),
              "READY's STATUS does not name the source")
        beats = [p for p in parsed if p.get("WATCHDOG") == "1"]
        # Half a period apart over 2.5 s: at least three, never one a frame.
        check(3 <= len(beats) <= 2 * FRAMES // FPS * 2 + 2,
              f"{len(beats)} watchdog messages in a run of {FRAMES / FPS} s")
        rates = []
        for p in beats:
            m = re.search(r": ([0-9.]+) frames/s, ([0-9]+) frames$", p.get("STATUS", ""))
            check(m is not None, f"a watchdog message without a rate: {p}")
            if m:
                rates.append((float(m.group(1)), int(m.group(2))))
        # The rate is the capped one: a window of at least half a second
        # holds at most one frame more than the cap gives (+0.1 for rounding).
        # The count only grows.
        check(rates and all(0 <= r <= FPS + 2.1 for r, _ in rates), f"rates {rates}")
        check(rates and max(r for r, _ in rates) > 0, f"no frames counted: {rates}")
        check([n for _, n in rates] == sorted(n for _, n in rates), f"counts {rates}")
        check(parsed and parsed[-1].get("STOPPING") == "1", "the last message is not STOPPING=1")

        # Without a watchdog (no WatchdogSec=), the status alone.
        os.unlink(os.path.join(folder, "notify"))
        status, err, messages = run(command, clip, folder, 0)
        parsed = [fields(m) for m in messages]
        check(status == 0, f"the command failed ({status}): {err}")
        check(parsed and parsed[0].get("READY") == "1", "no READY=1 without a watchdog")
        check(not any("WATCHDOG" in p for p in parsed), "WATCHDOG=1 sent with no watchdog asked")
        check(any("frames/s" in p.get("STATUS", "") for p in parsed), "no STATUS= with the rate")

        # A source that cannot be opened: never READY.
        os.unlink(os.path.join(folder, "notify"))
        status, err, messages = run(command, os.path.join(folder, "missing.avi"), folder, 0)
        check(status != 0, "a missing clip did not fail")
        check(not any(fields(m).get("READY") for m in messages), "READY=1 for a missing clip")
        # A pipeline that hangs: the detector blocked on a full standard
        # output that nobody reads.  The watchdog then hears nothing, so
        # systemd would restart the unit; once the pipe drains it hears again.
        os.unlink(os.path.join(folder, "notify"))
        check_hang(command, clip, folder, check)
    if failures:
        sys.exit(1)
    print("READY, WATCHDOG, STATUS and STOPPING arrived as systemd reads them")


if __name__ == "__main__":
    main()
