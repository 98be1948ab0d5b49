"""The launcher as a user meets it on a LAN: the real `vessiq` under Xvfb in the first of three network
namespaces, driven by WebKitWebDriver, and two `vessiq-peerd` serving the demo games in the others, their
links held to 100 Mbit/s so that downloads last long enough to act on. Usage (run.sh sets the namespaces up):
e2e_test.py lan VESSIQ VESSIQ_PEERD PREFIX. Prints one line per check and "N passed, N failed"."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from wd_test import (Driver, Session, card_label, check, click, click_card_action, demo_library,  # noqa: E402
                     eventually, open_log_window, run_check)

BIG = 192 << 20  # two chunks of at most 128 MiB: one from each peer
SMALL, CANCELLED, SURVIVOR = "goal-rush", "tiny-tactics", "pixel-kart"


class Peer:
    """One vessiq-peerd in namespace PREFIX-I; its log lines are kept for wait()."""

    def __init__(self, binary, prefix, i, games, state, catalog):
        self.lines, self.cond = [], threading.Condition()
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", f"{prefix}-{i}", binary, "--game-dir", games, "--state-dir", state,
             "--catalog", ",".join(catalog), "--log", "info,vessiq_mdns::daemon=off,vessiq_peerd=debug"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait(self, pattern, timeout, after=0):
        """The first line from index `after` on that matches `pattern`, or None."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for line in self.lines[after:]:
                    if re.search(pattern, line):
                        return line
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)


def js(s, source, *args):
    return s.call("POST", "/execute/sync", {"script": source, "args": list(args)})


def progress(s, game):
    return js(s, "const b = document.querySelector(`.grid .card[data-game-id=\"${arguments[0]}\"] .dl`);"
                 " return b && Number(b.getAttribute('aria-valuenow'));", game)


def payload_files(folder):
    return [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def own_vessiq(binary):
    """The pid of the `vessiq` in this namespace."""
    mine = os.readlink("/proc/self/ns/net")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == binary and os.readlink(f"/proc/{pid}/ns/net") == mine:
                return int(pid)
        except OSError:
            pass
    return None


def serve(root, source, i):
    """Peer i's game folder: the demo games as hard links, and one big file in two of them; its link slowed."""
    games = os.path.join(root, f"peer{i}", "games")
    shutil.copytree(source, games, copy_function=os.link)
    for game in (CANCELLED, SURVIVOR):
        os.link(os.path.join(root, "big.pak"), os.path.join(games, game, "big.pak"))
    os.makedirs(os.path.join(root, f"peer{i}", "state"))
    subprocess.run(["ip", "netns", "exec", f"{PREFIX}-{i}", "tc", "qdisc", "replace", "dev", "lan0", "root", "tbf",
                    "rate", "100mbit", "burst", "256kb", "latency", "200ms"], check=True)
    return games


def lan(vessiq, peerd):
    root = tempfile.mkdtemp()
    peers = {}
    try:
        ids, source = demo_library(os.path.dirname(vessiq), root)
        with open(os.path.join(root, "big.pak"), "wb") as f:
            for _ in range(BIG >> 20):
                f.write(os.urandom(1 << 20))
        served = {i: serve(root, source, i) for i in (2, 3)}
        start = lambda i: Peer(peerd, PREFIX, i, served[i], os.path.join(root, f"peer{i}", "state"), ids)
        peers = {i: start(i) for i in (2, 3)}
        mine = os.path.join(root, "launcher-games")
        os.makedirs(mine)
        profile = os.path.join(os.environ["XDG_DATA_HOME"], "net.vessiq.launcher")
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "launcher-settings.json"), "w") as f:
            json.dump({"game-directory": mine}, f)
        d = Driver()
        try:
            session(Session(d, vessiq, ["--automation"]), vessiq, ids, mine, root, peers, start)
        finally:
            d.close()
    finally:
        for peer in peers.values():
            peer.stop()
        shutil.rmtree(root, ignore_errors=True)


def session(s, vessiq, ids, mine, root, peers, start):
    check("vessiq shows the launcher page", s.wait_for("document.querySelector('.launcher') && window.__vessiq_ipc"))
    check("the brand shows both peers", brand(s, 2), js(s, "return document.body.innerText.slice(0, 200);"))
    click(s, '.seg-btn[data-key="all"]')
    counts = lambda: js(s, "return Object.fromEntries([...document.querySelectorAll('.grid .card')].map(c =>"
                           " [c.dataset.gameId, (c.querySelector('.card-mp') || {}).textContent]));")
    check("every demo game shows two peers that have it",
          eventually(lambda: counts() == {g: "2" for g in ids}, 30), counts())
    check("both peers hold the launcher", all(p.wait(r"Event PeerCountUpdated 2\b", 30) for p in peers.values()))
    download_then_install(s, peers)
    play_and_log(s)
    cancel(s, mine)
    peer_lost(s, mine, root, peers)
    peers[2] = start(2)
    check("a restarted peer is found again", brand(s, 2))
    close_window(s, vessiq, peers)


