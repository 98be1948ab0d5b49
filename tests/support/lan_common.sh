# Sourced by the lan tests of vessiq-peerd: skips (exit 77) without root or network namespaces, sets $here (the
# sourcing test's folder), $scripts (the repository's scripts/) and $netns, makes $work (removed on exit unless
# KEEP is set) with the peers' shared identity in $work/identity, and defines fail, which prints the namespaces'
# output ($out) and the reason, then exits 1.
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
netns="$scripts/netns.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
ip netns list >/dev/null 2>&1 || { echo "no network namespaces"; exit 77; }
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
bash "$scripts/make-identity.sh" "$work/identity" >/dev/null
fail() { echo "${out:-}"; echo "FAIL: $*"; exit 1; }
