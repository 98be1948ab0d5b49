"""The run's ledger and its printed report."""

import statistics

from tables import figures

# A failure counts against the runtime when a peer holding the game had been reachable, and the downloader
# itself up, for this long before it: the time in which every table should be right again after a fault.
REACHABLE_GRACE = 10.0


class Ledger:
    def __init__(self):
        self.started = self.completed = self.cancelled = self.cancel_requests = self.cut_by_kill = 0
        self.installs = self.uninstalls = self.removals = 0
        self.failures = []  # (time, peer, game, step, reason, [(holder, seconds reachable)], downloader's seconds up)
        self.step_failures = []  # (peer, game, step, reason)
        self.checked = {}  # what -> count
        self.wrong = []  # (peer, game, what, problem)
        self.leftovers = []  # (peer, game, text, blocking)
        self.partial_at_end = 0
        self.crashes = []  # (peer, text)
        self.sanitizer = []  # (peer, line)
        self.list_games = []  # lines

    def failure(self, *entry):
        self.failures.append(entry)

    def step_failed(self, peer, game, step, reason):
        self.step_failures.append((peer, game, step, reason))

    def copy_checked(self, peer, game, what, problems):
        self.checked[what] = self.checked.get(what, 0) + 1
        for problem in problems:
            self.wrong.append((peer, game, what, problem))

    def leftover(self, peer, game, text, blocking):
        self.leftovers.append((peer, game, text, blocking))

    def blocking(self):
        return [entry for entry in self.leftovers if entry[3]]

    def against_runtime(self):
        return [f for f in self.failures if f[6] >= REACHABLE_GRACE and any(s >= REACHABLE_GRACE for _, s in f[5])]


def print_report(out, rig):
    for title, lines in (("downloads", downloads(rig.ledger)), ("copies", copies(rig.ledger)),
                         ("leftovers", leftovers(rig.ledger)), ("crashes", crashes(rig.ledger)),
                         ("peers", peers(rig)), ("tables", tables(rig))):
        print(f"\n== {title}", file=out)
        for line in lines:
            print(line, file=out)


def downloads(led):
    yield (f"started {led.started}, completed {led.completed}, failed {len(led.failures)}, cancelled by the rig "
           f"{led.cancelled} (of {led.cancel_requests} cancel requests), cut by a kill of the downloader "
           f"{led.cut_by_kill}; installs {led.installs}, uninstalls {led.uninstalls}, removals {led.removals}")
    for when, peer, game, step, reason, holders, up in led.failures:
        reach = ", ".join(f"peer {h} for {s:.0f} s" for h, s in holders) or "none"
        yield f"  {when:7.1f} s  peer {peer} {game} {step}: {reason}"
        yield f"             holders reachable, the game idle on them: {reach}; the downloader up for {up:.0f} s"
    yield (f"failures while a peer holding the game (idle there) had been reachable for {REACHABLE_GRACE:.0f} s "
           f"or more (and the downloader up as long): {len(led.against_runtime())}")
    yield from (f"  peer {peer} {game} {step} failed: {reason}" for peer, game, step, reason in led.step_failures)


def copies(led):
    checked = ", ".join(f"{n} {what}" for what, n in sorted(led.checked.items())) or "nothing"
    yield f"byte-exact checks: {checked}; wrong: {len(led.wrong)}"
    yield from (f"  WRONG peer {peer} {game} ({what}): {problem}" for peer, game, what, problem in led.wrong)


def leftovers(led):
    yield (f"blocking later work: {len(led.blocking())}; partial downloads found at the end (completed by the "
           f"clean-up before removal): {led.partial_at_end}")
    for peer, game, text, blocking in led.leftovers:
        yield f"  {'BLOCKING' if blocking else 'note'}: peer {peer} {game}: {text}"


def crashes(led):
    yield (f"peers that died other than by the rig's SIGKILL: {len(led.crashes)}; sanitizer reports: "
           f"{len(led.sanitizer)}")
    yield from (f"  peer {peer}: {text}" for peer, text in led.crashes + led.sanitizer[:20])


def peers(rig):
    elapsed = rig.now() - rig.started_at
    yield "peer  role      starts  CPU s  CPU %  RSS max MiB  RSS end MiB"
    for p in rig.peers:
        cpu = p.cpu_seconds()
        yield (f"{p.i:4}  {p.role:<9} {p.starts:6} {cpu:6.1f} {cpu / elapsed * 100:6.1f} {p.rss_max:12.1f} "
               f"{p.rss_now:12.1f}")
    rss = [p.rss_max for p in rig.peers]
    yield f"RSS max: median {statistics.median(rss):.1f} MiB, max {max(rss):.1f} MiB"


def tables(rig):
    t = rig.tables
    yield (f"before the soak every table was right {rig.warm_up:.2f} s after the last start"
           if rig.warm_up is not None else "before the soak the tables were never all right")
    values, cut = [s for _, s, _ in t.recoveries], [s for _, s, c in t.recoveries if c]
    yield f"after each fault's end, until every table is right again: {figures(values, cut)}"
    for label, seconds, was_cut in sorted(t.recoveries, key=lambda r: -r[1])[:8]:
        yield f"  {'>=' if was_cut else '  '}{seconds:7.2f} s after {label}"
    values, cut = [s for _, s, _ in t.restarts], [s for _, s, c in t.restarts if c]
    yield f"after a restarted peer's announcement, until every table holds it: {figures(values, cut)}"
    if rig.settled is not None:
        yield f"after the last fault's end, every table right again in {rig.settled:.2f} s"
    else:
        yield (f"after the last fault's end, the tables were not right within {rig.options.settle:.0f} s: "
               f"{rig.unsettled}")
    spans = sorted(t.spans, key=lambda s: s[3] - s[4])
    yield f"longest spans of a wrong entry between two healthy peers ({len(spans)} spans in all):"
    for p, q, what, start, end, ended in spans[:10]:
        yield (f"  peer {p} {what} peer {q} from {start - rig.soak_at:.1f} s to {end - rig.soak_at:.1f} s "
               f"({end - start:.1f} s, {ended})")
    for p, count, held in rig.final_counts:
        yield f"note: peer {p} counted {count} peers at the end, its log told of {held}: the figures missed a change"
    led = rig.ledger
    yield (f"every peer's ListGames at the end against the real holders: {len(led.list_games)} differences"
           if led.list_games else "every peer's ListGames at the end shows the real holders")
    yield from (f"  {line}" for line in led.list_games)
