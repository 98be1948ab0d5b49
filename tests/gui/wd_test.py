"""End-to-end checks of the shell and the embedded page, driven by WebKitWebDriver (plain urllib, no client
library). Usage: wd_test.py CHECK GUI_HOST VESSIQ. Prints one line per check and "N passed, N failed"."""

import base64
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PICKED = "/srv/games"
results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)


# How long a step may take before it counts as failed: a loaded machine may be slow, and waits end as soon as
# what they wait for is there.
LIMIT = 30


def eventually(done, timeout=LIMIT):
    deadline = time.time() + timeout
    while not done():
        if time.time() >= deadline:
            return False
        time.sleep(0.05)
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            try:
                self.call("GET", "/status")
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not start")

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:300]!r}") from None

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=LIMIT)


class Session:
    def __init__(self, driver, binary, args):
        self.d = driver
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        # Starting the host is the slowest step on a loaded machine (a sanitizer build, the last host still
        # on its way out): its bound is a failure bound only.
        self.id = driver.call("POST", "/session", caps, timeout=3 * LIMIT)["sessionId"]

    def call(self, method, path, body=None):
        return self.d.call(method, f"/session/{self.id}{path}", body)

    def script(self, source, *args):
        """Runs an async script: its last argument is the callback."""
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls a command through the page's bridge: {"ok": value} or {"err": message}."""
        return self.script(
            "const done = arguments[arguments.length - 1];"
            "window.__vessiq_ipc.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e && e.message !== undefined ? e.message : String(e)}));",
            cmd, args or {})

    def wait_for(self, expression, timeout=LIMIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.call("POST", "/execute/sync", {"script": f"return !!({expression});", "args": []}):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.call("DELETE", "")


def wait_through_reload(s, expression, timeout):
    """Session.wait_for while the page reloads: a check cut short by the unload is asked again."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            return s.wait_for(expression, timeout=max(0.1, deadline - time.time()))
        except RuntimeError as error:
            if "unload" not in str(error):
                raise
            time.sleep(0.05)
    return False


def listen_into(s, event, store):
    """Registers a page listener that records payloads of `event` in window[store]."""
    return s.script(
        "const [ev, key, done] = arguments; window[key] = [];"
        "const id = window.__vessiq_ipc.addListener(ev, e => window[key].push(e.payload));"
        "window.__vessiq_ipc.invoke('plugin:event|listen', {event: ev, handler: id}).then(() => done(true), e => done(e.message));",
        event, store)


def click(s, css):
    element = s.call("POST", "/element", {"using": "css selector", "value": css})
    s.call("POST", f"/element/{list(element.values())[0]}/click", {})


# Ends once the page's finite animations are over and two frames have begun: the first frame draws what the
# page holds now, the second begins only after the compositor has taken the first. Until then the window (and
# a WebDriver screenshot, which copies the window's last frame) may show an older frame, and a card that has
# just come into view is not laid out for a click; under a software compositor on a busy machine a frame can
# take seconds.
PAINTED = ("const [ms, done] = arguments; let ended = false;"
           " const end = ok => { if (!ended) { ended = true; done(ok); } }; setTimeout(() => end(false), ms);"
           " const finite = document.getAnimations().filter(a => a.playState === 'running'"
           "  && a.effect && a.effect.getComputedTiming().iterations !== Infinity);"
           " Promise.all(finite.map(a => a.finished.catch(() => null)))"
           "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => end(true))));")


def painted(s):
    """Waits until the window shows what the page holds now (within the driver's 30 s script limit)."""
    return s.script(PAINTED, 25000) is True


def screenshot(s):
    """The window as PNG bytes, taken once it shows what the page holds."""
    if not painted(s):
        print("screenshot: the window drew no frame within 25 s; the shot may be stale", file=sys.stderr)
    return base64.b64decode(s.call("GET", "/screenshot"))


def open_unpack_logs_from_menu(s):
    """The launcher's overflow menu, then its last entry, "Unpack logs"."""
    click(s, ".kebab-btn")
    s.wait_for("document.querySelector('.kebab-menu')")
    click(s, ".kebab-menu button:last-child")


def open_log_window(s):
    """Opens "Unpack logs" from the menu for the first time; answers the window handles that it added."""
    handles = s.call("GET", "/window/handles")
    open_unpack_logs_from_menu(s)
    eventually(lambda: len(s.call("GET", "/window/handles")) >= 2)
    return [h for h in s.call("GET", "/window/handles") if h not in handles]


def bridge_and_windows(host, _vessiq):
    d = Driver()
    try:
        s = Session(d, host, ["--automation", f"--dialog-answer={PICKED}"])
        check("main page mounted", s.wait_for("document.querySelector('.launcher') && window.__vessiq_ipc"))
        check("invoke from main reaches C++ as main", s.invoke("whoami") == {"ok": {"label": "main"}},
              s.invoke("whoami"))
        got = s.invoke("plugin:dialog|open", {"options": {"directory": True, "multiple": False}})
        check("main may open the folder dialog", got == {"ok": PICKED}, got)
        got = s.invoke("no_such_command")
        check("an unknown command is not found", got == {"err": "command no_such_command not found"}, got)
        got = s.invoke("plugin:window|title")
        check("the main window carries the configured title", got == {"ok": "quorvin-launcher"}, got)

        # The scheme: scripts as JavaScript, fallbacks to the entry page.
        got = s.script(
            "const done = arguments[0];"
            "const js = document.querySelector('script[type=module]').getAttribute('src');"
            "Promise.all([fetch(js), fetch('/'), fetch('/?view=x'), fetch('/no/such/page')])"
            ".then(rs => Promise.all(rs.map(r => r.text().then(t => [r.headers.get('content-type'), t]))))"
            ".then(v => done(v), e => done(String(e)));")
        ok = (isinstance(got, list) and "javascript" in got[0][0]
              and all('<div id="root"></div>' in t for _, t in got[1:]))
        check("scripts are JavaScript; /, /?view=x and unknown paths give the entry page", ok, got)

        # The page's own window module opens "unpack-logs".
        main_handle = s.call("GET", "/window")
        new = open_log_window(s)
        check("the menu opened the unpack-logs window", len(new) == 1, new)
        got = s.invoke("plugin:window|get_all_windows")
        check("both windows are listed", got == {"ok": ["main", "unpack-logs"]}, got)
        open_unpack_logs_from_menu(s)
        time.sleep(0.5)
        check("a second opening creates no window", len(s.call("GET", "/window/handles")) == 2)

        s.call("POST", "/window", {"handle": new[0]})
        check("unpack-logs page mounted", s.wait_for("document.querySelector('.unpack-log-window') && window.__vessiq_ipc"))
        check("invoke from unpack-logs reaches C++ as unpack-logs",
              s.invoke("whoami") == {"ok": {"label": "unpack-logs"}}, s.invoke("whoami"))
        got = s.invoke("plugin:dialog|open", {"options": {"directory": True}})
        check("unpack-logs may not open the dialog", got == {"err": "Command plugin:dialog|open not allowed by ACL"},
              got)
        got = s.invoke("plugin:window|get_all_windows")
        check("unpack-logs may list windows", got.get("ok") == ["main", "unpack-logs"], got)
        check("listener in unpack-logs", listen_into(s, "tick", "__ticks") is True)
        evil = ['x");window.__pwned=1;("', "</script><script>window.__pwned=1</script>", "'+(window.__pwned=1)+'"]
        check("listener for a hostile name", listen_into(s, evil[0], "__evil") is True)

        s.call("POST", "/window", {"handle": main_handle})
        check("listener in main", listen_into(s, "tick", "__ticks") is True)
        got = s.invoke("emit_from_worker", {"event": "tick", "payload": {"n": 7}})
        check("worker thread answered", got == {"ok": True}, got)
        check("worker event reached main", s.wait_for("window.__ticks.length === 1 && window.__ticks[0].n === 7"))
        for name in evil:
            s.invoke("plugin:event|emit", {"event": name, "payload": {"x": "</script>"}})
            s.invoke("emit_from_worker", {"event": name, "payload": None})
        s.invoke("whoami")

        s.call("POST", "/window", {"handle": new[0]})
        check("worker event reached unpack-logs", s.wait_for("window.__ticks.length === 1 && window.__ticks[0].n === 7"))
        check("a hostile event name is delivered as data",
              s.wait_for("window.__evil.length === 2 && window.__evil[0].x === '</script>'"))
        check("hostile event names executed nothing in unpack-logs",
              s.call("POST", "/execute/sync", {"script": "return window.__pwned === undefined;", "args": []}))
        s.call("POST", "/window", {"handle": main_handle})
        check("hostile event names executed nothing in main",
              s.call("POST", "/execute/sync", {"script": "return window.__pwned === undefined;", "args": []}))

        # Navigation away from the application's origin is refused.
        s.call("POST", "/execute/sync", {"script": "window.__marker = 1; location.href = 'http://127.0.0.1:9/'; return 1;",
                                         "args": []})
        time.sleep(0.5)
        got = s.call("POST", "/execute/sync", {"script": "return [location.origin, window.__marker];", "args": []})
        check("navigation to another origin is refused", got == ["app://localhost", 1], got)
        got = s.call("POST", "/execute/sync", {"script": "return window.open('app://localhost/') === null;", "args": []})
        check("the page cannot open windows of its own", got is True, got)
        s.close()
    finally:
        d.close()


# Run inside a frame: posts "whoami" to the message handler directly, and through the relay of the frame's
# own document; answers both outcomes.
FRAME_PROBE = (
    "const done = arguments[0];"
    "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vessiq;"
    "const raw = h ? h.postMessage({kind: 'invoke', cmd: 'whoami', args: {}, origin: 'app://localhost'})"
    ".then(v => ({ok: v}), e => ({err: String(e && e.message)})) : Promise.resolve('no handler');"
    "const relay = new Promise(answer => {"
    "document.addEventListener('vessiq-ipc-reply', e => answer(JSON.parse(e.detail)));"
    "document.dispatchEvent(new CustomEvent('vessiq-ipc-request',"
    " {detail: JSON.stringify({id: 1, kind: 'invoke', cmd: 'whoami', args: {}})}));"
    "setTimeout(() => answer('no answer'), 5000);"
    "});"
    "Promise.all([raw, relay]).then(done, e => done(String(e)));")


def frame_origin(host, _vessiq):
    """A call counts by the frame that sends it, not by the page around it."""
    d = Driver()
    try:
        s = Session(d, host, ["--automation"])
        check("main page mounted", s.wait_for("document.querySelector('.launcher') && window.__vessiq_ipc"))

        def probe(sandboxed):
            """Runs FRAME_PROBE in a frame of the application's page, loaded from the application's own files;
            a sandboxed frame has an origin of its own ("null")."""
            loaded = s.script(
                "const [sandboxed, done] = arguments;"
                "const f = document.createElement('iframe'); f.id = 'probe';"
                "if (sandboxed) f.setAttribute('sandbox', 'allow-scripts');"
                "f.addEventListener('load', () => done(true)); f.src = '/?view=probe';"
                "document.body.appendChild(f);", sandboxed)
            if loaded is not True:
                return loaded
            frame = s.call("POST", "/element", {"using": "css selector", "value": "#probe"})
            s.call("POST", "/frame", {"id": frame})
            try:
                return s.script(FRAME_PROBE)
            finally:
                s.call("POST", "/frame/parent", {})
                s.call("POST", "/execute/sync", {"script": "document.getElementById('probe').remove();", "args": []})

        got = probe(True)
        check("no page script of a foreign frame reaches the message handler", got[0] == "no handler", got)
        check("a call relayed from a foreign frame is refused",
              got[1] == {"id": 1, "ok": False, "error": "Command whoami not allowed by ACL"}, got)
        got = probe(False)
        check("no page script of the application's own frame reaches the handler either",
              got[0] == "no handler", got)
        check("a call relayed from a frame of the application's origin is served",
              got[1] == {"id": 1, "ok": True, "value": {"label": "main"}}, got)
        got = s.invoke("whoami")
        check("the page's own bridge still works", got == {"ok": {"label": "main"}}, got)
        s.close()
    finally:
        d.close()


def store_restart(host, _vessiq):
    d = Driver()
    try:
        value = {"accent": "#f5a524", "username": "Player One ü"}
        s = Session(d, host, ["--automation"])
        s.wait_for("window.__vessiq_ipc && document.querySelector('.launcher')")
        opts = {"autoSave": True, "defaults": {"game-directory": ""}}
        rid = s.invoke("plugin:store|load", {"path": "launcher-settings.json", "options": opts})
        again = s.invoke("plugin:store|load", {"path": "launcher-settings.json", "options": opts})
        check("one resource id per store file", "ok" in rid and rid == again, (rid, again))
        got = s.invoke("plugin:store|get", {"rid": rid["ok"], "key": "game-directory"})
        check("defaults answer before any write", got == {"ok": ["", True]}, got)
        got = s.invoke("plugin:store|get", {"rid": rid["ok"], "key": "ui-settings"})
        check("an absent key answers [null, false]", got == {"ok": [None, False]}, got)
        got = s.invoke("plugin:store|set", {"rid": rid["ok"], "key": "ui-settings", "value": value})
        check("set answers null", got == {"ok": None}, got)
        got = s.invoke("plugin:store|set", {"rid": rid["ok"], "key": 5, "value": 1})
        check("an argument error names the key and the command",
              got.get("err", "").startswith("invalid args `key` for command `plugin:store|set`"), got)

        # An event sent while the page reloads is held until the page says it is ready: the launcher registers
        # its games listener before it says so, and the stored folder lets the grid show the game.
        got = s.invoke("plugin:store|set", {"rid": rid["ok"], "key": "game-directory", "value": "/"})
        check("the folder is stored", got == {"ok": None}, got)
        game = {"id": "held", "name": "Held", "description": "", "release_year": "", "publisher": "",
                "max_players": 2, "version": "", "genre": "", "size": 1, "downloaded": True, "installed": True,
                "availability": "Ready", "ovk_game_version": None, "local_version": None, "peer_count": 0,
                "can_host_server": False}
        s.call("POST", "/execute/sync", {"script": (
            "window.__vessiq_ipc.invoke('emit_from_worker',"
            " {event: 'games-list-updated', payload: [arguments[0]], delay_ms: 150});"
            "setTimeout(() => location.reload(), 0); return 1;"), "args": [game]})
        check("an event sent while the page reloads is not lost",
              wait_through_reload(s, "document.querySelector('.card[data-game-id=held]')", timeout=20))
        s.close()
        path = os.path.join(os.environ["XDG_DATA_HOME"], "net.vessiq.launcher", "launcher-settings.json")
        check("the store file is in the application data folder", eventually(lambda: os.path.exists(path)), path)

        earlier = children(d.proc.pid)  # the first host may still be on its way out
        s = Session(d, host, ["--automation"])
        s.wait_for("window.__vessiq_ipc && document.querySelector('.launcher')")
        rid = s.invoke("plugin:store|load", {"path": "launcher-settings.json", "options": opts})
        got = s.invoke("plugin:store|get", {"rid": rid.get("ok"), "key": "ui-settings"})
        check("a value set before exit is read back after a restart", got == {"ok": [value, True]}, got)

        # SIGTERM ends the host as closing its last window does: the stores are saved on the way out, although
        # this one's autosave is a minute away.
        slow = {"autoSave": 60000, "defaults": {}}
        rid = s.invoke("plugin:store|load", {"path": "slow-settings.json", "options": slow})
        got = s.invoke("plugin:store|set", {"rid": rid.get("ok"), "key": "kept", "value": "on SIGTERM"})
        check("set answers null", got == {"ok": None}, got)
        host_pids = sorted(children(d.proc.pid) - earlier)
        check("the host runs as the driver's child", len(host_pids) == 1, host_pids)
        if host_pids:
            check("the host is still running before the SIGTERM", running(host_pids[0]), host_pids)
            os.kill(host_pids[0], signal.SIGTERM)
            check("SIGTERM ends the host", eventually(lambda: not running(host_pids[0])))
        path = os.path.join(os.environ["XDG_DATA_HOME"], "net.vessiq.launcher", "slow-settings.json")
        saved = json.load(open(path)) if os.path.exists(path) else None
        check("a store is saved when SIGTERM ends the host", saved == {"kept": "on SIGTERM"}, saved)
    finally:
        d.close()


def text_of(s, css):
    return s.call("POST", "/execute/sync", {"script": (
        "const e = document.querySelector(arguments[0]); return e && e.textContent;"), "args": [css]})


def read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def broken_files(_host, vessiq):
    """A settings file that is not JSON is kept aside and the launcher starts from the defaults; the folder
    chosen then is written and comes back at the next start. A catalogue that cannot be read is shown, with
    why, in place of the scan."""
    root = tempfile.mkdtemp()
    try:
        resources = os.path.join(root, "resources")
        games = os.path.join(root, "games")
        os.makedirs(resources)
        os.makedirs(games)
        with open(os.path.join(resources, "game.db"), "w") as f:
            f.write("x" * 4096)
        data = os.path.join(os.environ["XDG_DATA_HOME"], "net.vessiq.launcher")
        os.makedirs(data)
        settings = os.path.join(data, "launcher-settings.json")
        broken = '{"game-directory": "/srv/ga'
        with open(settings, "w") as f:
            f.write(broken)
        args = ["--automation", f"--dialog-answer={games}", f"--resource-dir={resources}"]
        reason = f"{resources}/game.db: file is not a database"
        d = Driver()
        try:
            s = Session(d, vessiq, args)
            check("a broken settings file: the page asks for a folder", s.wait_for(
                "document.querySelector('.empty-state-title')?.textContent === 'Please select a game folder'"))
            # The page may ask before its store has been loaded.
            check("the broken text is kept aside",
                  eventually(lambda: read_file(settings + ".broken") == broken), read_file(settings + ".broken"))
            click(s, ".empty-state .ghost-btn")
            check("the page says the catalogue could not be read", s.wait_for(
                "document.querySelector('.catalogue-error .empty-state-title')?.textContent"
                " === 'The game catalogue could not be read'"), text_of(s, ".grid-wrap"))
            check("and why", text_of(s, ".catalogue-error .empty-state-hint") == reason,
                  text_of(s, ".catalogue-error .empty-state-hint"))
            stored = lambda: json.loads(read_file(settings) or "{}").get("game-directory")
            check("the chosen folder is written over the defaults", eventually(lambda: stored() == games), stored())
            s.close()

            s = Session(d, vessiq, args)
            check("the next start reads the folder back and shows the catalogue's failure again", s.wait_for(
                f"document.querySelector('.catalogue-error .empty-state-hint')?.textContent === {json.dumps(reason)}"),
                text_of(s, ".grid-wrap"))
            check("the broken text stays aside", read_file(settings + ".broken") == broken)
            check("nothing is said of the settings, which are saved", text_of(s, ".notices") == "",
                  text_of(s, ".notices"))
            s.close()

            # When the broken file cannot be moved aside (its ".broken" name is a folder with files), nothing
            # can be saved: the page says so, with the reason, and the broken text is left as it was.
            os.remove(settings + ".broken")
            os.makedirs(os.path.join(settings + ".broken", "kept"))
            with open(settings, "w") as f:
                f.write(broken)
            s = Session(d, vessiq, args)
            notice = ".notice[data-notice=settings] .notice-text"
            check("settings that cannot be saved are named on the page", s.wait_for(
                f"document.querySelector({json.dumps(notice)})?.textContent.startsWith('Settings cannot be saved: ')"),
                text_of(s, ".grid-wrap"))
            got = text_of(s, notice) or ""
            check("with the reason", f"store file {settings} is broken" in got and "cannot be moved aside: " in got,
                  got)
            click(s, ".empty-state .ghost-btn")
            check("a folder chosen then is used", s.wait_for("document.querySelector('.catalogue-error')"))
            check("and the notice stays", (text_of(s, notice) or "").startswith("Settings cannot be saved: "),
                  text_of(s, ".grid-wrap"))
            check("the broken text is left in place", read_file(settings) == broken, read_file(settings))
            s.close()
        finally:
            d.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def children(pid):
    """The live child processes of `pid`."""
    found = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return {int(p) for p in found if running(int(p))}


def running(pid):
    """Whether `pid` is a live process (not gone, not a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def main_window(_host, vessiq):
    d = Driver()
    try:
        s = Session(d, vessiq, ["--automation"])
        check("vessiq shows the launcher page", s.wait_for("document.querySelector('.launcher')"))
        rect = s.call("GET", "/window/rect")
        check("the main window is 1526x1120", (rect["width"], rect["height"]) == (1526, 1120), rect)
        check("the page title", s.call("GET", "/title") == "Quorvin Launcher", s.call("GET", "/title"))
        got = s.invoke("plugin:window|title")
        check("the window title is the product name", got == {"ok": "quorvin-launcher"}, got)
        got = s.call("POST", "/execute/sync", {"script": "return navigator.language;", "args": []})
        check("the page sees a real language", isinstance(got, str) and got.lower().startswith("en"), got)
        got = s.script("const done = arguments[0];"
                       "document.fonts.load('40px \"Bebas Neue\"').then(f => done(f.length), e => done(String(e)));")
        check("the display font comes from the embedded files", got == 1, got)
        s.close()
    finally:
        d.close()


REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def demo_library(resources, root):
    """The demo games of the catalogue as a peer serves them (archives, scripts, "version.ini"), and the peers'
    identity for the runtime."""
    db = sqlite3.connect(f"file:{os.path.join(resources, 'game.db')}?mode=ro", uri=True)
    ids = sorted(row[0] for row in db.execute("SELECT game_id FROM games"))
    db.close()
    games = os.path.join(root, "games")
    subprocess.run(["bash", os.path.join(REPO, "scripts", "make-demo-games.sh"), games], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["bash", os.path.join(REPO, "scripts", "make-identity.sh"), os.path.join(root, "identity")],
                   check=True, stdout=subprocess.DEVNULL)
    os.environ["VESSIQ_IDENTITY_DIR"] = os.path.join(root, "identity")
    os.environ["VESSIQ_DEMO_LOG"] = os.path.join(root, "demo-runs.log")
    return ids, games


def click_card_action(s, game):
    """The card's primary button, scrolled into view first (cards off screen are not laid out)."""
    css = f'.grid .card[data-game-id="{game}"] .act-btn'
    s.call("POST", "/execute/sync", {"script": "document.querySelector(arguments[0]).scrollIntoView({block: 'center'});"
                                     " return 1;", "args": [css]})
    painted(s)
    click(s, css)


def double_click(s, css, gap_ms):
    """Two presses of the mouse's left button on the element, `gap_ms` apart, as a person's double click."""
    element = s.call("POST", "/element", {"using": "css selector", "value": css})
    origin = {"element-6066-11e4-a52e-4f735466cecf": list(element.values())[0]}
    press_release = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    s.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                             "actions": [{"type": "pointerMove", "origin": origin, "x": 0, "y": 0},
                                                         *press_release, {"type": "pause", "duration": gap_ms},
                                                         *press_release]}]})
    s.call("DELETE", "/actions")


