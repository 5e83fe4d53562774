#!/usr/bin/env python3
"""Frames beside each stall of tests/e2e/stalls.py, at the frames' own
priority: how many frames were kept, and how far each pulse's width was off.

Every run is the stall test's own: the real program on the recording port,
one face held up for --seconds (10 by default; the tests hold it 20), the
test's checks said on standard error. Two idle runs hold up nothing, one
with two channels and one with --servos 8; each stall is set against the
one with its kind of frame, since eight servos' edges are timed otherwise.

A pulse runs, on the recorder's clock, from the write that raises its line
to the write that lowers it; its error is that length less the width the
frame waited for (at most one frame interval). Only pulses that rise in the
stall count. Target: the stall's 99th percentile at most 1.2 × idle's.

The recording port runs its frames at the program's own real-time priority
here (TIVALO_FRAMES_REALTIME=1): as root, or with the rights
docs/realtime.md names; the output says in which runs they did not get it.

Prints a Markdown table on stdout, progress on stderr.
Usage: bench/stalls.py [--seconds S] [--only RUN]... path/to/tivalo-server-fakeport
"""

import argparse
import contextlib
import datetime
import importlib.machinery
import os
import platform
import signal
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))


def load_stall_test():
    """tests/e2e/stalls.py, by a name of its own: this file is stalls too."""
    path = os.path.join(HERE, os.pardir, "tests", "e2e", "stalls.py")
    sys.dont_write_bytecode = True  # no __pycache__ among the sources
    loader = importlib.machinery.SourceFileLoader("stall_test", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    sys.modules[loader.name] = module
    loader.exec_module(module)
    return module


stall_test = load_stall_test()

SECONDS = 10.0
TARGET_RATIO = 1.2
MAX_WAIT_NS = stall_test.FRAME_NS  # the program never waits longer for one pulse
PAIR, SERVOS = "2 channels", "`--servos 8`"


# The arithmetic, apart from the runs that feed it.

def held_ns(width_ms):
    """What the frame waits for a width, in ns."""
    return min(max(round(width_ms * 1e6), 0), MAX_WAIT_NS)


def pulses(writes, channels, begin, end):
    """(line, rise ns, fall ns, width ms) of each pulse on the channels'
    lines (D0 up) that rises in [begin, end) and falls in the record. The
    first write raises nothing: what the lines were before it is unknown."""
    found = []
    rising = {}
    previous = None
    for ns, byte, widths in writes:
        if previous is not None:
            for line in range(channels):
                bit = 1 << line
                if previous & bit and not byte & bit and line in rising:
                    rise, width = rising.pop(line)
                    if begin <= rise < end:
                        found.append((line, rise, ns, width))
                elif byte & bit and not previous & bit:
                    rising[line] = (ns, widths[line])
        previous = byte
    return found


def width_errors_us(found):
    return [(fall - rise - held_ns(width)) / 1000 for _, rise, fall, width in found]


def percentile(values, p):
    """Nearest rank, as tivalo-bench's: the smallest value with at least p
    percent (a whole number) of them at or below it; None for none."""
    if not values:
        return None
    ordered = sorted(values)
    rank = min(max(-(-p * len(ordered) // 100), 1), len(ordered))
    return ordered[rank - 1]


def ratio(stalled, idle):
    if stalled is None or idle is None or idle <= 0:
        return None
    return stalled / idle


def verdict(r):
    if r is None:
        return "–"
    return "met" if r <= TARGET_RATIO else "**missed**"


class Figures:
    """A run's figures from its record and its stall's window."""

    def __init__(self, writes, channels, window):
        begin, end = window
        inside, self.due = stall_test.frames_kept(stall_test.frames_of(writes, channels),
                                                  begin, end)
        self.kept = len(inside)
        self.errors = width_errors_us(pulses(writes, channels, begin, end))
        self.median = percentile(self.errors, 50)
        self.p99 = percentile(self.errors, 99)


# The table.

def us(value):
    return "–" if value is None else f"{value:.1f} µs"


def kept_text(f):
    share = f" ({100 * f.kept / f.due:.1f} %)" if f.due else ""
    return f"{f.kept:,} of {f.due:,}{share}"


def checks_text(failures):
    return "passed" if failures == 0 else f"**{failures} failed**"


def row(name, frames, figures, idle, failures):
    """One line of the table; idle is the idle run's figures (None for an
    idle run itself)."""
    if idle is None:
        r, target, result = "–", "–", "–"
    else:
        got = ratio(figures.p99, idle.p99)
        r = "–" if got is None else f"{got:.2f} ×"
        target, result = f"≤ {TARGET_RATIO} ×", verdict(got)
    return (f"| {name} | {frames} | {kept_text(figures)} | {us(figures.median)} | "
            f"{us(figures.p99)} | {r} | {target} | {result} | {checks_text(failures)} |")


HEAD = ("| Stall | Frames | Frames kept (of due) | Width error, median | "
        "Width error, 99th percentile | 99th percentile, stalled ÷ idle | Target | Result | "
        "Stall test's checks |\n|---|---|---:|---:|---:|---:|---|---|---|")


def not_run_row(name, frames, why, stall=True):
    target = f"≤ {TARGET_RATIO} ×" if stall else "–"
    return f"| {name} | {frames} | {why} | – | – | – | {target} | – | – |"


# The runs.

def idle(args, channels, probe, what):
    """A run as a stall's, with nothing held up: the probe still comes."""
    def start(program, folder):
        rig = stall_test.Rig(program, folder, args)
        stall_test.run_stall(rig, stall_test.Asked(channels, stall_test.HOME), lambda: None,
                             lambda: None, what, stall_test.Probe(*probe), channels=channels)
        return rig
    return start


# name: (run, its frames, the idle run it is set against)
RUNS = {
    "idle": (idle([], 2, stall_test.PROBE, "no stall"), PAIR, None),
    "idle_servos": (idle(["--servos", "8"], 8, ("s8=1.9/", {8: 1.9}), "no stall, 8 servos"),
                    SERVOS, None),
    "display": (stall_test.stall_display, PAIR, "idle"),
    "stderr": (stall_test.stall_stderr, PAIR, "idle"),
    "servo_flood": (stall_test.stall_servo_flood, SERVOS, "idle_servos"),
    "broker": (stall_test.stall_broker, SERVOS, "idle_servos"),
    "watchers": (stall_test.stall_watchers, PAIR, "idle"),
}
CHANNELS = {PAIR: 2, SERVOS: 8}


def realtime_line(rig):
    for line in rig.errors().splitlines():
        if line.startswith("Echtzeit: "):
            return line
    return "no line \"Echtzeit: …\" on standard error"


class Outcome:
    def __init__(self, figures=None, why=None, failures=0, realtime=None):
        self.figures, self.why, self.failures, self.realtime = figures, why, failures, realtime


def run(name, program):
    """One run in a folder of its own; the test's own output to stderr."""
    start, frames, _ = RUNS[name]
    print(f"== {name}", file=sys.stderr, flush=True)
    before = stall_test.checks.failures
    with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(sys.stderr):
        try:
            rig = start(program, folder)
        except stall_test.Skip as why:
            return Outcome(why=f"skipped: {why}")
        except SystemExit as why:  # the program did not start its frames
            return Outcome(why=f"not run: {str(why).splitlines()[0]}",
                           failures=stall_test.checks.failures - before + 1)
        finally:
            stall_test.end_children()
        failures = stall_test.checks.failures - before
        if rig.window is None:
            return Outcome(why="no stall window", failures=failures, realtime=realtime_line(rig))
        figures = Figures(stall_test.recorded_writes(rig.writes), CHANNELS[frames], rig.window)
        return Outcome(figures, failures=failures, realtime=realtime_line(rig))


def machine():
    """As tivalo-bench names it: model, cores, and whether on a hypervisor."""
    model, guest = platform.machine(), False
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name.strip() == "model name":
                model = value.strip()
            elif name.strip() == "flags":
                guest = "hypervisor" in value.split()
                break
    return f"{model}, {os.cpu_count()} cores" + (", virtualised" if guest else "")


def report(outcomes, seconds, load):
    lines = [f"Tivalo Server benchmark, stalls, {datetime.date.today()}, on {machine()}; "
             f"load average {load:.2f} before the run; each stall {seconds:g} s.", ""]
    said = {}
    for name, o in outcomes.items():
        if o.realtime:
            said.setdefault(o.realtime, []).append(name)
    for line, names in said.items():
        if "SCHED_FIFO" not in line:
            lines.append(f"**Not real-time** in {', '.join(names)}: {line}")
        else:
            lines.append(f"Frames at real-time priority in {', '.join(names)}: {line}")
    lines += ["", HEAD]
    for name, o in outcomes.items():
        _, frames, against = RUNS[name]
        if o.figures is None:
            lines.append(not_run_row(name, frames, o.why, against is not None))
            continue
        idle = outcomes.get(against) if against else None
        if against and (idle is None or idle.figures is None):
            lines.append(not_run_row(name, frames, f"{kept_text(o.figures)}, no {against} run"))
            continue
        lines.append(row(name, frames, o.figures, idle.figures if idle else None, o.failures))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="path to tivalo-server-fakeport")
    parser.add_argument("--seconds", type=float, default=SECONDS,
                        help=f"how long each stall lasts, 1 to 120 (default {SECONDS:g}, the "
                             "tests 20)")
    parser.add_argument("--only", action="append", choices=list(RUNS), metavar="RUN",
                        help="this run only, of " + ", ".join(RUNS) + "; again for more; a "
                             "stall's idle run comes along")
    args = parser.parse_args()
    # The recording port keeps about four minutes of eight servos' writes.
    if not 1 <= args.seconds <= 120:
        parser.error("--seconds: 1 to 120")
    program = os.path.realpath(args.program)
    if not os.access(program, os.X_OK):
        parser.error(f"no program at {args.program}")
    names = list(RUNS)
    if args.only:
        wanted = set(args.only) | {RUNS[n][2] for n in args.only if RUNS[n][2]}
        names = [n for n in names if n in wanted]
    stall_test.STALL_S = args.seconds
    os.environ["TIVALO_FRAMES_REALTIME"] = "1"
    load = os.getloadavg()[0]

    def stop(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    outcomes = {}
    try:
        for name in names:
            outcomes[name] = run(name, program)
            time.sleep(1)  # what the last run left behind settles
    finally:
        stall_test.end_children()
    print(report(outcomes, args.seconds, load))
    return 0


if __name__ == "__main__":
    sys.exit(main())
