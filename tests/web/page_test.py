#!/usr/bin/python3
"""The live view's page in real headless Chromium, driven by Selenium, on the real image.

It loads; the sender's check shows a typed command's host calls before it is sent; the
command appears on the screen (the canvas read back pixel for pixel and compared with what
the command must draw, worked out here); a click on the button ends the run and the page
says so; a run that ends by its script or by a fault says so too, with the fault report.
In a long session: the history, the cursor's coordinates, the calls as the check writes
them, the screen saved as PNG, restart and reset, an empty command refused, the layout at
360 px, the icon, and a latency that counts only frames the page saw happen; the device
halted by gdb-multiarch, as the stub holds it. The page of a real device (beamdraw-send
serve on a pseudo-terminal pair): what is typed and dropped drives the twin, and the bytes
on the port are exactly the sender's dry run of the same.
Over HTTP alone: a command typed while the script's sender is busy is not cut into the
script's command; commands wait while a debugger (gdb-multiarch) holds the device.

Usage: page_test.py --sim BEAMDRAW_SIM --send BEAMDRAW_SEND --elf Beamdraw.elf
                    --faulting faulting.elf --demo examples/demo.txt [--screenshot FILE]
"""
import argparse
import base64
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest
import urllib.error
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ARGS = None
WHITE, RED, GREEN, BLUE = (255, 255, 255), (255, 0, 0), (0, 255, 0), (0, 0, 255)


class Simulator:
    """beamdraw-sim serving on an ephemeral port, bounded in time and stopped at the end."""

    def __init__(self, *options, limit=60, program=None):
        command = ["timeout", "-k", "5", str(limit), *(program or [ARGS.sim, *options, "--serve", "0"])]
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


class Gdb:
    """gdb-multiarch in its machine interface, each answer waited for with a deadline."""

    def __init__(self, port):
        self.process = subprocess.Popen(["timeout", "-k", "5", "60", shutil.which("gdb-multiarch"), "-nx", "-q",
                                         "-iex", "set debuginfod enabled off", "-i=mi", ARGS.elf],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ask("-gdb-set mi-async on", "^done")  # so the running image can be interrupted
        self.ask("-target-select remote 127.0.0.1:" + port, "^connected")

    def ask(self, command, answer, timeout=20):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            if answer in line:
                return line
        raise AssertionError("gdb gave no " + answer + " to " + command)

    def quit(self):
        if self.process.poll() is None:
            self.process.stdin.write("-gdb-exit\n")
            self.process.stdin.flush()
        self.process.wait(timeout=10)


class PortReader:
    """The device's end of a pseudo-terminal pair: every byte the sender writes, as it comes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.bytes = b""
        self.running = True
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while self.running:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    self.bytes += os.read(self.master, 65536)
                except OSError:
                    return

    def close(self):
        self.running = False
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


def png_bytes(rows):
    """A PNG of 8-bit RGB rows, written here so the test knows every pixel of its picture."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(channel for pixel in row for channel in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def read_png(path):
    """Rows of RGB from an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium writes)."""
    with open(path, "rb") as file:
        data = file.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "an 8-bit RGB(A) picture"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    size = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(idat), width * size, [], bytearray(width * size)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up, corner = previous[i], previous[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * size:x * size + 3]) for x in range(width)])
        previous = line
    return rows


def state_of(url):
    return json.load(urllib.request.urlopen(url + "state", timeout=10))