def read_lines(path):
    return (read_file(path) or "").splitlines()


def card_label(s, game):
    return s.call("POST", "/execute/sync", {"script": (
        "const l = document.querySelector(`.grid .card[data-game-id=\"${arguments[0]}\"] .act-label`);"
        " return l && l.textContent;"), "args": [game]})


def check_commands(s, cases, when):
    for cmd, args, want in cases:
        got = s.invoke(cmd, args)
        ok = want(got) if callable(want) else got == want
        check(f"{when}: {cmd} answers as the table says", ok, (args, got))


def backend(_host, vessiq):
    root = tempfile.mkdtemp()
    try:
        ids, games = demo_library(os.path.dirname(vessiq), root)
        d = Driver()
        try:
            backend_session(d, vessiq, ids, games)
        finally:
            d.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def backend_session(d, vessiq, ids, games):
    s = Session(d, vessiq, ["--automation", f"--dialog-answer={games}"])
    check("vessiq shows the launcher page", s.wait_for("document.querySelector('.launcher') && window.__vessiq_ipc"))
    player = {"language": "de", "username": "Anna"}
    is_picture = lambda got: str(got.get("ok", "")).startswith("data:image/jpeg;base64,/9j/")
    check_commands(s, [
        ("request_games", {}, {"ok": None}),
        ("get_peer_count", {}, {"ok": 0}),
        ("install_game", {"id": ids[0], **player}, {"ok": False}),
        ("update_game", {"id": ids[0], **player}, {"ok": False}),
        ("game_directory_exists", {"path": games}, {"ok": True}),
        ("game_directory_exists", {"path": games + "/none"}, {"ok": False}),
        ("get_game_thumbnail", {"gameId": ids[0]}, is_picture),
        ("get_game_thumbnail", {"gameId": "../game"}, lambda got: "err" in got),
        ("get_unpack_logs", {}, {"ok": []}),
        ("Get_peer_count", {}, {"err": "command Get_peer_count not found"}),
    ], "before a game folder")

    # The folder chosen in the settings (the test answers the dialog) starts the peer runtime, whose library
    # scan puts every catalogue game on the grid.
    check("listener for peer-local-ready", listen_into(s, "peer-local-ready", "__ready") is True)
    check("listener for peer-runtime-failed", listen_into(s, "peer-runtime-failed", "__failed") is True)
    click(s, ".kebab-btn")
    s.wait_for("document.querySelector('.kebab-menu')")
    click(s, ".kebab-menu button:first-child")
    check("the settings show the folder field", s.wait_for("document.querySelector('.folder-field-btn')"))
    click(s, ".folder-field-btn")
    check("choosing the folder starts the peer runtime", s.wait_for("window.__ready.length === 1", timeout=30),
          s.call("POST", "/execute/sync", {"script": "return [window.__ready, window.__failed];", "args": []}))
    check("the grid shows the demo catalogue",
          s.wait_for(f"document.querySelectorAll('.grid .card').length === {len(ids)}", timeout=30))
    check("every catalogue game has its card",
          all(s.wait_for(f"document.querySelector('.grid .card[data-game-id=\"{g}\"]')") for g in ids))
    check("cards on screen show their pictures", s.wait_for(
        "(() => { const imgs = [...document.querySelectorAll('.grid .card .cover-image')];"
        " return imgs.length > 0 && imgs.every(i => i.src.startsWith('blob:')"
        " && i.complete && i.naturalWidth > 0); })()", timeout=20))
    escape = "\ue00c"
    s.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": escape}, {"type": "keyUp", "value": escape}]}]})
    check("Escape closes the settings", s.wait_for("!document.querySelector('.modal-scrim')"))

    # Install from the card: the archives go through `unrar` beside the launcher, each into the extraction log;
    # then Play runs the setup hidden and the start script, with the installed player name.
    game = ids[0]
    check("a downloaded game offers Install", card_label(s, game) == "Install", card_label(s, game))
    click_card_action(s, game)
    deadline = time.time() + 60
    while time.time() < deadline and card_label(s, game) != "Play":
        time.sleep(0.1)
    check("the installed game offers Play", card_label(s, game) == "Play", card_label(s, game))
    logs = s.invoke("get_unpack_logs")
    check("each archive left a successful extraction log entry",
          len(logs.get("ok", [])) >= 1 and all(e["success"] and e["status_code"] == 0 for e in logs["ok"]), logs)
    if os.geteuid() == 0:  # elsewhere the scripts would ask for pkexec
        click_card_action(s, game)
        runs = os.environ["VESSIQ_DEMO_LOG"]
        deadline = time.time() + 20
        while time.time() < deadline and (not os.path.exists(runs) or open(runs).read().count("\n") < 2):
            time.sleep(0.1)
        lines = sorted(open(runs).read().splitlines()) if os.path.exists(runs) else []
        check("Play ran the setup and the start script with the installed settings",
              len(lines) == 2 and lines[0].startswith(f"game_setup id={game} language=en player=Commander")
              and lines[1].startswith(f"game_start id={game} ") and "account=Commander game-language=english" in
              lines[1], lines)
        # A double click, fast or slow, starts the game once; Play comes back once the game had time to show.
        for gap in (80, 150, 300):
            back = eventually(lambda: card_label(s, game) == "Play")
            starts = len(read_lines(runs))
            double_click(s, f'.grid .card[data-game-id="{game}"] .act-btn', gap)
            started = eventually(lambda: len(read_lines(runs)) > starts)
            # Once Play is back the game has had the time to show: a second copy would have started by then.
            back = back and started and eventually(lambda: card_label(s, game) == "Play", timeout=LIMIT + 10)
            got = read_lines(runs)
            check(f"clicks {gap} ms apart start the game once", back and len(got) == starts + 1
                  and got[-1].startswith(f"game_start id={game} "), got[starts:])

    check_commands(s, [
        ("request_games", {}, {"ok": None}),
        ("get_peer_count", {}, {"ok": 0}),
        ("install_game", {"id": ids[0], **player}, {"ok": False}),  # installed already
        ("install_game", {"id": ids[5], **player}, {"ok": True}),
        ("update_game", {"id": ids[1], **player}, {"ok": True}),
        ("uninstall_game", {"id": ids[2]}, {"ok": True}),
        ("remove_downloaded_game", {"id": ids[3]}, {"ok": True}),
        ("remove_downloaded_game", {"id": "not-in-catalogue"}, {"ok": False}),
        ("cancel_download", {"id": ids[4]}, {"ok": False}),
        ("run_game", {"id": ids[4], **player}, {"ok": None}),
        ("start_server", {"id": ids[4], **player}, {"ok": False}),
        ("open_game_files", {"id": "not-in-catalogue"}, {"ok": False}),
        ("game_directory_exists", {"path": games}, {"ok": True}),
        ("update_game_directory", {"path": games}, {"ok": None}),
        ("get_game_thumbnail", {"gameId": ids[-1]}, is_picture),
        ("get_unpack_logs", {}, lambda got: len(got.get("ok", [])) >= 1),
        ("uninstall_game", {"id": 5}, lambda got: got.get("err", "").startswith("invalid args `id` for command")),
    ], "with the runtime")

    # A page of another origin never runs inside the launcher, so no call can come from one.
    got = s.script("""const [probe, done] = arguments; const got = [];
      window.addEventListener('message', m => got.push(m.data));
      const frame = (setup) => { const f = document.createElement('iframe'); setup(f);
        f.onload = () => got.push('loaded'); document.body.appendChild(f); };
      frame(f => { f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = probe; });
      frame(f => { f.src = 'data:text/html,' + encodeURIComponent(probe); });
      frame(f => { f.src = URL.createObjectURL(new Blob([probe], {type: 'text/html'})); });
      setTimeout(() => done(got), 1500);""",
                   "<script>parent.postMessage('ran', '*'); window.webkit.messageHandlers.vessiq.postMessage("
                   "{kind: 'invoke', cmd: 'request_games', args: {}}).then(v => parent.postMessage('answered', '*'),"
                   " e => parent.postMessage('refused: ' + e, '*'));</script>")
    check("frames of another origin run nothing and reach no command", got == [], got)
    s.call("POST", "/execute/sync", {"script": "location.href = 'data:text/html,<p>x</p>'; return 1;", "args": []})
    time.sleep(0.5)
    got = s.call("POST", "/execute/sync", {"script": "return location.origin;", "args": []})
    check("the launcher stays on its own origin", got == "app://localhost", got)

    # The menu opens the extraction log once, at 900 x 700; a second opening brings it forward.
    main_handle = s.call("GET", "/window")
    new = open_log_window(s)
    check("the menu opened the Unpack Logs window", len(new) == 1, new)
    log_focused = lambda: s.invoke("plugin:window|is_focused", {"label": "unpack-logs"}) == {"ok": True}
    s.invoke("plugin:window|set_focus", {"label": "main"})
    deadline = time.time() + 10
    while time.time() < deadline and log_focused():
        time.sleep(0.05)
    check("the main window can take the focus back", not log_focused())
    open_unpack_logs_from_menu(s)
    deadline = time.time() + 10
    while time.time() < deadline and not log_focused():
        time.sleep(0.05)
    check("a second opening focuses the log window", log_focused())
    check("a second opening makes no second window", len(s.call("GET", "/window/handles")) == 2)
    s.call("POST", "/window", {"handle": new[0]})
    rect = s.call("GET", "/window/rect")
    check("the Unpack Logs window is 900x700", (rect["width"], rect["height"]) == (900, 700), rect)
    check("the log window lists the extractions with their badges", s.wait_for(
        "document.querySelectorAll('.unpack-log-list-item').length >= 1 &&"
        " [...document.querySelectorAll('.unpack-log-list-badge')].some(b => b.textContent === 'OK')"))
    s.call("POST", "/window", {"handle": main_handle})
    s.close()


