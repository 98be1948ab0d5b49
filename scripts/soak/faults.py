"""The network's fault injectors; the rig itself kills, pauses and restarts the peer processes.

A peer's link is the bridge port of its namespace: taking the port down is a pulled cable (lan0 loses its
carrier and keeps its address). Loss is nftables' random drop on lan0 both ways; the rate limit is a token
bucket (tbf) on lan0 for what the peer sends and on its bridge port for what it receives (no netem here).
"""

import subprocess


class Network:
    def __init__(self, prefix, loss_percent, rate_mbit):
        self.prefix, self.loss_percent, self.rate_mbit = prefix, loss_percent, rate_mbit

    def link(self, i, up):
        # The namespace's fixed neighbour entries (netns-lib.sh) outlive a carrier loss.
        run(["ip", "-n", f"{self.prefix}-br", "link", "set", f"{self.prefix}p{i}", "up" if up else "down"])

    def degrade(self, i, on):
        ns, port = f"{self.prefix}-{i}", f"{self.prefix}p{i}"
        if self.loss_percent > 0 and on:
            share = round(self.loss_percent * 100)  # in hundredths of a percent
            drop = f"numgen random mod 10000 < {share} drop"
            rules = (f"table inet soak {{\n"
                     f"  chain in {{ type filter hook input priority 0; iifname \"lan0\" {drop}; }}\n"
                     f"  chain out {{ type filter hook output priority 0; oifname \"lan0\" {drop}; }}\n"
                     f"}}\n")
            run(["ip", "netns", "exec", ns, "nft", "-f", "-"], stdin=rules)
        elif self.loss_percent > 0:
            run(["ip", "netns", "exec", ns, "nft", "delete", "table", "inet", "soak"])
        if self.rate_mbit > 0:
            # The bucket holds a whole GSO burst (64 KiB), or every burst would be dropped.
            tbf = ["add", "dev", "{}", "root", "tbf", "rate", f"{self.rate_mbit}mbit", "burst", "256kb", "latency",
                   "50ms"] if on else ["del", "dev", "{}", "root"]
            for where, dev in ((ns, "lan0"), (f"{self.prefix}-br", port)):
                run(["ip", "netns", "exec", where, "tc", "qdisc", *[w.format(dev) for w in tbf]])


def run(command, stdin=None):
    done = subprocess.run(command, input=stdin, text=True, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
