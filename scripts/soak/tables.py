"""Every peer's table as its log tells it, and the times until the tables are right again.

A peer is healthy while its process runs unpaused with its link up, from the moment it announced itself by mDNS
after a start; a loss or rate limit leaves it healthy. The tables are right when every healthy peer holds every
other healthy peer at the port on which that one listens now; what a table holds of a peer under a fault is
left out, since its removal or keeping is then up to the peer's own timing.
"""

import statistics


class Tables:
    def __init__(self, peer_count):
        self.peers = range(1, peer_count + 1)
        self.held = {p: {} for p in self.peers}  # p -> {q: port}
        self.port = {p: None for p in self.peers}
        self.healthy_since = {p: None for p in self.peers}
        self.wrong = {}  # (p, q) -> (since, what)
        self.spans = []  # (p, q, what, start, end, how it ended)
        self.right_since = None
        self.pending_ends = []  # (label, end of the fault, the peer it hit)
        self.recoveries = []  # (label, seconds, cut short by the next fault)
        self.pending_restarts = {}  # q -> time of its announcement
        self.restarts = []  # (q, seconds, cut short)
        self.last_count = {}  # p -> its last PeerCountUpdated
        self.closed = False

    # What a peer's log says of its table.
    def note(self, p, kind, q, port, now):
        table = self.held[p]
        if q == p:
            return
        if kind == "added" or (kind in ("found", "hello") and q in table):
            table[q] = port  # a record or Hello with a new port moves the entry
        elif kind == "lost":
            table.pop(q, None)
        self.evaluate(now)

    def counted(self, p, count):
        self.last_count[p] = count

    def count_mismatches(self):
        """(p, its last count, entries as its log told) where they differ: a table change the log did not show."""
        return [(p, c, len(self.held[p])) for p, c in sorted(self.last_count.items()) if c != len(self.held[p])]

    def started(self, p, now):
        self.held[p] = {}
        self.port[p] = None
        self.set_healthy(p, False, now)

    def set_healthy(self, p, healthy, now):
        if healthy and self.healthy_since[p] is None:
            self.healthy_since[p] = now
        elif not healthy:
            self.healthy_since[p] = None
            if p in self.pending_restarts:
                self.restarts.append((p, now - self.pending_restarts.pop(p), True))
        self.evaluate(now)

    def announced(self, p, now):
        self.pending_restarts[p] = now
        self.set_healthy(p, True, now)

    def fault_started(self, peer, now):
        """A fault on a peer of a wrong entry hides that entry from then on: the times still running are cut
        short there. Otherwise they go on, the new fault's peer left out like any peer under a fault."""
        if any(peer in pair for pair in self.wrong):
            for label, end, _ in self.pending_ends:
                self.recoveries.append((label, now - end, True))
            self.pending_ends = []

    def fault_ended(self, label, peer, now):
        """The tables count as right again once they are and the peer is healthy (a restart announced itself)."""
        self.pending_ends.append((label, now, peer))
        self.evaluate(now)

    def forget_before(self, now):
        """Drops the figures gathered so far (the peers' first meeting), keeping what is wrong now."""
        self.spans, self.recoveries, self.restarts = [], [], []
        self.wrong = {pair: (now, what) for pair, (_, what) in self.wrong.items()}

    def healthy(self, p):
        return self.healthy_since[p] is not None

    def evaluate(self, now):
        if self.closed:
            return
        wrong = {}
        for p in self.peers:
            if not self.healthy(p):
                continue
            for q in self.peers:
                if q == p or not self.healthy(q) or self.held[p].get(q) == self.port[q]:
                    continue
                wrong[(p, q)] = "lacked" if q not in self.held[p] else "held an old port of"
        for pair, (since, what) in list(self.wrong.items()):
            if wrong.get(pair) != what:
                ended = "fault" if not (self.healthy(pair[0]) and self.healthy(pair[1])) else "mended"
                self.spans.append((*pair, what, since, now, ended))
                del self.wrong[pair]
        for pair, what in wrong.items():
            self.wrong.setdefault(pair, (now, what))
        for q, announced in list(self.pending_restarts.items()):
            if not any(held == q for _, held in wrong):
                self.restarts.append((q, now - announced, False))
                del self.pending_restarts[q]
        if wrong:
            self.right_since = None
            return
        if self.right_since is None:
            self.right_since = now
        for label, end, peer in self.pending_ends:
            if self.healthy(peer):
                self.recoveries.append((label, now - end, False))
        self.pending_ends = [e for e in self.pending_ends if not self.healthy(e[2])]

    def right(self):
        return not self.wrong

    def close(self, now):
        """Ends the figures before the peers stop: what is still wrong or running is cut short here."""
        for (p, q), (since, what) in self.wrong.items():
            self.spans.append((p, q, what, since, now, "still wrong at the end"))
        self.recoveries += [(label, now - end, True) for label, end, _ in self.pending_ends]
        self.restarts += [(q, now - announced, True) for q, announced in self.pending_restarts.items()]
        self.wrong, self.pending_ends, self.pending_restarts = {}, [], {}
        self.closed = True

    def describe_wrong(self):
        return ", ".join(f"{p} {what} {q}" for (p, q), (_, what) in sorted(self.wrong.items()))


def figures(values, censored=()):
    """ "median X s, max Y s" over the values; a value cut short counts as at least itself."""
    if not values:
        return "none measured"
    cut = f" ({len(censored)} cut short by a fault or the run's end: at least that long)" if censored else ""
    return f"median {statistics.median(values):.2f} s, max {max(values):.2f} s over {len(values)}{cut}"