def brand(s, n):
    return s.wait_for(f"(document.querySelector('.brand-peers') || {{}}).textContent === '{n}'", 90)


def download_then_install(s, peers):
    """Download, then the install in the same operation; the other peers hear of the new copy."""
    marks = {i: len(p.lines) for i, p in peers.items()}
    check("a game on the peers offers Download", card_label(s, SMALL) == "Download", card_label(s, SMALL))
    click_card_action(s, SMALL)
    check("the download is followed by the install without another click",
          eventually(lambda: card_label(s, SMALL) == "Play", 120), card_label(s, SMALL))
    check("both peers see the new copy by a delta", all(
        p.wait(rf"Event ListGames .* {SMALL}/2\b", 30, marks[i]) for i, p in peers.items()))


def cancel(s, mine):
    """Cancel mid-download: the game is free again, nothing of it stays, the installed game is intact."""
    click_card_action(s, CANCELLED)
    check("the download reports progress", eventually(lambda: (progress(s, CANCELLED) or 0) > 0, 60),
          progress(s, CANCELLED))
    check("cancel_download is accepted", s.invoke("cancel_download", {"id": CANCELLED}) == {"ok": True})
    check("the cancelled game offers Download again",
          eventually(lambda: card_label(s, CANCELLED) == "Download", 60), card_label(s, CANCELLED))
    left = payload_files(os.path.join(mine, CANCELLED))
    check("no payload of the cancelled game is left", left == [], left)
    check("the installed game is intact", card_label(s, SMALL) == "Play" and os.path.isdir(
        os.path.join(mine, SMALL, "local")), card_label(s, SMALL))


def peer_lost(s, mine, root, peers):
    """A serving peer stops mid-download: the other one finishes it."""
    click_card_action(s, SURVIVOR)
    seen = set()
    watch = lambda done: (seen.add(progress(s, SURVIVOR)), done())[1]
    check("the second download reports progress",
          eventually(lambda: watch(lambda: len(seen - {None, 0}) > 0), 60), seen)
    check("a serving peer stops in order", peers[2].stop() == 0)
    check("the download completes from the other peer and installs",
          eventually(lambda: watch(lambda: card_label(s, SURVIVOR) == "Play"), 300), card_label(s, SURVIVOR))
    check("the progress bar moved", len(seen - {None, 0}) >= 2, sorted(v for v in seen if v is not None))
    got = os.path.join(mine, SURVIVOR, "big.pak")
    check("the downloaded file equals the served one",
          os.path.exists(got) and sha256(got) == sha256(os.path.join(root, "big.pak")))


def play_and_log(s):
    """Play runs the game's start script; the extraction log lists its archive."""
    click_card_action(s, SMALL)
    runs = os.environ["VESSIQ_DEMO_LOG"]
    started = lambda: os.path.exists(runs) and f"game_start id={SMALL} " in open(runs).read()
    check("Play ran the game's start script", eventually(started, 30),
          open(runs).read() if os.path.exists(runs) else "no runs")
    check("the game offers Play again once its start is held",
          eventually(lambda: card_label(s, SMALL) == "Play", 30), card_label(s, SMALL))
    main = s.call("GET", "/window")
    new = open_log_window(s)
    check("the menu opened the extraction log", len(new) == 1, new)
    if new:
        s.call("POST", "/window", {"handle": new[0]})
        check("the extraction log lists the game's archive", s.wait_for(
            f"[...document.querySelectorAll('.unpack-log-list-item')].some(e => e.textContent.includes('{SMALL}'))"),
            js(s, "return document.body.innerText.slice(0, 400);"))
        s.call("DELETE", "/window")
        s.call("POST", "/window", {"handle": main})


def close_window(s, vessiq, peers):
    """The window closes: the runtime stops and every peer receives a Goodbye."""
    pid = own_vessiq(vessiq)
    marks = {i: len(p.lines) for i, p in peers.items()}
    closed = time.time()
    s.call("DELETE", "/window")
    check("vessiq exits when its window closes", eventually(lambda: not os.path.exists(f"/proc/{pid}"), 30), pid)
    print(f"     vessiq exited {time.time() - closed:.2f} s after its window closed", flush=True)
    # Within Liveness's idle threshold (30 s) only a Goodbye removes a peer.
    check("every peer received a Goodbye",
          all(p.wait(r"Received Goodbye", 20, marks[i]) for i, p in peers.items()))


if __name__ == "__main__":
    name, vessiq, peerd, PREFIX = sys.argv[1:5]
    run_check(name, vessiq, peerd)