USER = "nobody"


def as_user(vessiq, root):
    """A program that runs `vessiq` as the unprivileged USER, with a home, data folders and the display's key of
    its own under `root`; WebKitWebDriver starts it as it would start `vessiq`. Answers the program and the
    launcher's data folder."""
    import pwd
    user = pwd.getpwnam(USER)
    home = os.path.join(root, "home")
    for sub in ("data", "config", "cache"):
        os.makedirs(os.path.join(home, sub))
    xauth = os.path.join(root, "xauthority")
    shutil.copyfile(os.environ["XAUTHORITY"], xauth)
    for path in [home, xauth] + [os.path.join(home, sub) for sub in ("data", "config", "cache")]:
        os.chown(path, user.pw_uid, user.pw_gid)
    program = os.path.join(root, "vessiq-as-user")
    with open(program, "w") as f:
        f.write("#!/bin/sh\n"
                f"export HOME='{home}' XDG_DATA_HOME='{home}/data' XDG_CONFIG_HOME='{home}/config'"
                f" XDG_CACHE_HOME='{home}/cache' XAUTHORITY='{xauth}'\n"
                f"exec setpriv --reuid={user.pw_uid} --regid={user.pw_gid} --clear-groups '{vessiq}' \"$@\"\n")
    os.chmod(program, 0o755)
    return program, os.path.join(home, "data", "net.vessiq.launcher")


