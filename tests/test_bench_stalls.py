#!/usr/bin/env python3
"""The arithmetic of the stall benchmark (bench/stalls.py) on records made
up here, written as the recording port writes them: pulses from the writes
that raise and lower a line, the width each waited for, the window, the
percentiles and the ratio against idle. Every figure is exact; nothing here
runs or times the program."""

import os
import sys
import tempfile
import types
import unittest

sys.dont_write_bytecode = True  # no __pycache__ among the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
import stalls as bench  # noqa: E402

T0 = 1_000_000_000
FRAME = 25_000_000


def pair_frame(start, widths, errors, base=4, gap=200_000, whole=True):
    """A two-channel frame as the program writes it: base+1, base, base+2,
    base; each pulse its width in ns plus its error."""
    record = (widths[0], widths[1]) + (0.0,) * 6
    fall1 = start + round(widths[0] * 1e6) + errors[0]
    rise2 = fall1 + gap
    writes = [(start, base + 1, record), (fall1, base, record), (rise2, base + 2, record)]
    if whole:
        writes.append((rise2 + round(widths[1] * 1e6) + errors[1], base, record))
    return writes


def through_file(writes):
    """The writes as the recording port's file holds them, read back."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "writes")
        with open(path, "w") as f:
            for ns, byte, widths in writes:
                f.write(f"{ns} {byte} " + " ".join(f"{w:.6f}" for w in widths) + "\n")
        return bench.stall_test.recorded_writes(path)


def rest(ns, byte):
    return [(ns, byte, (1.2, 1.8) + (0.0,) * 6)]


# A frame before the window, three in it, and one whose second pulse the
# record ends before it falls. Between two frames the base's D2 falls,
# rises and falls again, and the next frame runs on base 0.
PAIR = through_file(
    rest(T0 - FRAME - 1_000, 4)
    + pair_frame(T0 - FRAME, (1.5, 1.7), (1_000, 1_000))
    + pair_frame(T0, (1.5, 1.7), (4_000, 6_000))
    + pair_frame(T0 + FRAME, (1.2, 1.8), (5_000, 123_456))
    + rest(T0 + FRAME + 10_000_000, 0) + rest(T0 + FRAME + 10_100_000, 4)
    + rest(T0 + FRAME + 10_200_000, 0)
    + pair_frame(T0 + 2 * FRAME, (1.2, 1.8), (-2_000, 3_000), base=0)
    + rest(T0 + 2 * FRAME + 10_000_000, 4)
    + pair_frame(T0 + 3 * FRAME, (1.4, 1.6), (7_000, 0), whole=False))
WINDOW = (T0, T0 + 4 * FRAME)


class Pulses(unittest.TestCase):
    def test_pair_frames_in_the_window_each_from_raise_to_lower(self):
        gap = 200_000
        b1 = T0 + 1_504_000
        c1 = T0 + FRAME + 1_205_000
        d1 = T0 + 2 * FRAME + 1_198_000
        self.assertEqual(bench.pulses(PAIR, 2, *WINDOW), [
            (0, T0, b1, 1.5),
            (1, b1 + gap, b1 + gap + 1_706_000, 1.7),
            (0, T0 + FRAME, c1, 1.2),
            (1, c1 + gap, c1 + gap + 1_923_456, 1.8),
            (0, T0 + 2 * FRAME, d1, 1.2),
            (1, d1 + gap, d1 + gap + 1_803_000, 1.8),
            (0, T0 + 3 * FRAME, T0 + 3 * FRAME + 1_407_000, 1.4),
        ])

    def test_errors_are_length_less_width_in_us(self):
        self.assertEqual(bench.width_errors_us(bench.pulses(PAIR, 2, *WINDOW)),
                         [4.0, 6.0, 5.0, 123.456, -2.0, 3.0, 7.0])

    def test_a_pulse_counts_by_its_rise(self):
        # Rising at the window's end: out; rising before it and falling in it: out.
        self.assertEqual(len(bench.pulses(PAIR, 2, T0, T0 + 3 * FRAME)), 6)
        inside = bench.pulses(PAIR, 2, T0 + 1_000, T0 + 4 * FRAME)
        self.assertEqual(inside[0][1], T0 + 1_504_000 + 200_000)
        self.assertEqual(len(inside), 6)

    def test_the_first_write_raises_nothing(self):
        # Its line never fell before the record began: no pulse from it.
        writes = rest(T0, 5) + rest(T0 + 1_000_000, 4) + pair_frame(T0 + FRAME, (1.5, 1.7), (0, 0))
        self.assertEqual([p[1] for p in bench.pulses(writes, 2, 0, T0 + 2 * FRAME)],
                         [T0 + FRAME, T0 + FRAME + 1_700_000])

    def test_servo_lines_rise_together_and_fall_each_or_together(self):
        widths = (1.0, 1.0, 2.0) + (0.0,) * 5
        long = (1.0, 1.0, 30.0) + (0.0,) * 5
        writes = through_file([
            (T0 - 1, 0, widths),
            (T0, 7, widths), (T0 + 1_003_000, 4, widths), (T0 + 2_004_000, 0, widths),
            # Longer than one frame interval: the program waits that long only.
            (T0 + FRAME, 7, long), (T0 + FRAME + 1_002_000, 4, long),
            (T0 + 2 * FRAME + 1_500, 0, long),
        ])
        found = bench.pulses(writes, 8, T0, T0 + 2 * FRAME)
        self.assertEqual([(line, rise) for line, rise, _, _ in found],
                         [(0, T0), (1, T0), (2, T0), (0, T0 + FRAME), (1, T0 + FRAME),
                          (2, T0 + FRAME)])
        self.assertEqual(bench.width_errors_us(found), [3.0, 3.0, 4.0, 2.0, 2.0, 1.5])

    def test_lines_beyond_the_channels_are_no_pulses(self):
        # The base's D2 falls and rises between two frames.
        self.assertEqual(len(bench.pulses(PAIR, 3, *WINDOW)), 8)
        self.assertEqual(len(bench.pulses(PAIR, 2, *WINDOW)), 7)

    def test_waits_held_to_one_frame_interval_and_never_below_zero(self):
        self.assertEqual(bench.held_ns(1.5), 1_500_000)
        self.assertEqual(bench.held_ns(1.234567), 1_234_567)
        self.assertEqual(bench.held_ns(30.0), 25_000_000)
        self.assertEqual(bench.held_ns(-1.0), 0)


class Percentiles(unittest.TestCase):
    def test_nearest_rank(self):
        hundred = [float(v) for v in range(100, 0, -1)]
        self.assertEqual(bench.percentile(hundred, 99), 99.0)
        self.assertEqual(bench.percentile(hundred, 50), 50.0)
        self.assertEqual(bench.percentile(hundred, 100), 100.0)
        self.assertEqual(bench.percentile(hundred, 0), 1.0)
        self.assertEqual(bench.percentile([3.0, 1.0, 2.0], 50), 2.0)
        self.assertEqual(bench.percentile([3.0, 1.0, 2.0], 99), 3.0)
        self.assertEqual(bench.percentile([7.5], 99), 7.5)
        self.assertIsNone(bench.percentile([], 50))

    def test_ratio_and_its_target(self):
        self.assertEqual(bench.ratio(30.0, 20.0), 1.5)
        self.assertEqual(bench.verdict(bench.ratio(12.0, 10.0)), "met")
        self.assertEqual(bench.verdict(bench.ratio(12.1, 10.0)), "**missed**")
        self.assertEqual(bench.verdict(bench.ratio(5.0, 10.0)), "met")
        self.assertIsNone(bench.ratio(5.0, 0.0))
        self.assertIsNone(bench.ratio(None, 10.0))
        self.assertIsNone(bench.ratio(5.0, None))
        self.assertEqual(bench.verdict(None), "–")


class Table(unittest.TestCase):
    def test_a_runs_figures(self):
        f = bench.Figures(PAIR, 2, WINDOW)
        self.assertEqual((f.kept, f.due), (4, 4))
        self.assertEqual(f.median, 5.0)
        self.assertEqual(f.p99, 123.456)
        # Half a frame short of five: four due.
        self.assertEqual(bench.Figures(PAIR, 2, (T0, T0 + 4 * FRAME + FRAME // 2)).due, 4)
        # The frame before the window is not kept in it.
        self.assertEqual(bench.Figures(PAIR, 2, (T0 - FRAME, T0 + FRAME)).kept, 2)

    def test_rows(self):
        stalled = bench.Figures(PAIR, 2, WINDOW)
        idle = bench.Figures(
            through_file(rest(T0 - 1, 4) + pair_frame(T0, (1.5, 1.7), (200_000, 1_000))), 2,
            (T0, T0 + FRAME))
        self.assertEqual(idle.p99, 200.0)
        self.assertEqual(
            bench.row("stderr", bench.PAIR, stalled, idle, 0),
            "| stderr | 2 channels | 4 of 4 (100.0 %) | 5.0 µs | 123.5 µs | 0.62 × | ≤ 1.2 × "
            "| met | passed |")
        self.assertEqual(
            bench.row("watchers", bench.PAIR, idle, stalled, 2),
            "| watchers | 2 channels | 1 of 1 (100.0 %) | 1.0 µs | 200.0 µs | 1.62 × | ≤ 1.2 × "
            "| **missed** | **2 failed** |")
        self.assertEqual(
            bench.row("idle", bench.PAIR, idle, None, 0),
            "| idle | 2 channels | 1 of 1 (100.0 %) | 1.0 µs | 200.0 µs | – | – | – | passed |")

    def test_kept_share(self):
        self.assertEqual(bench.kept_text(types.SimpleNamespace(kept=1234, due=1240)),
                         "1,234 of 1,240 (99.5 %)")
        self.assertEqual(bench.kept_text(types.SimpleNamespace(kept=0, due=0)), "0 of 0")


if __name__ == "__main__":
    unittest.main()
