#!/usr/bin/env python3
"""The board view in headless Chromium: it follows the firmware and drives the board.

Usage: board_view_test.py SERVO_SIM ARTEFACT_DIR
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servo_sim_run import ServoSimRun  # noqa: E402

SERVO_SIM = ARTEFACTS = None
CPU_MODES = ["host"]
browser = None


def cpu_args(mode):
    return [] if mode == "host" else ["--cpu", mode]


def servo_angle(us):
    return (min(max(us, 500.0), 2500.0) - 500.0) * 180.0 / 2000.0


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--window-size=1400,1000",
             "--user-data-dir=" + tempfile.mkdtemp(prefix="board-view-chromium-")]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for flag in flags:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def setUpModule():
    global browser
    # The board view sits above the CPU: where the ARM back end is built in, it is held to the
    # same checks.
    help_text = subprocess.run([SERVO_SIM, "--help"], capture_output=True, text=True).stdout
    if "--cpu" in help_text:
        CPU_MODES.append("arm")
    browser = start_browser()


def tearDownModule():
    browser.quit()


class BoardView(unittest.TestCase):
    def open(self, *args):
        run = ServoSimRun(SERVO_SIM, *args)
        self.addCleanup(run.close)
        browser.get(run.url)
        self.until(lambda: browser.find_element(By.ID, "state").text == "running")
        return run

    def until(self, condition, timeout=60, message=""):
        return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda _: condition(), message)

    def text(self, element_id):
        return browser.find_element(By.ID, element_id).text

    def data(self, element_id, name):
        return browser.find_element(By.ID, element_id).get_attribute("data-" + name)

    def led_lit(self, name):
        return "lit" in browser.find_element(By.ID, "led-" + name).get_attribute("class").split()

    def virtual_time(self):
        return float(self.data("vtime", "t"))

    def test_servo_and_leds_follow_the_firmware(self):
        for mode in CPU_MODES:
            with self.subTest(cpu=mode):
                self.servo_and_leds_follow_the_firmware(mode)

    def servo_and_leds_follow_the_firmware(self, mode):
        run = self.open("--app", "servo", "--duration", "30", *cpu_args(mode))
        # Both LEDs as the firmware leaves them: PD2 driven high (dark), PA8 a floating input.
        self.until(lambda: "undriven" in browser.find_element(By.ID, "led-LED_PA8").get_attribute("class"))
        self.assertFalse(self.led_lit("LED_PD2"))
        self.assertFalse(run.of_kind("led")[-1]["lit"])
        # Through the sweep the horn stands at the angle of the pulse the firmware sets.
        seen = {}
        deadline = time.monotonic() + 60
        while len(seen) < 4 and time.monotonic() < deadline:
            pulse, angle, warned = browser.execute_script(
                "const h = document.getElementById('horn');"
                "return [h.dataset.pulse, h.dataset.angle, !document.getElementById('range-warning').hidden];")
            if pulse and angle:
                seen[round(float(pulse), 1)] = (float(angle), warned)
            time.sleep(0.03)
        firmware_pulses = {round(r["high_us"], 1) for r in run.of_kind("servo")}
        self.assertEqual(set(seen), {173.7, 347.4, 521.0, 694.7})
        self.assertLessEqual(set(seen), firmware_pulses)
        for pulse, (angle, warned) in seen.items():
            self.assertAlmostEqual(angle, servo_angle(pulse), places=1, msg=f"{pulse} us")
            self.assertEqual(warned, pulse < 500, f"out-of-range warning at {pulse} us")
        self.assertAlmostEqual(seen[694.7][0], 17.5, places=1)
        self.until(lambda: self.data("horn", "pulse") and round(float(self.data("horn", "pulse")), 1) == 694.7)
        browser.save_screenshot(os.path.join(ARTEFACTS, f"board-view-{mode}.png"))

    def test_a_click_on_a_key_toggles_the_leds_under_key_irq(self):
        for mode in CPU_MODES:
            with self.subTest(cpu=mode):
                self.a_click_on_a_key_toggles_the_leds(mode)

    def a_click_on_a_key_toggles_the_leds(self, mode):
        run = self.open("--app", "key-irq", "--duration", "60", *cpu_args(mode))
        self.until(lambda: run.of_kind("led") and not self.led_lit("LED_PA8") and not self.led_lit("LED_PD2"))
        key = browser.find_element(By.ID, "key-PA0")
        ActionChains(browser).click_and_hold(key).pause(0.3).release(key).perform()
        self.until(lambda: self.led_lit("LED_PA8") and self.led_lit("LED_PD2"), message="both LEDs lit")
        self.until(lambda: [r["pressed"] for r in run.of_kind("key")] == [True, False], message="pressed, released")
        self.assertTrue(self.led_lit("LED_PA8") and self.led_lit("LED_PD2"))
        # The keyboard holds a key too: key 2 is PA13, which toggles LED_PA8 alone.
        body = browser.find_element(By.TAG_NAME, "body")
        ActionChains(browser).move_to_element(body).key_down("2").pause(0.3).key_up("2").perform()
        self.until(lambda: not self.led_lit("LED_PA8"), message="PA8 toggled back")
        self.assertTrue(self.led_lit("LED_PD2"))
        self.assertEqual([r["name"] for r in run.of_kind("key")], ["PA0", "PA0", "PA13", "PA13"])

    def test_keys_from_the_page_bounce_as_set(self):
        run = self.open("--app", "key-irq", "--bounce", "2", "--duration", "60")
        self.until(lambda: self.text("bounce") == "2")
        key = browser.find_element(By.ID, "key-PA15")
        ActionChains(browser).click_and_hold(key).pause(0.2).release(key).perform()
        self.until(lambda: len(run.of_kind("key")) == 2, message="pressed and released")
        self.assertTrue(all(r["bounce"] > 0 for r in run.of_kind("key")))

    def test_a_typed_line_reaches_the_console(self):
        app = "console" if subprocess.run([SERVO_SIM, "--app", "console", "--duration", "0.001"],
                                          capture_output=True).returncode == 0 else "serial-hello"
        run = self.open("--app", app, "--duration", "60")
        Select(browser.find_element(By.ID, "ending")).select_by_visible_text("CR LF")
        browser.find_element(By.ID, "serial-line").send_keys("hello board")
        browser.find_element(By.CSS_SELECTOR, "#serial-form button").click()
        self.until(lambda: 'line complete: "hello board"' in self.text("console-line"), message="console line")
        self.assertIn("hello board", [r.get("line") for r in run.of_kind("console")])
        typed = bytes(r["byte"] for r in run.of_kind("serial_rx"))
        self.assertEqual(typed, b"hello board\r\n")
        self.assertIn("hello board", self.text("terminal"))

    def test_pause_stops_virtual_time_and_the_speed_buttons_set_the_pace(self):
        run = self.open("--app", "servo")
        browser.find_element(By.ID, "pause").click()
        self.until(lambda: self.text("state") == "paused")
        paused_at = self.virtual_time()
        time.sleep(0.6)
        self.assertEqual(self.virtual_time(), paused_at)
        browser.find_element(By.ID, "pause").click()
        self.until(lambda: self.virtual_time() > paused_at, message="time goes on")
        for speed, shown in (("10", "x10"), ("max", "max"), ("1", "x1")):
            browser.find_element(By.CSS_SELECTOR, f'[data-speed="{speed}"]').click()
            self.until(lambda: "active" in browser.find_element(
                By.CSS_SELECTOR, f'[data-speed="{speed}"]').get_attribute("class"), message=shown)
        # The stop button ends the run with its summary.
        browser.find_element(By.ID, "stop").click()
        self.assertEqual(run.wait(), 0)
        self.assertTrue(run.of_kind("summary")[0]["interrupted"])
        self.until(lambda: self.text("state") == "run ended")


class Robustness(unittest.TestCase):
    """A page that goes away or sends garbage neither stops nor changes the run."""

    def request(self, run, path, method="GET", body=None, headers=None, timeout=30):
        req = urllib.request.Request(f"http://127.0.0.1:{run.port}{path}", data=body, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return response.status
        except urllib.error.HTTPError as error:
            return error.code

    def test_garbage_and_dropped_pages_leave_the_run_alone(self):
        import socket
        run = ServoSimRun(SERVO_SIM, "--app", "key-irq", "--duration", "6")
        self.addCleanup(run.close)
        board = {"X-Board-View": "1"}
        cases = [
            ("/key?name=PA0&state=down", "POST", None, {}, 403),           # not from the page
            ("/key?name=PB1&state=down", "POST", None, board, 400),
            ("/key?name=PA0&state=sideways", "POST", None, board, 400),
            ("/control?do=explode", "POST", None, board, 400),
            ("/control?do=speed&speed=7", "POST", None, board, 400),
            ("/serial", "POST", b"", board, 400),
            ("/serial", "POST", b"x" * 100000, board, 413),
            ("/nothing-here", "GET", None, {}, 404),
        ]
        for path, method, body, headers, status in cases:
            with self.subTest(path=path, method=method):
                self.assertEqual(self.request(run, path, method, body, headers), status)
        # Another site's name for this address (DNS rebinding) is refused.
        self.assertEqual(self.request(run, "/", headers={"Host": "evil.example:80"}), 403)
        # Raw garbage, and streams opened and dropped mid-way.
        for payload in (b"\x00\xff garbage\r\n\r\n", b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % run.port):
            for _ in range(6):
                with socket.create_connection(("127.0.0.1", run.port)) as s:
                    s.sendall(payload)
                    s.settimeout(0.3)
                    try:
                        s.recv(100)
                    except socket.timeout:
                        pass
        self.assertEqual(run.wait(30), 0)
        self.assertEqual(run.of_kind("key"), [])
        self.assertEqual(run.of_kind("serial_rx"), [])
        summary = run.of_kind("summary")[0]
        self.assertEqual(summary["simulated_s"], 6)
        self.assertFalse(summary["interrupted"])

    def test_ctrl_c_ends_a_run_without_duration_and_a_taken_port_is_an_error(self):
        run = ServoSimRun(SERVO_SIM, "--app", "servo")
        self.addCleanup(run.close)
        taken = subprocess.run([SERVO_SIM, "--web", str(run.port), "--duration", "1"], capture_output=True, text=True)
        self.assertEqual(taken.returncode, 1)
        self.assertIn(f"cannot listen on 127.0.0.1:{run.port}", taken.stderr)
        run.wait_for(lambda r: r["event"] == "servo")
        self.assertEqual(run.interrupt(), 0)
        self.assertTrue(run.of_kind("summary")[0]["interrupted"])


if __name__ == "__main__":
    SERVO_SIM, ARTEFACTS = sys.argv[1], sys.argv[2]
    os.makedirs(ARTEFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
