# Sourced by the scripts that run peers in network namespaces (bash). Every name starts with a prefix that the
# caller makes unique to its process; netns_cleanup removes what was made and stops what still runs in it.
#
#   netns_bridge PREFIX        namespace PREFIX-br holding the bridge br0
#   netns_member PREFIX I [MTU [HOP_MTU]]
#                              namespace PREFIX-I with lo and lan0 (10.77.0.I/24, MTU default 1500) on that
#                              bridge, whose port has HOP_MTU (default MTU): larger frames are dropped silently
#   netns_loopback PREFIX I    namespace PREFIX-I with only lo (up, multicast on)
#   netns_neighbours PREFIX N  fixes the link addresses of members 1..N in each member's neighbour table
#   netns_peers PREFIX N       the bridge, members 1..N and their fixed neighbour entries (the rigs' LAN)
#
# The kernel keeps one neighbour (ARP) table for all namespaces, and learned entries beyond its limit
# (net.ipv4.neigh.default.gc_thresh3, 1024 by default) are refused: N members that all talk to each other
# learn N × (N − 1) entries, so from about 33 members on, datagrams to some members leave no namespace.
# Fixed entries do not count against the limit; hosts on a real LAN each have a table of their own.
#
# lan0 is not named veth*, which the interface ranking treats as virtual. Addresses exist only inside the
# namespaces. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and iproute2.

netns_made=()

netns_cleanup() {
  local ns
  for ns in "${netns_made[@]}"; do
    # Deleting a namespace kills nothing by itself: stop what still runs in it first.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  netns_made=()
}

netns_bridge() {
  ip netns add "$1-br"
  netns_made+=("$1-br")
  ip -n "$1-br" link add br0 type bridge
  ip -n "$1-br" link set br0 up
}

netns_loopback() {
  ip netns add "$1-$2"
  netns_made+=("$1-$2")
  ip -n "$1-$2" link set lo up
  ip -n "$1-$2" link set lo multicast on
}

netns_member() {
  local prefix=$1 i=$2 ns="$1-$2" mtu=${3:-1500}
  local hop_mtu=${4:-$mtu}
  netns_loopback "$prefix" "$i"
  ip link add "${prefix}p${i}" type veth peer name "${prefix}l${i}"
  ip link set "${prefix}p${i}" netns "$prefix-br"
  ip link set "${prefix}l${i}" netns "$ns"
  ip -n "$ns" link set "${prefix}l${i}" name lan0
  ip -n "$ns" link set lan0 mtu "$mtu"
  ip -n "$prefix-br" link set "${prefix}p${i}" mtu "$hop_mtu"
  ip -n "$ns" addr add "10.77.0.${i}/24" dev lan0
  ip -n "$ns" link set lan0 up
  ip -n "$prefix-br" link set "${prefix}p${i}" master br0
  ip -n "$prefix-br" link set "${prefix}p${i}" up
}

netns_neighbours() {
  local prefix=$1 n=$2 i j
  local macs=()
  for i in $(seq 1 "$n"); do
    macs[i]=$(ip -n "$prefix-$i" -o link show lan0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  done
  for i in $(seq 1 "$n"); do
    for j in $(seq 1 "$n"); do
      [ "$i" -eq "$j" ] || echo "neigh replace 10.77.0.$j lladdr ${macs[j]} dev lan0 nud permanent"
    done | ip -n "$prefix-$i" -batch -
  done
}

netns_peers() {
  local i
  netns_bridge "$1"
  for i in $(seq 1 "$2"); do netns_member "$1" "$i"; done
  netns_neighbours "$1" "$2"
}