def card_status(s, game):
    return text_of(s, f'.grid .card[data-game-id="{game}"] .card-status.is-error')


def kebab_entry(s, label):
    click(s, ".kebab-btn")
    s.wait_for("document.querySelector('.kebab-menu')")
    s.call("POST", "/execute/sync", {"script": (
        "[...document.querySelectorAll('.kebab-menu button')].find(b => b.textContent === arguments[0]).click();"
        " return 1;"), "args": [label]})


def user_session(d, program, data, ids, games):
    """The launcher as a user: the peers' key unreadable, then readable; installs and an uninstall in folders
    the user cannot write; Play through a real pkexec that no authority answers."""
    import pwd
    user = pwd.getpwnam(USER)
    key = os.path.join(os.environ["VESSIQ_IDENTITY_DIR"], "key.pem")
    s = Session(d, program, ["--automation"])
    check("the launcher runs as the user", s.wait_for("document.querySelector('.launcher') && window.__vessiq_ipc"))
    title = ".runtime-error .empty-state-title"
    check("a runtime that cannot start is named in place of the library", s.wait_for(
        f"document.querySelector({json.dumps(title)})?.textContent === 'Peer networking could not start'"),
        text_of(s, ".grid-wrap"))
    why = text_of(s, ".runtime-error .empty-state-hint") or ""
    check("with the reason", "key.pem" in why and why.endswith("Permission denied") and "No games yet" not in
          (text_of(s, ".grid-wrap") or ""), why)

    os.chown(key, user.pw_uid, user.pw_gid)
    kebab_entry(s, "Refresh library")
    check("once the key can be read, Refresh library starts the runtime and the games show", s.wait_for(
        f"document.querySelectorAll('.grid .card').length === {len(ids)}", timeout=LIMIT + 30),
        text_of(s, ".grid-wrap"))
    check("and the failure is gone", text_of(s, ".grid-wrap").find("Peer networking") < 0, text_of(s, ".grid-wrap"))

    # An install that fails before the extraction (the game's folder cannot be written) says why on the card.
    locked = ids[0]
    os.chmod(os.path.join(games, locked), 0o555)
    click_card_action(s, locked)
    check("an install that cannot write says why", s.wait_for(
        f"document.querySelector('.grid .card[data-game-id=\"{locked}\"] .card-status.is-error')"
        "?.textContent.startsWith('Install failed: ')", timeout=LIMIT + 30), card_status(s, locked))
    check("and the reason is the system's", "Permission denied" in (card_status(s, locked) or ""),
          card_status(s, locked))
    os.chmod(os.path.join(games, locked), 0o755)

    game = ids[1]
    click_card_action(s, game)
    check("a game the user can write installs", eventually(lambda: card_label(s, game) == "Play", timeout=90),
          card_label(s, game))
    # pkexec with no authority to ask refuses at once (127): the setup, then with the setup done the start.
    for script in ("game_setup.cmd", "game_start.cmd"):
        if script == "game_start.cmd":
            marker = os.path.join(data, "games", game, "setup_done")
            os.makedirs(os.path.dirname(marker), exist_ok=True)
            open(marker, "w").close()
        eventually(lambda: card_label(s, game) == "Play")
        click_card_action(s, game)
        want = (f"Play failed: failed to run {script}: /usr/bin/pkexec did not run it:"
                " the elevation was refused or failed (status 127)")
        check(f"a refused elevation of {script} says so on the card", s.wait_for(
            f"document.querySelector('.grid .card[data-game-id=\"{game}\"] .card-status.is-error')"
            f"?.textContent === {json.dumps(want)}", timeout=LIMIT + 10), card_status(s, game))

    os.chmod(os.path.join(games, game), 0o555)
    painted(s)
    click(s, f'.card[data-game-id="{game}"] .card-title')
    s.wait_for("document.querySelector('.modal')")
    s.call("POST", "/execute/sync", {"script": (
        "[...document.querySelectorAll('.modal-actions button')].find(b => b.textContent === 'Uninstall').click();"
        " return 1;"), "args": []})
    check("an uninstall that cannot write says why in the details", s.wait_for(
        "document.querySelector('.modal-status.is-error')?.textContent.startsWith('Uninstall failed: ')",
        timeout=LIMIT + 30), text_of(s, ".modal"))
    check("with the system's reason", "Permission denied" in (text_of(s, ".modal-status") or ""),
          text_of(s, ".modal-status"))
    os.chmod(os.path.join(games, game), 0o755)
    s.close()


