#!/usr/bin/env bash
# run.sh PYTHON3 wd_test.py CHECK GUI_HOST VESSIQ: runs one GUI check under its own Xvfb display, inside the
# network namespace VESSIQ_GUI_NETNS when it is set, else (as root) in a new one with only a loopback. Exit 77
# (skipped) when the GUI test stack is not installed.
set -u
python=$1
shift
if [ -n "${VESSIQ_GUI_SKIP:-}" ]; then
  echo "skipped: $VESSIQ_GUI_SKIP"
  exit 77
fi
for tool in xvfb-run WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup-ui.sh installs it)"
    exit 77
  fi
done
if [ -z "$python" ] || [ ! -x "$python" ]; then
  echo "skipped: python3 is not installed"
  exit 77
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data/data" XDG_CONFIG_HOME="$data/config" XDG_CACHE_HOME="$data/cache"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LANG=${VESSIQ_GUI_LANG:-en_US.UTF-8}
# Each check gets a loopback of its own when it can (root): the driver hands each browser an inspector port
# on 127.0.0.1, and checks side by side must not reach each other's browsers.
netns=()
if [ -n "${VESSIQ_GUI_NETNS:-}" ]; then
  netns=(ip netns exec "$VESSIQ_GUI_NETNS")
elif [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  netns=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
fi
# A random first display number keeps parallel checks from racing for the same free one.
exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1920x1280x24 -nolisten tcp" "${netns[@]}" "$python" "$@"