def post(url, body):
    return urllib.request.urlopen(urllib.request.Request(url, data=body, method="POST"), timeout=10)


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


    def move_to(self, x, y):
        """The pointer over the device's pixel (x, y), y up; what the page then says."""
        return self.browser.execute_script(MOVE_TO, x, y)

    def drop(self, name, data, kind):
        self.browser.execute_script(DROP, name, base64.b64encode(data).decode(), kind)

    def test_a_long_session_on_the_page(self):
        sim = Simulator(ARGS.elf)  # the page alone sends: the run lasts until the button
        downloads = tempfile.TemporaryDirectory(prefix="beamdraw-downloads-")
        try:
            # A screen drawn before the page looks is no latency of the page.
            post(sim.url + "command", b"LineBLUE(0,127,127,127)")
            wait_until(lambda: state_of(sim.url)["commands"]["drawn"] == 1, "the command before the page")
            time.sleep(1)  # its age when the page first sees it: a second and more
            self.browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads.name})
            self.browser.get(sim.url)
            self.browser.execute_script("localStorage.clear()")
            self.browser.refresh()
            wait_until(lambda: self.browser.execute_script("return window.beamdraw.frames") >= 1, "the first frame")
            self.assertEqual(self.browser.execute_script("return window.beamdraw.drawnLatenciesUs"), [])
            self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href"),
                             sim.url + "favicon.svg")
            icon = urllib.request.urlopen(sim.url + "favicon.ico", timeout=10)
            self.assertEqual(icon.headers["Content-Type"], "image/svg+xml; charset=utf-8")

            box = self.browser.find_element(By.ID, "command")
            self.browser.find_element(By.ID, "send").click()
            wait_until(lambda: self.text("command-status").startswith("type a command first"), "the empty box refused")
            self.assertEqual(state_of(sim.url)["commands"]["sent"], 1, "nothing was sent")

            for command in ["LineRED(10,20,100,020)", "PixelGREEN(1,,,64,64)"]:
                box.clear()
                box.send_keys(command + "\n")
                wait_until(lambda: self.text("command-status").startswith("sent: " + command), "the command sent")
            drawn = expected_screen(lambda plot: ([plot(x, 127, BLUE) for x in range(128)],
                                                  [plot(x, 20, RED) for x in range(10, 101)], plot(64, 64, GREEN)))
            wait_until(lambda: not differences(canvas(self.browser), drawn), "both commands on the canvas")
            seen = self.browser.execute_script("return window.beamdraw.drawnLatenciesUs")
            self.assertTrue(1 <= len(seen) <= 2 and max(seen) < 1e6,
                            "the frames the page saw happen (one or two), not the one from before: " + repr(seen) +
                            " (connections: %d)" % self.browser.execute_script("return window.beamdraw.connections"))
            calls = wait_until(lambda: "0x00F8 red" in self.text("calls") and self.text("calls"), "the calls shown")
            self.assertIn("Host_DrawSegment(10, 20, 100, 20, 0x00F8 red)", calls)
            self.assertIn("Host_PlotPoint(64, 64, 0xE007 green)", calls)

            # Up and down go through what was sent, and back to what was being typed.
            box.clear()
            box.send_keys("Print(")
            for key, value in [(Keys.ARROW_UP, "PixelGREEN(1,,,64,64)"), (Keys.ARROW_UP, "LineRED(10,20,100,020)"),
                               (Keys.ARROW_UP, "LineRED(10,20,100,020)"), (Keys.ARROW_DOWN, "PixelGREEN(1,,,64,64)"),
                               (Keys.ARROW_DOWN, "Print(")]:
                box.send_keys(key)
                self.assertEqual(box.get_attribute("value"), value)

            self.assertEqual(self.move_to(10, 20), "x 10, y 20  red 0xF800")
            self.assertEqual(self.move_to(64, 64), "x 64, y 64  green 0x07E0")
            self.assertEqual(self.move_to(0, 0), "x 0, y 0  white 0xFFFF")

            self.browser.find_element(By.ID, "save").click()
            saved = os.path.join(downloads.name, "beamdraw-screen.png")
            wait_until(lambda: os.path.exists(saved), "the saved picture", timeout=10)
            self.assertEqual(differences(read_png(saved), drawn), [])

            self.browser.find_element(By.ID, "restart").click()
            wait_until(lambda: self.text("command-status").startswith("the button is pushed; TaveloOS starts"), "restart")
            self.browser.find_element(By.ID, "reset").click()
            wait_until(lambda: self.text("command-status").startswith("the application starts again"), "reset")
            box.clear()
            box.send_keys("ClearLCD\n")  # the application restarted twice still draws
            wait_until(lambda: not differences(canvas(self.browser), expected_screen(lambda plot: None)), "a white screen")
            self.assertEqual(self.phase(), "running")

            self.browser.set_window_size(360, 740)
            layout = self.browser.execute_script(LAYOUT)
            self.assertLessEqual(layout["scroll"], layout["width"], "nothing wider than the window: " + repr(layout))
            for name, (left, right, width) in layout["parts"].items():
                self.assertTrue(0 <= left and right <= layout["width"] and width > 0, name + ": " + repr(layout))
            self.assertGreater(layout["parts"]["screen"][2], 250, "the screen is still large")
            self.browser.find_element(By.ID, "button").click()
            wait_until(lambda: self.phase() == "ended", "the run's end")
        finally:
            self.browser.set_window_size(1180, 860)
            code, out, err = sim.stop()
            downloads.cleanup()
        self.assertEqual(code, 0, out + err)
        self.assertIn("application: Beamdraw, started 3 times, left 2,", out)
        self.assertIn("commands: 4 sent, 4 received", out)

    def test_the_page_asks_again_with_back_off_after_any_failure(self):
        first = Simulator(ARGS.elf)
        second = None
        try:
            self.browser.get(first.url)
            wait_until(lambda: self.phase() == "running", "the first run")
            first.stop()
            wait_until(lambda: self.browser.execute_script("return window.beamdraw.retryMs") >= 2000,
                       "the page to wait longer after each failure")
            self.assertEqual(self.phase(), "ended", "the page still shows how the run ended")
            port = re.search(r":(\d+)/$", first.url).group(1)
            second = Simulator(program=[ARGS.sim, ARGS.elf, "--serve", port])
            wait_until(lambda: self.phase() == "running", "the page on the new run at the same address", timeout=20)
            self.assertTrue(self.browser.find_element(By.ID, "send").is_enabled())
        finally:
            first.stop()
            if second:
                second.stop()

    def test_the_page_shows_the_device_as_a_debugger_holds_it(self):
        if not shutil.which("gdb-multiarch"):
            self.skipTest("gdb-multiarch is needed (scripts/install-deps.sh installs it)")
        sim = Simulator(ARGS.elf, "--gdb", "127.0.0.1:0")
        gdb = None
        try:
            port = sim.read_until(r"gdb: listening on 127.0.0.1:(\d+)$").group(1)
            self.browser.get(sim.url)
            wait_until(lambda: self.phase() == "halted", "the halt before the first instruction")
            self.assertIn("halted before its first instruction", self.text("phase"))
            gdb = Gdb(port)
            gdb.ask("-break-insert Application_Handler", "^done")
            gdb.ask("-exec-continue", "breakpoint-hit")
            wait_until(lambda: "at a breakpoint" in self.text("phase"), "the breakpoint's halt")
            gdb.ask("-break-delete", "^done")
            gdb.ask("-exec-continue", "^running")
            wait_until(lambda: self.phase() == "running", "the device running again")
            gdb.ask("-exec-interrupt", "signal-received")
            wait_until(lambda: self.phase() == "halted", "the interrupt's halt")
            gdb.ask("-target-detach", "^done")
            wait_until(lambda: self.phase() == "running", "the device running once the debugger let go")
        finally:
            if gdb:
                gdb.quit()
            code, out, err = sim.stop()
        self.assertEqual(code, 0, out + err)

    def test_the_page_of_a_real_device_drives_its_twin_and_the_port(self):
        port = PortReader()
        folder = tempfile.TemporaryDirectory(prefix="beamdraw-twin-")
        sender = None
        try:
            script = os.path.join(folder.name, "two.txt")
            with open(script, "w") as out:
                out.write("# two commands and a pause\nLineGREEN(0,0,127,127)\n@pause 5ms\nPrint(20,100,Twin)\n")
            picture = os.path.join(folder.name, "square.png")
            with open(picture, "wb") as out:
                out.write(png_bytes([[RED if 4 <= x < 12 and 4 <= y < 12 else WHITE for x in range(16)] for y in range(16)]))
            typed = os.path.join(folder.name, "typed.txt")
            with open(typed, "w") as out:
                out.write("LineRED(10,20,100,020)\n")
            dry = lambda *what: subprocess.run(["timeout", "-k", "5", "20", ARGS.send, "--dry-run", *what],
                                               check=True, capture_output=True).stdout
            expected = dry("script", typed) + dry("script", script) + dry("image", picture)

            sender = Simulator(program=[ARGS.send, "--device", port.path, "serve", "0", "--image", ARGS.elf])
            self.browser.get(sender.url)
            wait_until(lambda: self.phase() == "running", "the twin running")
            self.assertIn("the twin of the real device on " + port.path, self.text("kind"))
            self.assertFalse(self.browser.find_element(By.ID, "button").is_displayed(), "its button is on the device")
            box = self.browser.find_element(By.ID, "command")
            box.send_keys("LineRED(10,20,100,020)\n")
            wait_until(lambda: self.text("command-status").startswith("sent: "), "the typed command")
            with open(script, "rb") as file:
                self.drop("two.txt", file.read(), "text/plain")
            wait_until(lambda: self.text("command-status").startswith("two.txt: 2 commands"), "the dropped script")
            with open(picture, "rb") as file:
                self.drop("square.png", file.read(), "image/png")
            wait_until(lambda: self.text("command-status").startswith("square.png: "), "the dropped picture")
            wait_until(lambda: port.bytes == expected, "the port to get the sender's bytes", timeout=20)
            state = wait_until(lambda: (lambda s: s["commands"]["waiting"] == 0 and s["commands"]["drawn"] > 3 and s)(
                state_of(sender.url)), "the twin to have drawn it all")
            self.assertEqual(state["link"]["lost"], 0, "paced, the twin loses nothing")
        finally:
            if sender:
                code, out, err = sender.stop()
            port.close()
            folder.cleanup()
        self.assertEqual(code, 0, out + err)
        self.assertIn("ended: stopped by a signal (SIGTERM)", out)


MOVE_TO = """
const [x, y] = arguments, screen = document.getElementById('screen'), box = screen.getBoundingClientRect();
screen.dispatchEvent(new MouseEvent('mousemove', {bubbles: true,
  clientX: box.left + (x + 0.5) * box.width / 128, clientY: box.top + (127 - y + 0.5) * box.height / 128}));
return document.getElementById('cursor').textContent;
"""

DROP = """
const [name, data, type] = arguments;
const file = new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name, {type});
const carried = new DataTransfer();
carried.items.add(file);
document.dispatchEvent(new DragEvent('drop', {dataTransfer: carried, bubbles: true, cancelable: true}));
"""

LAYOUT = """
const parts = {};
for (const id of ['screen', 'command', 'send', 'button', 'restart', 'reset', 'save', 'figures']) {
  const box = document.getElementById(id).getBoundingClientRect();
  parts[id] = [box.left, box.right, box.width];
}
return {width: window.innerWidth, scroll: document.documentElement.scrollWidth, parts};
"""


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
    parser.add_argument("--send", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--faulting", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--screenshot")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
