"""Workload steps written as generators that the rig's one loop drives.

A step yields what it waits for and gets back what happened: Sleep (nothing), Await (the first matching event
after `since`, as (name, argument, number), or None once the time is up) or Join (the result of work on the
rig's thread pool). Events are numbered as they arrive and kept a while, so an event that came while its step
was still busy with something else is found all the same.
"""

import collections
import dataclasses


@dataclasses.dataclass
class Sleep:
    seconds: float


@dataclasses.dataclass
class Await:
    peer: int
    names: frozenset
    game: str
    since: int  # the number of the last event before the command that this waits on
    timeout: float

    def matches(self, peer, name, game, number):
        return peer == self.peer and name in self.names and game == self.game and number > self.since


@dataclasses.dataclass
class Join:
    future: object


class Task:
    def __init__(self, gen, owner):
        self.gen, self.owner = gen, owner
        self.waiting, self.deadline, self.done = None, None, False


class Tasks:
    def __init__(self):
        self.items = []
        self.number = 0
        self.recent = collections.deque(maxlen=5000)  # (peer, name, game, argument, number)

    def spawn(self, gen, owner, now):
        task = Task(gen, owner)
        self.items.append(task)
        self._resume(task, None, now)
        return task

    def cancel_owned(self, owner):
        for task in self.items:
            if task.owner == owner and not task.done:
                task.gen.close()
                task.done = True
        self.items = [t for t in self.items if not t.done]

    def running(self, owner=None):
        return [t for t in self.items if not t.done and (owner is None or t.owner == owner)]

    def event(self, peer, name, arg, now):
        self.number += 1
        game = arg.split(" ", 1)[0] if arg else ""
        self.recent.append((peer, name, game, arg, self.number))
        for task in list(self.items):
            w = task.waiting
            if isinstance(w, Await) and not task.done and w.matches(peer, name, game, self.number):
                self._resume(task, (name, arg, self.number), now)

    def tick(self, now):
        for task in list(self.items):
            w = task.waiting
            if task.done:
                continue
            if isinstance(w, Join) and w.future.done():
                self._resume(task, w.future.result(), now)
            elif task.deadline is not None and now >= task.deadline:
                self._resume(task, None, now)
        self.items = [t for t in self.items if not t.done]

    def _resume(self, task, value, now):
        while True:
            try:
                w = task.gen.send(value)
            except StopIteration:
                task.done, task.waiting = True, None
                return
            task.waiting, task.deadline = w, None
            if isinstance(w, Sleep):
                task.deadline = now + w.seconds
            elif isinstance(w, Await):
                found = next((e for e in self.recent if w.matches(e[0], e[1], e[2], e[4])), None)
                if found:
                    value = (found[1], found[3], found[4])
                    continue
                task.deadline = now + w.timeout
            return