def as_a_user(_host, vessiq):
    if os.geteuid() != 0:
        print("skipped: running the launcher as another user needs root")
        sys.exit(77)
    root = tempfile.mkdtemp()
    try:
        os.chmod(root, 0o755)
        ids, games = demo_library(os.path.dirname(vessiq), root)
        program, data = as_user(vessiq, root)
        import pwd
        user = pwd.getpwnam(USER)
        subprocess.run(["chown", "-R", f"{user.pw_uid}:{user.pw_gid}", games], check=True)
        os.makedirs(data)
        with open(os.path.join(data, "launcher-settings.json"), "w") as f:
            json.dump({"game-directory": games}, f)
        subprocess.run(["chown", "-R", f"{user.pw_uid}:{user.pw_gid}", os.path.dirname(data)], check=True)
        d = Driver()
        try:
            user_session(d, program, data, ids, games)
        finally:
            d.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


# The focused control as "<dialog class>|<name>"; the dialog part is empty outside a dialog.
FOCUSED = ("(() => { const e = document.activeElement;"
           " const name = e.getAttribute('aria-label') || e.textContent.trim() || e.tagName;"
           " return `${e.closest('.modal')?.className ?? ''}|${name}`; })()")
TAB, SHIFT, ENTER, ESCAPE = "\ue004", "\ue008", "\ue007", "\ue00c"


