"""Opens the launcher through WebKitWebDriver, waits until its catalogue (and the given number of peers) shows and
saves a screenshot of the window. Usage: demo-screenshot.py VESSIQ PNG PEERS (run under Xvfb by scripts/run.sh)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
from wd_test import Driver, Session, screenshot  # noqa: E402

vessiq, png, peers = sys.argv[1], sys.argv[2], int(sys.argv[3])
driver = Driver()
try:
    session = Session(driver, vessiq, ["--automation"])
    if not session.wait_for("document.querySelectorAll('.grid .card').length > 0", timeout=60):
        print("demo-screenshot: the catalogue did not show within 60 s", file=sys.stderr)
    if peers and not session.wait_for(
            f"(document.querySelector('.brand-peers') || {{}}).textContent === '{peers}'", timeout=60):
        print(f"demo-screenshot: the brand did not show {peers} peers within 60 s", file=sys.stderr)
    # The covers: every card on screen has had its picture answered, and every picture has loaded and decoded;
    # the shot then waits until the window has drawn them.
    if not session.wait_for("(() => { const on = c => c.getBoundingClientRect().top < innerHeight;"
                            " const covers = [...document.querySelectorAll('.grid .card .cover')].filter(on);"
                            " return covers.length > 0 && covers.every(c => c.dataset.cover !== 'pending')"
                            " && [...document.querySelectorAll('.grid .card .cover-image')].filter(on)"
                            ".every(i => i.complete && i.naturalWidth > 0); })()", timeout=60):
        print("demo-screenshot: the covers did not load within 60 s", file=sys.stderr)
    session.script("const done = arguments[arguments.length - 1];"
                   "const imgs = [...document.querySelectorAll('.grid .card .cover-image')]"
                   ".filter(i => i.getBoundingClientRect().top < innerHeight);"
                   "Promise.all(imgs.map(i => i.decode().catch(() => null))).then(() => done(null));")
    with open(png, "wb") as f:
        f.write(screenshot(session))
    session.close()
finally:
    driver.close()
