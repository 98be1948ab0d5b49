#!/usr/bin/env python3
"""Browses _vessiq._udp.local. with python3-zeroconf (another mDNS stack) and prints each service's address
and TXT keys as "ZC <addr>:<port> key=value ...". Exits 0 once it has seen the wanted number of services."""
import sys
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_vessiq._udp.local."
wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 1
timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
seen = {}


def on_change(zeroconf, service_type, name, state_change):
    if state_change is not ServiceStateChange.Added:
        return
    info = zeroconf.get_service_info(service_type, name, timeout=3000)
    if info is None:
        return
    props = {k.decode(): (v.decode() if v is not None else "") for k, v in info.properties.items()}
    addrs = info.parsed_addresses()
    seen[name] = (addrs[0] if addrs else "?", info.port, props)


zc = Zeroconf()
ServiceBrowser(zc, TYPE, handlers=[on_change])
end = time.time() + timeout
while time.time() < end and len(seen) < wanted:
    time.sleep(0.1)
zc.close()
for name, (addr, port, props) in sorted(seen.items()):
    print("ZC %s:%d %s" % (addr, port, " ".join("%s=%s" % kv for kv in sorted(props.items()))))
sys.exit(0 if len(seen) >= wanted else 1)