def press(s, *keys):
    """Real key events through the driver: the keys go down in order and come up in reverse (a chord)."""
    actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
    s.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})


def focused(s):
    return s.call("POST", "/execute/sync", {"script": f"return {FOCUSED};", "args": []})


def focus_after(s, keys, want):
    """Presses the chord `keys` and answers where focus went once it is `want` or a few seconds have passed."""
    press(s, *keys)
    s.wait_for(f"{FOCUSED} === {json.dumps(want)}", timeout=5)
    return focused(s)


def walk(s, keys, wants):
    """Where focus lands on each press of `keys`, up to the first place that is not the wanted one."""
    seen = []
    for want in wants:
        seen.append(focus_after(s, keys, want))
        if seen[-1] != want:
            break
    return seen


def focus(s, css):
    s.call("POST", "/execute/sync", {"script": "document.querySelector(arguments[0]).focus(); return 1;",
                                     "args": [css]})


def search_keys_stay(s, where, at):
    """"/" and Ctrl+F with a dialog open leave focus at `at`, and the keys typed after them reach no search."""
    press(s, "/")
    press(s, "\ue009", "f")
    press(s, "z")
    got = [focused(s), s.call("POST", "/execute/sync", {
        "script": "return document.querySelector('.search input').value;", "args": []})]
    check(f"{where}: \"/\" and Ctrl+F leave the search alone", got == [at, ""], got)


