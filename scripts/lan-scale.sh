#!/usr/bin/env bash
# Simulates a LAN party on this machine and prints how the peers find each other and at what cost:
#
#   scripts/lan-scale.sh N        (root; the release build's vessiq-peerd, or the one named by VESSIQ_PEERD)
#
# N vessiq-peerd run in network namespaces on one bridge, each with three games (two that every peer has and
# one of its own). Printed: the time until every peer holds every other peer (median and max, from the last
# start), the mDNS packets per second on the bridge at steady state, the time for a game added on one peer to
# reach all others, each peer's CPU and RSS when idle, and how long an orderly stop takes. Namespaces, processes and
# files are removed on every way out. The mDNS count starts LAN_SCALE_SETTLE seconds after the last peer holds
# every other (default 30, past the queriers' first back-off steps) and lasts LAN_SCALE_WINDOW seconds (10).
# Each namespace holds fixed neighbour entries for the others (see netns-lib.sh); a warning names any entries
# the kernel's neighbour table refused during the run all the same.
set -euo pipefail

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 2 ] || [ "$1" -gt 250 ]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "lan-scale: needs root for network namespaces" >&2
  exit 1
fi
top=$(cd "$(dirname "$0")/.." && pwd)
peerd=${VESSIQ_PEERD:-$top/build/release/tools/vessiq-peerd/vessiq-peerd}
if [ ! -x "$peerd" ]; then
  echo "lan-scale: no $peerd (cmake --preset release && cmake --build --preset release)" >&2
  exit 1
fi

prefix="vs$$"
work=$(mktemp -d)
# shellcheck source=netns-lib.sh
source "$top/scripts/netns-lib.sh"
trap 'netns_cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

netns_peers "$prefix" "$1"
bash "$top/scripts/make-identity.sh" "$work/identity" >/dev/null

python3 - "$prefix" "$1" "$peerd" "$work" "${LAN_SCALE_WINDOW:-10}" "${LAN_SCALE_SETTLE:-30}" <<'PY'
import collections, os, re, selectors, statistics, subprocess, sys, time

prefix, n, peerd, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
window, settle_s = float(sys.argv[5]), float(sys.argv[6])
ids = ["shared-a", "shared-b"] + [f"game-{i}" for i in range(1, n + 1)] + ["late-game"]

def make_game(folder, game_id):
    os.makedirs(f"{folder}/{game_id}")
    with open(f"{folder}/{game_id}/{game_id}.ovk", "wb") as f:
        f.write(game_id.encode() * 4096)
    with open(f"{folder}/{game_id}/version.ini", "w") as f:
        f.write("20240101\n")

# Counts the mDNS packets (UDP port 5353, IPv4 and IPv6) that reach the bridge for a number of seconds.
CAPTURE = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("br0", 0))
s.settimeout(0.2)
end, queries, answers = time.monotonic() + float(sys.argv[1]), 0, 0
while time.monotonic() < end:
    try:
        f = s.recv(65535)
    except socket.timeout:
        continue
    if f[12:14] == b"\x08\x00" and len(f) > 34 and f[23] == 17:
        off = 14 + (f[14] & 15) * 4
    elif f[12:14] == b"\x86\xdd" and len(f) > 58 and f[20] == 17:
        off = 54
    else:
        continue
    if 5353 in struct.unpack("!HH", f[off:off + 4]) and len(f) > off + 11:
        if f[off + 10] & 0x80:  # the DNS header's QR bit
            answers += 1
        else:
            queries += 1
