#!/usr/bin/python3
"""The bench's pairing of drawn changes with the page's detections, and its percentiles."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glass_bench as gb  # noqa: E402


def det(colour, cb_us, recv_us=0):
    return (colour, cb_us, recv_us, cb_us)


class MatchTest(unittest.TestCase):
    changes = [(1, "green", 1_000_000), (2, "blue", 1_300_000), (3, "red", 1_600_000), (4, "green", 1_900_000)]

    def test_cases(self):
        cases = [
            # (detections, latencies in ms per change; None = no detection counted)
            ("each change seen once", [det("green", 1_030_000), det("blue", 1_340_000), det("red", 1_625_000),
                                       det("green", 1_950_000)], [30, 40, 25, 50]),
            # The green still on screen from before the first change must not count for it.
            ("a same-coloured frame from before the change", [det("green", 990_000), det("green", 1_020_000)],
             [20, None, None, None]),
            # Green seen only after green was drawn again belongs to the later change.
            ("late past the next drawing of the colour", [det("green", 1_950_000)], [None, None, None, 50]),
            ("a frame between two colours is not a detection", [det("other", 1_010_000), det("blue", 1_320_000)],
             [None, 20, None, None]),
            ("the first of repeated detections", [det("red", 1_610_000), det("red", 1_640_000)],
             [None, None, 10, None]),
        ]
        for name, detections, want in cases:
            got = [None if d is None else (d[3] - c[2]) / 1000.0
                   for c, d in zip(self.changes, gb.match(self.changes, detections))]
            self.assertEqual(got, want, name)

    def test_summary_leaves_out_stale_receive_times(self):
        # A receiveTime before the change (an older packet) stays out of the split figures only.
        s = gb.summary("x", self.changes[:2], [det("green", 1_030_000, 400_000), det("blue", 1_340_000, 1_310_000)])
        self.assertEqual((s["count"], s["split"]), (2, 1))
        self.assertEqual(s["received"]["median"], 10.0)
        self.assertEqual(s["shown"]["median"], 35.0)


class PercentileTest(unittest.TestCase):
    def test_nearest_rank(self):
        v = list(range(1, 41))  # 40 values: the 95th percentile is the 38th
        self.assertEqual(gb.percentile(v, 0.95), 38)
        self.assertEqual(gb.percentile(v, 0.5), 20)
        self.assertEqual(gb.percentile([7], 0.95), 7)


if __name__ == "__main__":
    unittest.main()