GIB = 1073741824


def listed_game(game_id, name, **over):
    return {"id": game_id, "name": name, "description": "", "release_year": "", "publisher": "", "max_players": 8,
            "version": "", "genre": "Shooter", "size": GIB, "downloaded": False, "installed": False,
            "availability": "Ready", "ovk_game_version": None, "local_version": None, "peer_count": 1,
            "can_host_server": False, **over}


# A library with a game in each state that changes the dialog's controls.
LIBRARY = {"games": [
    listed_game("quake", "Quake", installed=True, downloaded=True, peer_count=3, publisher="id Software",
                release_year="1996", local_version="20240131", ovk_game_version="20240131", can_host_server=True,
                description="Fight<br>horrors."),
    listed_game("ut", "Unreal Tournament 2004", downloaded=True, peer_count=0, genre="Arena"),
    listed_game("cs", "Counter-Strike 1.6", peer_count=4),
], "active_operations": [{"id": "cs", "operation": "Downloading"}]}
PROGRESS = {"id": "cs", "downloaded_bytes": 450 * 1048576, "total_bytes": GIB, "bytes_per_second": 12300000,
            "active_peer_count": 2}


def show_library(s):
    """Stores a game folder, reloads the page and sends it LIBRARY until its cards show (the page listens only
    once it has started)."""
    rid = s.invoke("plugin:store|load", {"path": "launcher-settings.json", "options": {"autoSave": True}})
    s.invoke("plugin:store|set", {"rid": rid.get("ok"), "key": "game-directory", "value": "/"})
    s.call("POST", "/execute/sync", {"script": "location.reload(); return 1;", "args": []})
    cards = " && ".join(f"document.querySelector('.grid .card[data-game-id=\"{g['id']}\"]')" for g in LIBRARY["games"])
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        if wait_through_reload(s, "window.__vessiq_ipc && document.querySelector('.launcher')", timeout=LIMIT):
            s.invoke("plugin:event|emit", {"event": "games-list-updated", "payload": LIBRARY})
            s.invoke("plugin:event|emit", {"event": "game-download-progress", "payload": PROGRESS})
            if s.wait_for(cards, timeout=1):
                return True
    return False


AXE = os.path.join(REPO, "ui", "node_modules", "axe-core", "axe.min.js")


def axe_findings(s):
    """axe-core's serious and critical findings on the page as it is, colour contrast aside (the palette is
    given). The first call loads axe into the page."""
    if not s.call("POST", "/execute/sync", {"script": "return !!window.axe;", "args": []}):
        with open(AXE) as f:
            s.call("POST", "/execute/sync", {"script": f.read() + "\nreturn 1;", "args": []})
    return s.script(
        "const done = arguments[0];"
        "axe.run(document, {rules: {'color-contrast': {enabled: false}}, resultTypes: ['violations']}).then("
        " r => done(r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')"
        "  .map(v => `${v.id}: ${v.nodes.map(n => n.target.join(' ')).join(', ')}`)),"
        " e => done([`axe failed: ${e}`]));")


