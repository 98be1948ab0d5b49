#!/usr/bin/env bash
# run.sh PYTHON3 e2e_test.py CHECK VESSIQ VESSIQ_PEERD: three network namespaces on one bridge, then the check
# under its own Xvfb display in the first (tests/gui/run.sh); everything made is removed on every way out.
# Exit 77 (skipped) only without root, which namespaces need.
set -u
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for network namespaces"
  exit 77
fi
for tool in xvfb-run WebKitWebDriver tc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (scripts/setup.sh installs it)"
    exit 1
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
python=$1
shift
prefix="ve$$"
# shellcheck source=../../scripts/netns-lib.sh
source "$here/../../scripts/netns-lib.sh"
trap netns_cleanup EXIT
trap 'exit 130' INT TERM
netns_bridge "$prefix"
for i in 1 2 3; do netns_member "$prefix" "$i"; done
VESSIQ_GUI_NETNS="$prefix-1" bash "$here/../gui/run.sh" "$python" "$@" "$prefix"
