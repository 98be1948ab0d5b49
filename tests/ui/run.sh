#!/usr/bin/env bash
# run.sh SUITE NODE UI_DIR: "rules" runs the Vitest tables, "page" the playwright suite on the built page.
# Exit 77 (skipped) when what the suite needs is not installed.
set -u
suite=$1 node=$2 ui=$3
if [ -n "${VESSIQ_UI_SKIP:-}" ]; then
  echo "skipped: $VESSIQ_UI_SKIP"
  exit 77
fi
if [ -z "$node" ] || [ ! -x "$node" ] || [ ! -d "$ui/node_modules" ]; then
  echo "skipped: Node.js or ui/node_modules is missing (scripts/setup-ui.sh installs them)"
  exit 77
fi
cd "$ui" || exit 1
case $suite in
  rules) exec "$node" node_modules/vitest/vitest.mjs run ;;
  page)
    chromium=${VESSIQ_CHROMIUM:-/usr/bin/chromium}
    if [ ! -x "$chromium" ]; then
      echo "skipped: $chromium is not installed (scripts/setup-ui.sh installs it)"
      exit 77
    fi
    if [ ! -f "${VESSIQ_UI_DIST:-}/index.html" ]; then
      echo "the built page is missing: ${VESSIQ_UI_DIST:-VESSIQ_UI_DIST is not set}" >&2
      exit 1
    fi
    exec "$node" --test e2e/launcher.test.mjs ;;
  *) echo "unknown suite $suite" >&2; exit 2 ;;
esac