def dialogs(host, _vessiq):
    """In WebKit as in Chromium, a dialog holds the keyboard: it takes focus when it opens, Tab and Shift+Tab
    stay inside, "/" and Ctrl+F do not reach the search behind it, Escape closes it and focus returns to the
    control that opened it. axe-core finds nothing serious on the grid or in the dialogs."""
    d = Driver()
    try:
        s = Session(d, host, ["--automation"])
        check("the library shows", show_library(s))
        got = axe_findings(s)
        check("axe: the grid", got == [], got)

        focus(s, '.card[data-game-id="quake"] .card-title')
        got = focus_after(s, [ENTER], "modal|Close")
        check("Enter on a card's title opens its details with focus on Close", got == "modal|Close", got)
        check("the page behind the dialog is inert",
              s.wait_for("document.querySelector('.topbar').closest('[inert]')"
                         " && document.querySelector('.grid-wrap').inert"))
        ring = ["modal|Play", "modal|Start Server", "modal|Uninstall", "modal|View Files", "modal|Close"]
        got = walk(s, [TAB], ring)
        check("details: Tab cycles through the dialog's controls", got == ring, got)
        back = ["modal|View Files", "modal|Uninstall"]
        got = walk(s, [SHIFT, TAB], back)
        check("details: Shift+Tab cycles back", got == back, got)
        search_keys_stay(s, "details", "modal|Uninstall")
        got = axe_findings(s)
        check("axe: the details dialog", got == [], got)
        got = focus_after(s, [ESCAPE], "|Quake")
        check("Escape closes the details and focus returns to the card's title",
              got == "|Quake" and s.wait_for("!document.querySelector('.modal-scrim')"), got)

        # Opened by the mouse, then a confirmation above it: the dialog below is inert until it closes.
        painted(s)
        click(s, '.card[data-game-id="ut"] .card-title')
        check("a click on a card opens its details", s.wait_for("document.querySelector('.modal')"))
        got = walk(s, [TAB], ["modal|Install", "modal|Remove files"])
        check("details: Tab reaches Remove files", got[-1:] == ["modal|Remove files"], got)
        got = focus_after(s, [ENTER], "modal confirm-modal|Close")
        check("Enter opens the confirmation with focus on its Close", got == "modal confirm-modal|Close", got)
        ring = ["modal confirm-modal|Cancel", "modal confirm-modal|Remove files", "modal confirm-modal|Close"]
        got = walk(s, [TAB], ring)
        check("confirmation: Tab stays inside it, not in the details below", got == ring, got)
        walk(s, [SHIFT, TAB], ["modal confirm-modal|Remove files", "modal confirm-modal|Cancel"])
        got = focus_after(s, [ENTER], "modal|Remove files")
        check("Cancel closes the confirmation and focus returns to its opener", got == "modal|Remove files", got)
        got = focus_after(s, [ESCAPE], "|Unreal Tournament 2004")
        check("a card opened by the mouse gets focus back", got == "|Unreal Tournament 2004", got)

        painted(s)
        click(s, '.card[data-game-id="cs"] .card-title')
        check("the details of a download show its progress", s.wait_for("document.querySelector('.modal .dl-cancel')"))
        got = axe_findings(s)
        check("axe: the details dialog of a download", got == [], got)
        press(s, ESCAPE)
        s.wait_for("!document.querySelector('.modal-scrim')")

        focus(s, ".kebab-btn")
        press(s, ENTER)
        check("Enter on the menu button opens the menu", s.wait_for("document.querySelector('.kebab-menu')"))
        got = focus_after(s, [ENTER], "modal settings-modal|Close")
        check("Enter on Settings opens the settings with focus on Close", got == "modal settings-modal|Close", got)
        back = ["modal settings-modal|Done", "modal settings-modal|Banner"]
        got = walk(s, [SHIFT, TAB], back)
        check("settings: Shift+Tab cycles back from the first control to the last", got == back, got)
        ring = ["modal settings-modal|Done", "modal settings-modal|Close"]
        got = walk(s, [TAB], ring)
        check("settings: Tab cycles forward", got == ring, got)
        search_keys_stay(s, "settings", "modal settings-modal|Close")
        got = axe_findings(s)
        check("axe: the settings dialog", got == [], got)
        got = focus_after(s, [ESCAPE], "|More")
        check("Escape closes the settings and focus returns to the menu button", got == "|More", got)

        # Opened by the mouse, the settings give focus back to the menu button too.
        focus(s, ".search input")
        click(s, ".kebab-btn")
        s.wait_for("document.querySelector('.kebab-menu')")
        click(s, ".kebab-menu button:first-child")
        check("a click on Settings opens the settings", s.wait_for("document.querySelector('.settings-modal')"))
        got = focus_after(s, [ESCAPE], "|More")
        check("after a click, focus returns to the menu button", got == "|More", got)
        s.close()
    finally:
        d.close()


def long_grid(host, _vessiq):
    """A jump to the end of 500 games sorted A–Z shows the last card, and the view stays at the end, every time."""
    d = Driver()
    try:
        s = Session(d, host, ["--automation"])
        s.wait_for("window.__vessiq_ipc && document.querySelector('.launcher')")
        rid = s.invoke("plugin:store|load", {"path": "launcher-settings.json", "options": {"autoSave": True}})
        s.invoke("plugin:store|set", {"rid": rid.get("ok"), "key": "game-directory", "value": "/"})
        s.invoke("plugin:store|set", {"rid": rid.get("ok"), "key": "ui-settings", "value": {"filter": "all", "sort": "az"}})
        s.call("POST", "/execute/sync", {"script": "location.reload(); return 1;", "args": []})
        games = [listed_game(f"g{i:03}", f"Game {i:03}", size=i + 1) for i in range(500)]
        shown = False
        deadline = time.time() + LIMIT
        while not shown and time.time() < deadline:
            if wait_through_reload(s, "window.__vessiq_ipc && document.querySelector('.launcher')", timeout=LIMIT):
                s.invoke("plugin:event|emit", {"event": "games-list-updated", "payload": {"games": games}})
                shown = s.wait_for("document.querySelector('.results-count')?.textContent === 'Showing 500 of 500 games'"
                                   " && document.querySelector('.card[data-game-id=g000]')", timeout=1)
        check("500 games are listed", shown)
        at_end = ("(() => { const w = document.querySelector('.grid-wrap');"
                  " const last = document.querySelector('.card[data-game-id=g499]');"
                  " if (!last) return 'no last card';"
                  " const r = last.getBoundingClientRect(), v = w.getBoundingClientRect();"
                  " const end = w.scrollHeight - w.clientHeight;"
                  " return Math.abs(w.scrollTop - end) <= 1 && r.top >= v.top && r.bottom <= v.bottom + 1"
                  "  ? 'ok' : `scrollTop ${w.scrollTop} of ${end}, last card ${r.top}–${r.bottom} in ${v.top}–${v.bottom}`; })()")
        for round_ in range(6):
            s.call("POST", "/execute/sync", {"script": (
                "const w = document.querySelector('.grid-wrap'); w.scrollTop = w.scrollHeight; return 1;"), "args": []})
            painted(s)
            painted(s)
            got = s.call("POST", "/execute/sync", {"script": f"return {at_end};", "args": []})
            check(f"jump {round_ + 1} to the end shows the last card, and the view stays there", got == "ok", got)
            s.call("POST", "/execute/sync", {"script": (
                "document.querySelector('.grid-wrap').scrollTop = 0; return 1;"), "args": []})
            painted(s)
        s.close()
    finally:
        d.close()


def run_check(name, *args):
    """Runs the check function `name` of the calling script, prints the summary line and exits with its verdict."""
    started = time.time()
    try:
        getattr(sys.modules["__main__"], name)(*args)
    except Exception as e:  # a broken session fails the check that was running
        check(f"{name} ran to the end", False, repr(e))
    failed = results.count(False)
    print(f"{name}: {len(results) - failed} passed, {failed} failed ({time.time() - started:.1f} s)")
    sys.exit(1 if failed or not results else 0)


if __name__ == "__main__":
    run_check(*sys.argv[1:4])