print(queries, answers)
"""

class Peer:
    def __init__(self, i):
        self.i, self.buf, self.count, self.full, self.saw_late = i, b"", 0, None, None
        self.stopping, self.late_goodbyes = False, 0
        self.last_lines = collections.deque(maxlen=5)  # told when the peer fails
        games, state = f"{work}/p{i}/games", f"{work}/p{i}/state"
        os.makedirs(state)
        for game_id in ("shared-a", "shared-b", f"game-{i}"):
            make_game(games, game_id)
        self.games = games
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", f"{prefix}-{i}", peerd, "--game-dir", games, "--state-dir", state,
             "--catalog", ",".join(ids), "--identity", f"{work}/identity", "--log", "warn,vessiq_mdns::daemon=off,vessiq_peerd=debug"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.set_blocking(self.proc.stdout.fileno(), False)

    def line(self, text, now):
        self.last_lines.append(text)
        if m := re.search(r"Event PeerCountUpdated (\d+)", text):
            self.count = int(m.group(1))
            if self.count == n - 1 and self.full is None:
                self.full = now
        elif "Event ListGames" in text and " late-game/" in text and self.saw_late is None:
            self.saw_late = now
        elif self.stopping and "Goodbye to" in text:
            self.late_goodbyes += 1  # its receiver was stopping too
        elif "[ERROR]" in text or "[WARN]" in text:
            print(f"  peer {self.i}: {text}", file=sys.stderr)

peers, sel = [], selectors.DefaultSelector()

def pump(done, limit, what):
    end = time.monotonic() + limit
    while not done():
        left = end - time.monotonic()
        if left <= 0:
            counts = sorted(p.count for p in peers)
            sys.exit(f"lan-scale: {what} did not happen within {limit:.0f} s (peers held: {counts})")
        for key, _ in sel.select(min(left, 0.1)):
            peer = key.data
            chunk = os.read(key.fd, 65536)
            now = time.monotonic()
            if not chunk:
                sel.unregister(key.fd)
                if peer.buf:
                    peer.line(peer.buf.decode(errors="replace"), now)
                if peer.proc.poll() not in (None, 0):
                    told = "".join(f"\n  {text}" for text in peer.last_lines)
                    sys.exit(f"lan-scale: peer {peer.i} exited with {peer.proc.returncode}{told}")
                continue
            peer.buf += chunk
            *lines, peer.buf = peer.buf.split(b"\n")
            for text in lines:
                peer.line(text.decode(errors="replace"), now)

def figures(values):
    return f"median {statistics.median(values):.2f} s, max {max(values):.2f} s"

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

# Learned neighbour entries the kernel refused since it started (every namespace counts).
def neighbour_refusals():
    with open("/proc/net/stat/arp_cache") as f:
        head, *rows = f.read().split("\n")
    column = head.split().index("table_fulls")
    return sum(int(r.split()[column], 16) for r in rows if r.strip())

def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024

refused = neighbour_refusals()
try:
    first = time.monotonic()
    for i in range(1, n + 1):
        peers.append(Peer(i))
        sel.register(peers[-1].proc.stdout, selectors.EVENT_READ, peers[-1])
    last = peers[-1].started
    print(f"{n} peers started in {last - first:.2f} s")
    pump(lambda: all(p.full is not None for p in peers), 120 + n, "every peer holding every other")
    print(f"every peer holds every other: {figures([p.full - last for p in peers])} after the last start")
    spent = [cpu_seconds(p.proc.pid) for p in peers]
    cpus = len(os.sched_getaffinity(0))
    print(f"CPU until then: median {statistics.median(spent):.2f} s per peer, {sum(spent):.1f} s in all, "
          f"at least {sum(spent) / cpus:.1f} s on the {cpus} processors this run may use "
          f"(load average {os.getloadavg()[0]:.1f})")

    settle = time.monotonic() + settle_s
    pump(lambda: time.monotonic() >= settle, settle_s + 5, "")
    capture = subprocess.Popen(["ip", "netns", "exec", f"{prefix}-br", "python3", "-c", CAPTURE, str(window)],
                               stdout=subprocess.PIPE, text=True)
    capture_end = time.monotonic() + window + 1
    cpu_before = {p.i: cpu_seconds(p.proc.pid) for p in peers}
    pump(lambda: time.monotonic() >= capture_end, window + 5, "")
    cpu = [(cpu_seconds(p.proc.pid) - cpu_before[p.i]) / (window + 1) * 100 for p in peers]
    queries, answers = map(int, capture.communicate(timeout=30)[0].split())
    print(f"mDNS at steady state: {(queries + answers) / window:.1f} packets/s on the bridge "
          f"({queries} queries and {answers} answers in {window:.0f} s)")

    print(f"CPU per idle peer: median {statistics.median(cpu):.1f} %, max {max(cpu):.1f} %")
    rss = [rss_mib(p.proc.pid) for p in peers]
    print(f"RSS per idle peer: median {statistics.median(rss):.1f} MiB, max {max(rss):.1f} MiB")

    make_game(f"{work}/late", "late-game")
    changed = time.monotonic()
    os.rename(f"{work}/late/late-game", f"{peers[0].games}/late-game")
    pump(lambda: all(p.saw_late is not None for p in peers[1:]), 60, "the new game reaching every peer")
    print(f"a game added on peer 1 reaches the others: {figures([p.saw_late - changed for p in peers[1:]])}")

    stopping = time.monotonic()
    for p in peers:
        p.stopping = True
        p.proc.terminate()
    pump(lambda: all(p.proc.poll() is not None for p in peers), 30, "an orderly stop")
    late = sum(p.late_goodbyes for p in peers)
    print(f"orderly stop of every peer at once (SIGTERM): {time.monotonic() - stopping:.2f} s, "
          f"{late} Goodbyes failed because their receivers were stopping too")
    bad = [p.i for p in peers if p.proc.returncode != 0]
    if bad:
        sys.exit(f"lan-scale: peers {bad} did not stop cleanly")
finally:
    if refused := neighbour_refusals() - refused:
        print(f"lan-scale: the kernel's neighbour table refused {refused} entries during the run (datagrams to "
              "unlearned neighbours are dropped)", file=sys.stderr)
    for p in peers:
        if p.proc.poll() is None:
            p.proc.kill()
PY
