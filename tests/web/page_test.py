#!/usr/bin/python3
"""The live view's page in real headless Chromium, driven by Selenium, on the real image.

It loads; the sender's check shows a typed command's host calls before it is sent; the
command appears on the screen (the canvas read back pixel for pixel and compared with what
the command must draw, worked out here); a click on the button ends the run and the page
says so; a run that ends by its script or by a fault says so too, with the fault report.
Over HTTP alone: a command typed while the script's sender is busy is not cut into the
script's command; commands wait while a debugger (gdb-multiarch) holds the device.

Usage: page_test.py --sim BEAMDRAW_SIM --elf Beamdraw.elf --faulting faulting.elf
                    --demo examples/demo.txt [--screenshot FILE]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ARGS = None
WHITE, RED, GREEN = (255, 255, 255), (255, 0, 0), (0, 255, 0)


class Simulator:
    """beamdraw-sim serving on an ephemeral port, bounded in time and stopped at the end."""

    def __init__(self, *options, limit=60):
        command = ["timeout", "-k", "5", str(limit), ARGS.sim, *options, "--serve", "0"]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        found = self.read_until(r"serve: (http://\S+)$")
        if found is None:
            self.process.kill()
            raise AssertionError("beamdraw-sim printed no page address: " + "".join(self.lines) +
                                 self.process.stderr.read())
        self.url = found.group(1)

    def read_until(self, pattern, timeout=10):
        """The match of the first further line of output that matches, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                return None
            self.lines.append(line)
            found = re.match(pattern, line.strip())
            if found:
                return found
        return None

    def stop(self):
        """Ends the page's life after the run (SIGTERM) and gives exit code and output."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=15)
        return self.process.returncode, "".join(self.lines) + out, err


def start_browser(user_data_dir):
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        raise unittest.SkipTest("chromium and chromium-driver are needed (scripts/install-deps.sh installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + user_data_dir,
                 "--window-size=1180,860", "--hide-scrollbars"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run its sandbox as root
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def wait_until(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what + " (last: " + repr(last) + ")")


def expected_screen(draw):
    """The 128 x 128 screen as rows of RGB, row 0 the top (y 127), after draw(plot)."""
    rows = [[WHITE] * 128 for _ in range(128)]

    def plot(x, y, colour):
        rows[127 - y][x] = colour

    draw(plot)
    return rows


READ_CANVAS = """
const data = document.getElementById('screen').getContext('2d').getImageData(0, 0, 128, 128).data;
const rows = [];
for (let y = 0; y < 128; ++y) {
  const row = [];
  for (let x = 0; x < 128; ++x) { const o = (y * 128 + x) * 4; row.push([data[o], data[o + 1], data[o + 2]]); }
  rows.push(row);
}
return rows;
"""


def canvas(browser):
    return [[tuple(pixel) for pixel in row] for row in browser.execute_script(READ_CANVAS)]


def differences(actual, expected):
    return [(x, 127 - r, actual[r][x], expected[r][x]) for r in range(128) for x in range(128)
            if actual[r][x] != expected[r][x]]


class LivePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.TemporaryDirectory(prefix="beamdraw-chromium-")
        cls.browser = start_browser(cls.profile.name)
        cls.browser.set_page_load_timeout(15)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.profile.cleanup()

    def phase(self):
        return self.browser.execute_script("return window.beamdraw.phase")

    def text(self, element_id):
        return self.browser.find_element(By.ID, element_id).text

    def test_typed_commands_appear_on_the_screen_and_the_button_ends_the_run(self):
        sim = Simulator(ARGS.elf, "--wait-for-page")
        try:
            self.browser.get(sim.url)
            wait_until(lambda: self.phase() == "running", "the page to show the running device")
            self.assertEqual(self.browser.title, "Beamdraw: live")

            box = self.browser.find_element(By.ID, "command")
            box.send_keys("ClearLCDLineRED(10,20,100,020)")
            # The check comes before the command is sent: nothing is on the line yet.
            calls = wait_until(lambda: self.text("check-calls") or None, "the sender's check")
            self.assertIn("Host_FillArea(0, 0, 128, 128", calls)
            self.assertIn("Host_DrawSegment(10, 20, 100, 20", calls)
            self.assertTrue(self.text("check-traps"), "a command with two actions has a trap to tell")
            self.assertTrue(self.text("commands").startswith("0 /"), "nothing was sent before the click")

            self.browser.find_element(By.ID, "send").click()
            red_line = expected_screen(lambda plot: [plot(x, 20, RED) for x in range(10, 101)])
            wait_until(lambda: not differences(canvas(self.browser), red_line), "the red line on the canvas")

            box.clear()
            box.send_keys("LineGREEN(0,0,127,127)\n")  # Enter sends as the button does
            both = expected_screen(lambda plot: ([plot(x, 20, RED) for x in range(10, 101)],
                                                 [plot(i, i, GREEN) for i in range(128)]))
            wait_until(lambda: not differences(canvas(self.browser), both), "the green diagonal on the canvas")

            for name, what in [("drawnLatenciesUs", "the canvas"), ("latenciesUs", "the paint")]:
                latencies = self.browser.execute_script("return window.beamdraw." + name)
                print("screen latency, from the handler call to " + what + ": " +
                      ", ".join("%.1f ms" % (us / 1000) for us in latencies), file=sys.stderr)

            self.browser.find_element(By.ID, "button").click()
            ending = wait_until(lambda: self.text("ending") or None, "the page to say the run ended")
            self.assertEqual(ending, "The run has ended: the button was pushed on the page")
            self.assertEqual(self.phase(), "ended")
            self.assertFalse(self.browser.find_element(By.ID, "send").is_enabled())
        finally:
            code, out, err = sim.stop()
        self.assertEqual(code, 0, out + err)
        self.assertIn("ended: the button was pushed on the page", out)
        self.assertIn("commands: 2 sent, 2 received", out)

    def test_a_fault_ends_the_run_with_its_report_on_the_page(self):
        sim = Simulator(ARGS.faulting, "--wait-for-page")
        try:
            self.browser.get(sim.url)
            wait_until(lambda: self.phase() == "ended", "the page to show the run's end")
            self.assertEqual(self.text("ending"), "The run has ended: the firmware faulted")
            self.assertIn("write into read-only memory", self.text("fault"))
            self.assertRegex(self.text("fault"), r"pc +0x080060")
        finally:
            code, out, err = sim.stop()
        self.assertEqual(code, 6, out + err)

    def test_the_demo_runs_to_the_end_of_its_script(self):
        sim = Simulator(ARGS.elf, ARGS.demo, "--wait-for-page", "--stay")
        try:
            self.browser.get(sim.url)
            wait_until(lambda: self.phase() == "ended", "the demo to end", timeout=20)
            self.assertEqual(self.text("ending"),
                             "The run has ended: the script was used up: the simulator pushed the button")
            self.assertEqual(self.text("link").split(" / ")[2], "0", "no byte lost")
            box = self.browser.find_element(By.ID, "command")
            box.send_keys("PrintRED(40,60,Lines)")  # the check still answers after the run
            wait_until(lambda: self.text("check-calls") or None, "the sender's check")
            if ARGS.screenshot:
                self.browser.save_screenshot(ARGS.screenshot)
        finally:
            code, out, err = sim.stop()
        self.assertEqual(code, 0, out + err)


class LiveSender(unittest.TestCase):
    """The command box's sender beside a script's, over HTTP alone."""

    def test_a_command_typed_while_the_script_sends_is_not_cut_into_it(self):
        with tempfile.TemporaryDirectory(prefix="beamdraw-live-") as folder:
            points = [(i % 128, (i * 7) % 128) for i in range(300)]
            script = os.path.join(folder, "points.txt")
            with open(script, "w") as out:
                out.writelines("PixelRED(1,0,0,%d,%d)\n" % point for point in points)
            trace = os.path.join(folder, "run.jsonl")
            sim = Simulator(ARGS.elf, script, "--wait-for-page", "--stay", "--trace", trace, "--trace-no-idle")
            try:
                events = urllib.request.urlopen(sim.url + "events", timeout=10)  # the viewer the run waits for
                time.sleep(0.3)  # the script's sender is busy by now
                request = urllib.request.Request(sim.url + "command", data=b"LineBLUE(0,127,127,127)", method="POST")
                self.assertEqual(urllib.request.urlopen(request, timeout=10).status, 202)
                with self.assertRaises(urllib.error.HTTPError) as refused:  # one command, one NUL
                    urllib.request.urlopen(urllib.request.Request(sim.url + "command", data=b"Clear\0LCD",
                                                                  method="POST"), timeout=10)
                self.assertEqual(refused.exception.code, 400)
                wait_until(lambda: json.load(urllib.request.urlopen(sim.url + "state", timeout=10))["phase"] == "ended",
                           "the script to end", timeout=20)
                events.close()
            finally:
                code, out, err = sim.stop()
            self.assertEqual(code, 0, out + err)
            with open(trace) as lines:
                calls = [json.loads(line) for line in lines]
        drawn = [(c["service"], c["args"]) for c in calls if c["service"] in ("Host_PlotPoint", "Host_DrawSegment")]
        self.assertEqual([args for service, args in drawn if service == "Host_PlotPoint"],
                         [[x, y, 0x00F8] for x, y in points])
        self.assertEqual([args for service, args in drawn if service == "Host_DrawSegment"],
                         [[0, 127, 127, 127, 0x1F00]])
        self.assertIn("commands: 301 sent, 301 received", out)

    def test_commands_wait_while_a_debugger_holds_the_device(self):
        gdb = shutil.which("gdb-multiarch")
        if not gdb:
            self.skipTest("gdb-multiarch is needed (scripts/install-deps.sh installs it)")
        sim = Simulator(ARGS.elf, "--gdb", "127.0.0.1:0")
        try:
            listening = sim.read_until(r"gdb: listening on 127.0.0.1:(\d+)$")
            self.assertIsNotNone(listening, "the GDB port")
            port = listening.group(1)
            state = lambda: json.load(urllib.request.urlopen(sim.url + "state", timeout=10))
            request = urllib.request.Request(sim.url + "command", data=b"ClearLCD", method="POST")
            self.assertEqual(urllib.request.urlopen(request, timeout=10).status, 202)
            time.sleep(0.3)
            self.assertEqual(state()["handler_calls"], 0, "held at the entry, the device runs nothing")
            self.assertEqual(state()["commands"]["sent"], 0, "the command waits")
            subprocess.run(["timeout", "-k", "5", "20", gdb, "-nx", "-q", "-batch", "-ex", "set debuginfod enabled off",
                            "-ex", "target remote 127.0.0.1:" + port, "-ex", "detach", ARGS.elf],
                           check=True, capture_output=True)
            wait_until(lambda: state()["commands"]["drawn"] == 1, "the command to be drawn once the debugger let go")
        finally:
            code, out, err = sim.stop()
        self.assertEqual(code, 0, out + err)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--faulting", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--screenshot")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
