#!/usr/bin/env python3
"""The plot of a run: its series, lanes and time axis hold what the run's own events say.

Usage: plot_test.py SERVO_SIM ARTEFACT_DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SERVO_SIM = ARTEFACTS = None
NS = {"s": "http://www.w3.org/2000/svg"}


def servo_angle(us):
    return (min(max(us, 500.0), 2500.0) - 500.0) * 180.0 / 2000.0


def horizontal_segments(d):
    """The H segments of a path of M, H and V commands: (x0, x1, y)."""
    segments, x, y = [], None, None
    for command, numbers in re.findall(r"([MHV])([-0-9. ]+)", d):
        values = [float(v) for v in numbers.split()]
        if command == "M":
            x, y = values
        elif command == "V":
            y = values[0]
        else:
            segments.append((x, values[0], y))
            x = values[0]
    return segments


def linear(points):
    """The line through the first and last (value, position) pair, checked against the others."""
    (v0, p0), (v1, p1) = points[0], points[-1]
    slope = (p1 - p0) / (v1 - v0)
    for v, p in points:
        assert abs(p0 + (v - v0) * slope - p) < 0.02, f"tick {v} is off the axis"
    return lambda v: p0 + (v - v0) * slope, lambda p: v0 + (p - p0) / slope


class Plot:
    def __init__(self, test, *args, name):
        path = os.path.join(ARTEFACTS, name + ".svg")
        done = subprocess.run([SERVO_SIM, "--json", "--plot", path, *args], capture_output=True, text=True,
                              check=True)
        self.records = [json.loads(line) for line in done.stdout.splitlines()]
        self.root = ET.parse(path).getroot()
        axis = self.by_id("time-axis")
        ticks = [(float(t.text.split()[0]), float(t.get("x"))) for t in axis.findall("s:text", NS)
                 if t.text.endswith(" s")]
        test.assertEqual(ticks[0][0], 0.0)
        self.x_of, self.t_of = linear(ticks)
        frame = self.by_id("time-frame")
        self.start = self.t_of(float(frame.get("x")))
        self.end = self.t_of(float(frame.get("x")) + float(frame.get("width")))

    def by_id(self, element_id):
        element = self.root.find(f".//*[@id='{element_id}']")
        assert element is not None, element_id
        return element

    def of_kind(self, kind):
        return [r for r in self.records if r["event"] == kind]

    def value_axis(self, element_id):
        texts = self.by_id(element_id).findall("s:text", NS)
        return linear([(float(t.text), float(t.get("y")) - 4) for t in texts])


class PlotContent(unittest.TestCase):
    def assert_steps(self, plot, segments, expected, y_of, tolerance):
        """`expected`: (start time, end time, value) steps the segments must draw, in order."""
        self.assertEqual(len(segments), len(expected))
        for (x0, x1, y), (t0, t1, value) in zip(segments, expected):
            self.assertAlmostEqual(plot.t_of(x0), t0, delta=2e-3 * plot.end)
            self.assertAlmostEqual(plot.t_of(x1), t1, delta=2e-3 * plot.end)
            self.assertAlmostEqual(y, y_of(value), delta=tolerance)

    def test_servo_pulse_and_angle_follow_the_sweep(self):
        plot = Plot(self, "--app", "servo", "--duration", "2", name="plot-servo")
        self.assertEqual((plot.start, round(plot.end, 6)), (0.0, 2.0))
        servo = plot.of_kind("servo")
        steps = [(r["t"], (servo[i + 1]["t"] if i + 1 < len(servo) else 2.0), r["high_us"]) for i, r in enumerate(servo)]
        self.assertEqual({round(v, 1) for _, _, v in steps}, {173.7, 347.4, 521.0, 694.7})
        y_of_us, _ = plot.value_axis("pulse-axis")
        self.assert_steps(plot, horizontal_segments(plot.by_id("series-pulse").get("d")), steps, y_of_us, 0.05)
        # In the servo's range the angle of the pulse; below it the end stop, drawn apart.
        y_of_deg, _ = plot.value_axis("angle-axis")
        inside = [(a, b, servo_angle(v)) for a, b, v in steps if v >= 500]
        outside = [(a, b, 0.0) for a, b, v in steps if v < 500]
        self.assert_steps(plot, horizontal_segments(plot.by_id("series-angle").get("d")), inside, y_of_deg, 0.05)
        self.assert_steps(plot, horizontal_segments(plot.by_id("series-angle-stop").get("d")), outside, y_of_deg, 0.05)
        self.assertIsNotNone(plot.by_id("wave-PA7").find("s:path", NS).get("d"))

    def test_leds_keys_resets_and_serial_lines_on_one_axis(self):
        plot = Plot(self, "--app", "iwdg", "--duration", "3.5", "--press", "PA0@0.5+0.2", "--serial-in", r"hi\r\n",
                    name="plot-iwdg")
        self.assertEqual(round(plot.end, 6), 3.5)
        resets = plot.by_id("resets")
        lines = [plot.t_of(float(line.get("x1"))) for line in resets.findall("s:line", NS)]
        self.assertEqual(len(lines), 2)
        for drawn, reset in zip(lines, plot.of_kind("reset")):
            self.assertAlmostEqual(drawn, reset["t"], delta=1e-3)
        self.assertEqual([t.text for t in resets.findall("s:text", NS)], ["reset IWDG"] * 2)
        # A bar from each time LED_PD2 lights (the key interrupt toggles it; each start-up blinks it).
        bars = plot.by_id("lane-LED_PD2").findall("s:g/s:rect", NS)
        lit = [r["t"] for r in plot.of_kind("led") if r["name"] == "LED_PD2" and r["lit"]]
        self.assertEqual(len(bars), len(lit))
        for bar, t in zip(bars, lit):
            self.assertAlmostEqual(plot.t_of(float(bar.get("x"))), t, delta=2e-3)
        key = plot.by_id("lane-key-PA0").findall("s:g/s:rect", NS)
        self.assertEqual(len(key), 1)
        x = float(key[0].get("x"))
        self.assertAlmostEqual(plot.t_of(x), 0.5, delta=2e-3)
        self.assertAlmostEqual(plot.t_of(x + float(key[0].get("width"))), 0.7, delta=2e-3)
        self.assertIn("hi", [t.text for t in plot.by_id("serial-lines").findall("s:text", NS)])
        for pin in ("PA7", "PA9", "PA10", "PA8", "PD2", "PA0"):
            plot.by_id("wave-" + pin)

    def test_png_through_rsvg_convert_and_an_unwritable_path(self):
        path = os.path.join(ARTEFACTS, "plot-servo.png")
        subprocess.run([SERVO_SIM, "--duration", "1", "--plot", path], check=True, capture_output=True)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertFalse(os.path.exists(path + ".svg"))
        bad = subprocess.run([SERVO_SIM, "--duration", "1", "--plot", tempfile.gettempdir() + "/no/such/dir/p.svg"],
                             capture_output=True, text=True)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("cannot write the plot", bad.stderr)


if __name__ == "__main__":
    SERVO_SIM, ARTEFACTS = sys.argv[1], sys.argv[2]
    os.makedirs(ARTEFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
