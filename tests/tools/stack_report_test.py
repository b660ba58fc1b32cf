#!/usr/bin/env python3
"""The stack report on synthetic call graphs: the sum over thread mode and nested handlers, the
faults it must refuse (recursion, an unbounded frame, a call through a pointer, a path deeper
than the stack), and the C library's recursions that a bounds file lets it count."""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "stack-report")


def node(name, frame, kind="static"):
    return f'node: {{ title: "{name}" label: "void {name}()\\nu.cpp:1:1\\n{frame} bytes ({kind})" }}'


def external(name):
    return f'node: {{ title: "{name}" label: "void {name}()\\nu.h:1:1" shape : ellipse }}'


def edge(source, target):
    return f'edge: {{ sourcename: "{source}" targetname: "{target}" label: "u.cpp:2:3" }}'


class StackReportTest(unittest.TestCase):
    def run_report(self, units, *options, titles=(), bounds=None):
        """units: lists of graph lines, each titled u<i>.cpp or by titles[i] (an archive member's
        title makes it a library unit); bounds: the text of a bounds file to use instead of the
        project's."""
        with tempfile.TemporaryDirectory() as tmp:
            args = []
            for i, lines in enumerate(units):
                path = os.path.join(tmp, f"u{i}.ci")
                title = titles[i] if i < len(titles) else f"u{i}.cpp"
                with open(path, "w") as f:
                    f.write(f'graph: {{ title: "{title}"\n' + "\n".join(lines) + "\n}\n")
                args += ["--ci", path]
            if bounds is not None:
                path = os.path.join(tmp, "bounds")
                with open(path, "w") as f:
                    f.write(textwrap.dedent(bounds))
                args += ["--bounds", path]
            done = subprocess.run([sys.executable, SCRIPT, *args, *options], capture_output=True, text=True)
        return done.returncode, " ".join((done.stdout + done.stderr).split())

    # Thread mode's deepest chain, then one handler per preemption level (the deepest of a level),
    # each with its 32-byte frame; a shallower path and a second handler at the same level add
    # nothing. Calls cross units by name; a local title ('unit:name') stays in its unit.
    NESTED = [
        [node("main", 100), external("f"), external("g"), edge("main", "f"), edge("main", "g"),
         node("u0.cpp:_ZL4leafv", 4), edge("main", "u0.cpp:_ZL4leafv")],
        [node("f", 50), node("g", 10), node("u1.cpp:_ZL4leafv", 400), edge("g", "u1.cpp:_ZL4leafv"),
         node("TIM3_IRQHandler", 40), node("USART1_IRQHandler", 16),
         node("EXTI0_IRQHandler", 24), node("EXTI15_10_IRQHandler", 30)],
    ]
    HANDLERS = ["--handler", "TIM3_IRQHandler=0", "--handler", "USART1_IRQHandler=3",
                "--handler", "EXTI0_IRQHandler=2", "--handler", "EXTI15_10_IRQHandler=2"]

    def test_sums_thread_and_one_handler_per_level(self):
        status, out = self.run_report(self.NESTED, *self.HANDLERS)
        # main 100 + g 10 + u1's leaf 400; + (16+32) + (30+32) + (40+32).
        self.assertEqual(status, 0, out)
        self.assertIn("thread 510 B main(100) -> g(10) -> _ZL4leafv(400)", out)
        self.assertIn("worst case 692 B of 1024: OK", out)
        self.assertIn("EXTI15_10_IRQHandler", out)
        self.assertNotIn("+ EXTI0_IRQHandler", out)

    def test_fails_a_path_deeper_than_the_stack(self):
        status, out = self.run_report(self.NESTED, *self.HANDLERS, "--stack", "691")
        self.assertEqual(status, 1, out)
        self.assertIn("worst case 692 B of 691: FAIL", out)

    def test_refuses_what_cannot_be_bounded(self):
        cases = {
            "recursion": ([[node("main", 8), node("a", 8), node("b", 8), edge("main", "a"), edge("a", "b"),
                            edge("b", "a")]], "recursion: a -> b -> a"),
            "self recursion": ([[node("main", 8), edge("main", "main")]], "recursion: main -> main"),
            "dynamic frame": ([[node("main", 8), node("a", 16, "dynamic"), edge("main", "a")]],
                              "unbounded (dynamic) frame: a"),
            "pointer call": ([[node("main", 8), external("__indirect_call"), edge("main", "__indirect_call")]],
                             "call through a pointer in main"),
            "unknown callee": ([[node("main", 8), external("memcpy"), edge("main", "memcpy")]],
                               "main calls memcpy, which has no known frame"),
        }
        for name, (units, message) in cases.items():
            with self.subTest(name):
                status, out = self.run_report(units)
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)
                self.assertIn("FAIL", out)

    # A two-function cycle of the C library, bounded at depth 2 by the bounds file.
    LIBC = "libc_nano.a(lib_a-findfp.o)"
    BOUNDS = """\
        # comment
        cycle: a -> b -> a
        depth: 2
        library: libc_nano.a
        reason: a calls b, which calls a only
            before a has set its flag
        """
    CYCLE = [node("a", 16), node("b", 4), edge("a", "b"), edge("b", "a")]

    def test_bounded_library_recursion_counts_every_round(self):
        # main 8, then a and b twice each, whichever of them the chain enters first.
        for entry in ("a", "b"):
            with self.subTest(entry=entry):
                units = [[node("main", 8), external(entry), edge("main", entry)], self.CYCLE]
                status, out = self.run_report(units, titles=["main.cpp", self.LIBC], bounds=self.BOUNDS)
                self.assertEqual(status, 0, out)
                other = "b" if entry == "a" else "a"
                frames = {"a": 16, "b": 4}
                chain = f"{entry}({frames[entry]}) -> {other}({frames[other]})"
                self.assertIn(f"thread 48 B main(8) -> {chain} -> {chain}", out)
                self.assertIn("note: recursion a -> b -> a counted 2 deep (libc_nano.a;", out)

    def test_bounds_cover_only_the_listed_cycle_in_the_listed_library(self):
        cases = {
            "same names in the firmware": ([[node("main", 8), edge("main", "a")] + self.CYCLE], ["main.cpp"],
                                           "recursion: a -> b -> a"),
            "same names in another library": ([[node("main", 8), external("a"), edge("main", "a")], self.CYCLE],
                                              ["main.cpp", "libm.a(lib_a-x.o)"], "recursion: a -> b -> a"),
            "another cycle of the library": ([[node("main", 8), external("a"), edge("main", "a")],
                                              [node("a", 16), node("c", 4), edge("a", "c"), edge("c", "a")]],
                                             ["main.cpp", self.LIBC], "recursion: a -> c -> a"),
        }
        for name, (units, titles, message) in cases.items():
            with self.subTest(name):
                status, out = self.run_report(units, titles=titles, bounds=self.BOUNDS)
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)
                self.assertIn("FAIL", out)

    def test_refuses_a_bounds_entry_it_cannot_trust(self):
        entry = "cycle: a -> b -> a\ndepth: {depth}\nlibrary: {library}\n{reason}"
        cases = {
            "not the C library": (entry.format(depth=2, library="libstdc++.a", reason="reason: r\n"),
                                  "only recursions of the C library"),
            "no reason": (entry.format(depth=2, library="libc.a", reason=""), "without reason"),
            "no depth": (entry.format(depth="", library="libc.a", reason="reason: r\n"), "without depth"),
            "zero depth": (entry.format(depth=0, library="libc.a", reason="reason: r\n"), "a whole number from 1"),
            "open cycle": ("cycle: a -> b\ndepth: 2\nlibrary: libc.a\nreason: r\n", "a cycle is"),
        }
        units = [[node("main", 8)]]
        for name, (bounds, message) in cases.items():
            with self.subTest(name):
                status, out = self.run_report(units, bounds=bounds)
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)

    def test_bounded_frame_and_resolved_pointer_call_count(self):
        units = [[node("main", 8), external("__indirect_call"), edge("main", "__indirect_call"),
                  node("step_a", 20, "dynamic,bounded"), node("step_b", 12)]]
        status, out = self.run_report(units, "--resolve", "main=step_a,step_b")
        self.assertEqual(status, 0, out)
        self.assertIn("thread 28 B main(8) -> step_a(20)", out)


