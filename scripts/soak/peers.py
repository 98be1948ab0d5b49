"""One vessiq-peerd in its namespace: its process across restarts, its commands, and what its log says.

Each line of the peer's output is written to its log file and read as one of the notes below, by the rig's clock
when it arrives (the program flushes every line). The peer table's changes come from what the runtime logs when
an entry is added ("Added peer"), moves to another port (an mDNS record or a Hello with a new listen address of a
peer it holds) or goes ("Event PeerLost").
"""

import collections
import os
import re
import signal
import subprocess

ADDR = r"10\.77\.0\.(\d+):(\d+)"
NOTES = (
    ("added", re.compile(r"Added peer: " + ADDR)),
    ("lost", re.compile(r"Event PeerLost " + ADDR)),
    ("found", re.compile(r"Found server at " + ADDR)),
    ("hello", re.compile(r"msg: Hello\(Hello \{ .*?listen_addr: " + ADDR)),
    ("ready", re.compile(r"Event LocalPeerReady 10\.77\.0\.\d+:(\d+)")),
    ("announced", re.compile(r"Registered mDNS service with name")),
    ("count", re.compile(r"Event PeerCountUpdated (\d+)")),
    ("event", re.compile(r"\[vessiq_peerd\]\[DEBUG\] Event (\w+) ?(.*)$")),
    ("sanitizer", re.compile(r"(ERROR|WARNING): \w*Sanitizer|runtime error: ")),
    ("problem", re.compile(r"\]\[(ERROR|WARN)\] (.*)$")),
)
# The runtime's events and lines the rig reads, the peer table's changes among them; the mDNS daemon stays off.
LOG_FILTER = ("info,vessiq_peerd=debug,vessiq_peer::services::stream=debug,vessiq_mdns=debug,"
              "vessiq_mdns::daemon=off")


class Peer:
    def __init__(self, index, role, prefix, peerd, folder, identity, catalog, extra_args):
        self.i, self.role, self.ns = index, role, f"{prefix}-{index}"
        self.games_dir, self.state_dir = f"{folder}/games", f"{folder}/state"
        os.makedirs(self.games_dir, exist_ok=True)
        os.makedirs(self.state_dir, exist_ok=True)
        self.command = [peerd, "--game-dir", self.games_dir, "--state-dir", self.state_dir, "--catalog",
                        ",".join(catalog), "--identity", identity, "--commands", "--test-unpacker",
                        "--log", LOG_FILTER, *extra_args]
        self.log = open(f"{folder}/log", "ab")
        self.proc, self.buf, self.starts = None, b"", 0
        self.paused = False
        self.killing = False  # the rig's own SIGKILL or SIGTERM: an exit that is no crash
        self.port = None  # the current process's listen port
        self.cpu_done = 0.0  # processor seconds of the processes before this one
        self.cpu_now = 0.0
        self.rss_max = self.rss_now = 0.0
        self.last_lines = collections.deque(maxlen=12)  # shown when the peer crashes
        self.problems = collections.deque(maxlen=400)  # (time, text) of its ERROR and WARN lines

    def start(self):
        self.starts += 1
        self.log.write(f"==== start {self.starts} of peer {self.i} ====\n".encode())
        self.log.flush()
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, *self.command], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.buf, self.port, self.paused, self.killing = b"", None, False, False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # the process is gone; its exit is handled where its output ends

    def kill(self):
        self.sample()
        self.killing = True
        self.proc.send_signal(signal.SIGKILL)

    def terminate(self):
        self.sample()
        self.killing = True
        if self.paused:
            self.resume()
        self.proc.send_signal(signal.SIGTERM)

    def pause(self):
        self.paused = True
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.paused = False
        self.proc.send_signal(signal.SIGCONT)

    def read(self):
        """The complete lines read now; b"" at the end of the output."""
        chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
        if not chunk:
            lines = [self.buf] if self.buf else []
            self.buf = b""
            self.log.flush()
            return None, lines
        self.log.write(chunk)
        self.buf += chunk
        *lines, self.buf = self.buf.split(b"\n")
        return True, lines

    def notes(self, raw, now):
        """(kind, groups) for each note the line holds, in NOTES order; the line is kept for the report."""
        text = raw.decode(errors="replace")
        self.last_lines.append(text)
        found = []
        for kind, pattern in NOTES:
            if m := pattern.search(text):
                found.append((kind, m.groups()))
                if kind == "problem":
                    self.problems.append((now, m.group(2)))
                if kind in ("added", "lost", "found", "hello", "event"):
                    break
        return found

    def ended(self):
        """Called once its output ended: waits for the exit and books the process's processor time."""
        self.proc.wait()
        self.cpu_done += self.cpu_now
        self.cpu_now = 0.0
        self.proc.stdin.close()
        self.proc.stdout.close()

    def sample(self):
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            self.cpu_now = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            with open(f"/proc/{self.proc.pid}/status") as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024
            self.rss_now, self.rss_max = rss, max(self.rss_max, rss)
        except (OSError, StopIteration, IndexError):
            pass  # it has just exited, or is a zombie without memory

    def cpu_seconds(self):
        return self.cpu_done + self.cpu_now

    def reason(self, game, since):
        """The last ERROR or WARN line about `game` since the rig time `since`."""
        for when, text in reversed(self.problems):
            if when < since:
                break
            if re.search(rf"\b{re.escape(game)}\b", text):
                return text if len(text) <= 300 else text[:297] + "..."
        return None
