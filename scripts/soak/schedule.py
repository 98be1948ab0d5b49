"""The fault schedule: which fault hits which peer when, made from the run's seed alone.

One fault starts every `every` seconds (the first one `every` seconds into the soak) on a peer that has no fault
then; a slot whose peers are all busy stays empty. Each slot draws the same random numbers whatever happens, so
a seed gives one schedule for a given set of flags, and a fault that would outlast the soak ends with it.
"""

import dataclasses
import random

KINDS = ("kill", "stop", "link", "degrade")


@dataclasses.dataclass(frozen=True)
class Fault:
    at: float  # seconds into the soak
    kind: str  # one of KINDS
    peer: int  # 1-based
    duration: float  # kill: until the restart; the others: until the fault is lifted

    @property
    def end(self):
        return self.at + self.duration

    def describe(self):
        what = {"kill": "SIGKILL, restart after", "stop": "SIGSTOP for", "link": "link down for",
                "degrade": "loss and rate limit for"}[self.kind]
        return f"{self.at:7.1f} s  peer {self.peer:<3} {what} {self.duration:.1f} s"


def make_schedule(seed, peers, soak_seconds, every, kinds, ranges):
    """Faults for peers 1..`peers` over `soak_seconds`; `ranges` maps a kind to its (shortest, longest) duration."""
    rng = random.Random(seed)
    busy_until = {p: 0.0 for p in range(1, peers + 1)}
    faults = []
    slot = every
    while slot < soak_seconds:
        kind = kinds[rng.randrange(len(kinds))]
        low, high = ranges[kind]
        duration = rng.uniform(low, high)
        pick = rng.random()
        free = [p for p in sorted(busy_until) if busy_until[p] <= slot]
        if free:
            peer = free[int(pick * len(free))]
            duration = min(duration, soak_seconds - slot)
            faults.append(Fault(slot, kind, peer, duration))
            # A link or process that comes back needs a moment before the peer can be hit again.
            busy_until[peer] = slot + duration + 5
        slot += every
    return faults