def load_report():
    loader = importlib.machinery.SourceFileLoader("stack_report", SCRIPT)
    report = importlib.util.module_from_spec(importlib.util.spec_from_loader("stack_report", loader))
    loader.exec_module(report)
    return report


class BringUpTest(unittest.TestCase):
    """Which bound vectors count, and at which level, from what the simulated bring-up enabled."""

    def test_counts_what_was_enabled_at_every_level_it_had(self):
        report = load_report()
        # NMI, HardFault, SVC, SysTick, WWDG (IRQ 0), TIM3 (IRQ 29), USART1 (IRQ 37).
        bound = [2, 3, 11, 15, 16, 45, 53]
        enabled = {45: [0], 53: [3, 1, 3], 15: []}
        counted = report.counted_handlers(bound, enabled, {11: 2}, svc_used=False)
        self.assertEqual(counted, [
            (-2, 2, ""), (-1, 3, ""), (None, 11, "never executed svc"),
            (None, 15, "bound, never enabled in the simulated bring-up"),
            (None, 16, "bound, never enabled in the simulated bring-up"),
            (0, 45, ""), (1, 53, ""), (3, 53, ""),
        ])
        self.assertIn((2, 11, ""), report.counted_handlers([11], {}, {11: 2}, svc_used=True))

    def test_names_a_vector_by_its_handler(self):
        report = load_report()
        self.assertEqual(report.vector_name(45, {"TIM3_IRQHandler"}), "TIM3")
        self.assertEqual(report.vector_name(2, {"NMI_Default", "NMI_Handler"}), "NMI")
        self.assertEqual(report.vector_name(20, {"my_isr"}), "IRQ4")


if __name__ == "__main__":
    unittest.main()
