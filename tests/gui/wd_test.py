"""End-to-end checks of the shell and the embedded page, driven by WebKitWebDriver (plain urllib, no client
library). Usage: wd_test.py CHECK GUI_HOST VESSIQ. Prints one line per check and "N passed, N failed"."""

import json
import os
import socket
import subprocess
import sys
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
        self.id = driver.call("POST", "/session", caps)["sessionId"]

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


def open_unpack_logs_from_menu(s):
    """The launcher's overflow menu, then its last entry, "Unpack logs"."""
    click(s, ".kebab-btn")
    s.wait_for("document.querySelector('.kebab-menu')")
    click(s, ".kebab-menu button:last-child")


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
        handles = s.call("GET", "/window/handles")
        main_handle = s.call("GET", "/window")
        open_unpack_logs_from_menu(s)
        eventually(lambda: len(s.call("GET", "/window/handles")) >= 2)
        new = [h for h in s.call("GET", "/window/handles") if h not in handles]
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
            "location.reload(); return 1;"), "args": [game]})
        check("an event sent while the page reloads is not lost",
              s.wait_for("document.querySelector('.card[data-game-id=held]')", timeout=20))
        s.close()
        path = os.path.join(os.environ["XDG_DATA_HOME"], "net.vessiq.launcher", "launcher-settings.json")
        check("the store file is in the application data folder", eventually(lambda: os.path.exists(path)), path)

        s = Session(d, host, ["--automation"])
        s.wait_for("window.__vessiq_ipc && document.querySelector('.launcher')")
        rid = s.invoke("plugin:store|load", {"path": "launcher-settings.json", "options": opts})
        got = s.invoke("plugin:store|get", {"rid": rid.get("ok"), "key": "ui-settings"})
        check("a value set before exit is read back after a restart", got == {"ok": [value, True]}, got)
        s.close()
    finally:
        d.close()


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


if __name__ == "__main__":
    name, host, vessiq = sys.argv[1:4]
    started = time.time()
    try:
        globals()[name](host, vessiq)
    except Exception as e:  # a broken session fails the check that was running
        check(f"{name} ran to the end", False, repr(e))
    failed = results.count(False)
    print(f"{name}: {len(results) - failed} passed, {failed} failed ({time.time() - started:.1f} s)")
    sys.exit(1 if failed or not results else 0)
