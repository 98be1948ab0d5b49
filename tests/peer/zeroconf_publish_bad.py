#!/usr/bin/env python3
"""Publishes two _vessiq._udp.local. services that Discovery must ignore (a foreign protocol version, an empty
peer id) with python3-zeroconf, on the given address, for the given seconds."""
import socket
import sys
import time

from zeroconf import ServiceInfo, Zeroconf

TYPE = "_vessiq._udp.local."
address, seconds = sys.argv[1], float(sys.argv[2])
bad = [
    ("old-protocol", {"peer_id": "b" * 32, "proto_ver": "3", "library_rev": "1", "library_digest": "1"}),
    ("no-id", {"peer_id": "", "proto_ver": "4", "library_rev": "1", "library_digest": "1"}),
]
zc = Zeroconf(interfaces=[address])
infos = []
for port, (name, props) in enumerate(bad, start=45001):
    info = ServiceInfo(TYPE, "%s.%s" % (name, TYPE), addresses=[socket.inet_aton(address)], port=port,
                       properties=props, server="%s.local." % name)
    zc.register_service(info)
    infos.append(info)
print("PUBLISHED %d" % len(infos))
time.sleep(seconds)
for info in infos:
    zc.unregister_service(info)
zc.close()
