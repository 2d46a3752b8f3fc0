"""The display probe as a host meets it: a display that accepts and never
answers, a Qt platform that cannot be loaded, and a host that wants no
preview.  Usage: display_test.py HOST CLIP CASE; exit 77 skips a case that
needs a live X display when none answers."""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HOST, CLIP, CASE = sys.argv[1:4]
# The probe gives up after about 1.5 s; a generous margin, stretched in the
# sanitizer build.
BOUND = 6.0 * float(os.environ.get("VEDRANO_TEST_SLOWDOWN", "1"))


class SilentDisplay:
    """A loopback X "server" that accepts connections and never answers: on
    TCP (DISPLAY=127.0.0.1:N), or on the abstract local socket that a
    display ":N" names."""

    def __init__(self, local=False):
        self.sock = None
        for number in range(90, 200):
            if local:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                address, name = f"\0/tmp/.X11-unix/X{number}", f":{number}"
                if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                    s.close()
                    continue  # a real server's socket: ":N" would reach it
            else:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                address, name = ("127.0.0.1", 6000 + number), f"127.0.0.1:{number}"
            try:
                s.bind(address)
            except OSError:
                s.close()
                continue
            s.listen(8)
            self.sock, self.name = s, name
            break
        if self.sock is None:
            sys.exit("no free port for a silent display")
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)  # held open, never written to


def run(env, *extra, signal_when=None):
    """Runs the host; with `signal_when`, sends SIGTERM once it holds (or
    after BOUND s) and times the end from the signal."""
    start = time.monotonic()
    p = subprocess.Popen([HOST, CLIP, *extra], env=env, stdout=subprocess.PIPE, text=True)
    if signal_when is not None:
        # A signal before the host's handler is set would just kill it: wait
        # for a sign that it runs, not for a guessed time.
        while not signal_when() and time.monotonic() - start < BOUND and p.poll() is None:
            time.sleep(0.01)
        p.send_signal(signal.SIGTERM)
        start = time.monotonic()
    try:
        out, _ = p.communicate(timeout=BOUND + 10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        sys.exit(f"{CASE}: the host still runs after {BOUND + 10} s")
    took = time.monotonic() - start
    m = re.search(r"opened (-?\d+) in ([\d.]+) s, preview (\d)", out)
    if not m:
        sys.exit(f"{CASE}: unexpected output {out!r} (exit {p.returncode})")
    return p.returncode, float(m.group(2)), int(m.group(3)), took, out


def expect(cond, what):
    if not cond:
        sys.exit(f"{CASE}: {what}")


def live_display():
    """The environment's DISPLAY when an X server answers on it."""
    display = os.environ.get("DISPLAY")
    if not display:
        sys.exit(77)
    # A busy server may reset one connection; ask a few times before skipping.
    for _ in range(5):
        if subprocess.run(["xdpyinfo"], capture_output=True, timeout=10).returncode == 0:
            return display
        time.sleep(0.3)
    sys.exit(77)


base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}

if CASE == "silent":
    silent = SilentDisplay()
    rc, opened_in, preview, took, _ = run(dict(base, DISPLAY=silent.name))
    expect(rc == 0, f"exit {rc}")
    expect(preview == 0, "a silent display was taken for one")
    expect(opened_in < BOUND, f"startCapture took {opened_in:.1f} s")
    expect(silent.accepted, "the probe never connected, so this proved nothing")
elif CASE == "silent-local":
    silent = SilentDisplay(local=True)
    rc, opened_in, preview, took, _ = run(dict(base, DISPLAY=silent.name))
    expect(rc == 0 and preview == 0, f"exit {rc}, preview {preview}")
    expect(opened_in < BOUND, f"startCapture took {opened_in:.1f} s")
    expect(silent.accepted, "the probe never connected, so this proved nothing")
elif CASE == "silent-sigterm":
    silent = SilentDisplay()
    # The probe's connection comes after the host has set its handler, and
    # the signal then lands while the probe waits on the silent display.
    rc, _, _, took, out = run(dict(base, DISPLAY=silent.name),
                              signal_when=lambda: bool(silent.accepted))
    expect(silent.accepted, "the probe never connected, so this proved nothing")
    expect(rc == 4 and "signalled" in out, f"exit {rc}, output {out!r}")
    expect(took < BOUND, f"SIGTERM took {took:.1f} s to end the host")
elif CASE == "no-preview":
    silent = SilentDisplay()
    rc, opened_in, preview, _, _ = run(dict(base, DISPLAY=silent.name), "nopreview")
    expect(rc == 0 and preview == 0, f"exit {rc}, preview {preview}")
    time.sleep(0.2)
    expect(not silent.accepted, "the display was contacted although no preview was wanted")
elif CASE == "command":
    # The vedrano command without --preview: no window, no display contacted.
    silent = SilentDisplay()
    start = time.monotonic()
    done = subprocess.run([os.environ["VEDRANO_COMMAND"], "--json", "--frames", "3", CLIP],
                          env=dict(base, DISPLAY=silent.name), capture_output=True,
                          timeout=BOUND + 30)
    expect(done.returncode == 0, f"exit {done.returncode}: {done.stderr!r}")
    time.sleep(0.2)
    expect(not silent.accepted, "the command contacted the display without --preview")
elif CASE.startswith("platform-"):
    # platform-NAME-EXPECTED: a live X display with QT_QPA_PLATFORM=NAME.
    _, name, wanted = CASE.split("-", 2)
    display = live_display()
    rc, _, preview, _, _ = run(dict(base, DISPLAY=display, QT_QPA_PLATFORM=name))
    expect(rc == 0, f"QT_QPA_PLATFORM={name}: exit {rc}")
    expect(preview == int(wanted), f"QT_QPA_PLATFORM={name}: preview {preview}")
else:
    sys.exit(f"unknown case {CASE}")
print(f"{CASE}: ok")
