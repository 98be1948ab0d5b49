#!/usr/bin/env bash
# An event's soak on this machine: peers that serve, download, install, uninstall and remove games while faults
# hit them on a schedule, and how right their peer tables stay.
#
#   scripts/lan-soak.sh [--peers 12] [--minutes 10] [--seed 1] [FLAGS...]     (root)
#   scripts/lan-soak.sh --help | --schedule-only ...                          (prints; no root needed)
#
# N vessiq-peerd (the release build's, or the one named by VESSIQ_PEERD) run with mDNS in namespaces on one bridge
# (netns-lib.sh). The first peers serve the games; the others download them (--commands, --test-unpacker) and
# install, uninstall and remove them. Every --fault-every seconds one peer without a fault gets one: SIGKILL and a
# restart, SIGSTOP, its link down, or loss and a rate limit (nftables and tbf). The seed makes the schedule and
# the games. Printed: downloads started, completed and failed with their reasons (and whether a peer holding the
# game was reachable then), byte-exact checks of every completed and installed copy, leftovers that would block
# later work, crashes and sanitizer reports, each peer's processor time and RSS, and after each fault's end and
# each restart's announcement the time until every table is right again. The exit status is 1 when a byte was
# wrong, a peer crashed or a leftover blocks later work. Namespaces, processes and files go on every way out.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
soak="$top/scripts/soak/run.py"
# shellcheck source=netns-lib.sh
source "$top/scripts/netns-lib.sh"
peers=12
args=("$@")
for ((k = 0; k < ${#args[@]}; k++)); do
  case "${args[k]}" in
    -h | --help | --schedule-only) exec python3 -B "$soak" "$@" ;;
    --peers) peers=${args[k + 1]:-} ;;
  esac
done
if ! [[ $peers =~ ^[0-9]+$ ]] || [ "$peers" -lt 2 ] || [ "$peers" -gt 60 ]; then
  echo "lan-soak: --peers takes 2 to 60" >&2
  exit 2
fi
peerd=${VESSIQ_PEERD:-$top/build/release/tools/vessiq-peerd/vessiq-peerd}
problem=""
[ -x "$peerd" ] || problem="no $peerd (cmake --preset release && cmake --build --preset release)"
[ "$(id -u)" -eq 0 ] || problem="needs root for network namespaces"
if [ -n "$problem" ]; then
  echo "lan-soak: $problem" >&2
  exit 1
fi

prefix="vk$$"
work=$(mktemp -d)
trap 'netns_cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
netns_peers "$prefix" "$peers"
bash "$top/scripts/make-identity.sh" "$work/identity" >/dev/null

python3 -B "$soak" --peerd "$peerd" --prefix "$prefix" --work "$work" --identity "$work/identity" "$@"
