// The live view's page: draws what the event stream says of the device, and sends what
// the person types, drops or clicks. Plain script, nothing fetched but from this server.
"use strict";

const $ = (id) => document.getElementById(id);
const screen = $("screen").getContext("2d");
const frame = screen.createImageData(128, 128);

// Figures a test (or a curious person) can read from the console.
window.beamdraw = {
  updates: 0, frames: 0, screenVersion: -1, drawnLatenciesUs: [], latenciesUs: [],
  phase: "connecting", state: "connecting", connections: 0, retryMs: 0, cursor: null,
};

let phase = "connecting";
let device = { kind: "simulator", port: "", buttons: true, drops: ["script"] };
// The view's latency counts from when the page first saw a frame: that frame, and any later
// one that shows only what was drawn before it (a reconnection's first frame), hold changes
// made before the page looked, whose age is no latency of the view. A change made while a
// reconnection was under way counts: the page showed it that late.
let firstFrameUs = 0;

function pageClockUs() {
  return (performance.timeOrigin + performance.now()) * 1000;
}

function formatTime(picoseconds) {
  const s = picoseconds / 1e12;
  if (s >= 1) return s.toFixed(3) + " s";
  return (s * 1e3).toFixed(3) + " ms";
}

function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// RGB 5-6-5 to 8-bit channels, each widened by repeating its top bits (as the PNG
// pictures of the simulator do), so white is 255, 255, 255.
function putPixel(data, index, colour) {
  const r = (colour >> 11) & 0x1f, g = (colour >> 5) & 0x3f, b = colour & 0x1f;
  const o = index * 4;
  data[o] = (r << 3) | (r >> 2);
  data[o + 1] = (g << 2) | (g >> 4);
  data[o + 2] = (b << 3) | (b >> 2);
  data[o + 3] = 255;
}

function drawScreen(update) {
  const bytes = bytesOf(update.data);
  const data = frame.data;
  if (update.encoding === "rle") {
    let index = 0;
    for (let i = 0; i + 3 < bytes.length && index < 16384; i += 4) {
      const colour = bytes[i] | (bytes[i + 1] << 8);
      const run = bytes[i + 2] | (bytes[i + 3] << 8);
      for (let k = 0; k < run && index < 16384; ++k) putPixel(data, index++, colour);
    }
  } else {
    for (let index = 0; index < 16384; ++index) putPixel(data, index, bytes[2 * index] | (bytes[2 * index + 1] << 8));
  }
  screen.putImageData(frame, 0, 0);
  window.beamdraw.frames += 1;
  const drawnBefore = update.version === window.beamdraw.screenVersion;
  window.beamdraw.screenVersion = update.version;
  if (firstFrameUs === 0) {
    firstFrameUs = pageClockUs();
    return;
  }
  if (drawnBefore || !(update.changed_at_unix_us >= firstFrameUs)) return;
  // From the end of the handler call that changed the screen (the simulator's wall clock)
  // to the canvas holding it, and to the paint that shows it.
  record(window.beamdraw.drawnLatenciesUs, update.changed_at_unix_us);
  requestAnimationFrame(() => {
    const all = window.beamdraw.latenciesUs;
    if (!record(all, update.changed_at_unix_us)) return;
    const sorted = [...all].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    $("latency").textContent = (all[all.length - 1] / 1000).toFixed(1) + " ms to the paint (median " +
      (median / 1000).toFixed(1) + " ms of " + all.length + ")";
  });
}

function record(list, changedAtUs) {
  const latency = pageClockUs() - changedAtUs;
  if (!(changedAtUs > 0 && latency >= 0 && latency < 60e6)) return false;
  list.push(latency);
  if (list.length > 1000) list.shift();
  return true;
}

function describeCall(call) {
  const text = call.shown || call.service + "(" + call.args.join(", ") + ")";
  return call.shown || call.text === undefined ? text : text + " " + JSON.stringify(call.text);
}

function fillList(list, items, render) {
  list.replaceChildren(...items.map((item) => {
    const li = document.createElement("li");
    render(li, item);
    return li;
  }));
}

function showPhase(newPhase, text) {
  phase = newPhase;
  window.beamdraw.phase = newPhase;
  const p = $("phase");
  p.dataset.phase = newPhase;
  p.textContent = text;
}

function showDevice(identity) {
  device = identity;
  const twin = device.kind === "twin";
  $("kind").textContent = twin ? "— the twin of the real device on " + device.port + ": what it should show now"
                               : "on the simulated device";
  $("actions").hidden = !device.buttons;
  const picture = device.drops.includes("picture");
  $("drop-hint").textContent = "Drop a script" + (picture ? " or a PNG picture" : "") + " here to send it" +
    (twin ? " to the device." : ".");
}

function update(state) {
  window.beamdraw.updates += 1;
  window.beamdraw.state = state.state;
  if (state.device) showDevice(state.device);
  const title = state.title || "the application";
  if (state.title) {
    $("title").textContent = state.title;
    document.title = state.title + ": live";
  }
  if (state.screen) drawScreen(state.screen);
  $("lamp-green").dataset.mode = state.lamps.green;
  $("lamp-red").dataset.mode = state.lamps.red;
  $("lamp-green").title = "green lamp: " + state.lamps.green;
  $("lamp-red").title = "red lamp: " + state.lamps.red;
  $("image").textContent = state.build_id ? "build ID " + state.build_id.slice(0, 12) : "–";
  $("device-time").textContent = formatTime(state.device_ps);
  $("ratio").textContent = state.wall_ps > 0 ? (state.device_ps / state.wall_ps).toFixed(2) : "–";
  $("handler-calls").textContent = state.handler_calls;
  $("commands").textContent = state.commands.sent + " / " + state.commands.drawn + " / " + state.commands.waiting;
  $("link").textContent = state.link.sent + " / " + state.link.taken + " / " + state.link.lost + " / " + state.link.garbled;
  fillList($("losses"), state.link.why, (li, why) => { li.textContent = why; });
  fillList($("calls"), state.calls.slice().reverse(), (li, call) => {
    li.textContent = (call.t_ps / 1e9).toFixed(3) + " ms  " + describeCall(call);
    if (call.note) {
      const note = document.createElement("span");
      note.className = "note";
      note.textContent = "  (" + call.note + ")";
      li.append(note);
    }
  });

  if (state.phase === "ended") {
    let ending = "The run has ended: " + state.ending;
    if (state.commands.dropped > 0)
      ending += " (" + state.commands.dropped + " commands from the page were never sent)";
    showPhase("ended", ending);
    $("phase").dataset.phase = state.state === "faulted" ? "faulted" : "ended";
    $("ending").hidden = false;
    $("ending").textContent = ending;
    if (state.fault) {
      $("fault").hidden = false;
      $("fault").textContent = state.fault;
    }
    for (const id of ["button", "restart", "reset", "send"]) $(id).disabled = true;
    return;
  }
  // A run going on (again: the page may have found a new run at the same address).
  $("ending").hidden = true;
  $("fault").hidden = true;
  for (const id of ["button", "restart", "reset", "send"]) $(id).disabled = false;
  if (state.phase === "waiting") {
    showPhase("waiting", "waiting for the run to start");
  } else if (state.phase === "halted") {
    showPhase("halted", title + " is " + state.halt + ": commands wait until it runs");
  } else {
    showPhase("running", title + " is running");
  }
}

// Whatever ended the stream (the server went away, refused it, or gave its place to a
// newer page), the page asks again, waiting longer each time it fails.
let retryTimer = 0;

function reconnectLater(delayMs, why) {
  clearTimeout(retryTimer);
  window.beamdraw.retryMs = delayMs;
  if (phase !== "ended") showPhase("stale", why + ": trying again in " + (delayMs / 1000).toFixed(1) + " s");
  retryTimer = setTimeout(connect, delayMs);
}

function nextDelay() {
  const last = window.beamdraw.retryMs;
  return last === 0 ? 500 : Math.min(last * 2, 15000);
}

function connect() {
  window.beamdraw.connections += 1;
  const events = new EventSource("/events");
  events.onmessage = (event) => {
    window.beamdraw.retryMs = 0;
    update(JSON.parse(event.data));
  };
  events.addEventListener("displaced", () => {
    events.close();
    reconnectLater(Math.max(nextDelay(), 10000), "another page took this page's place");
  });
  events.onerror = () => {
    events.close();
    reconnectLater(nextDelay(), "no connection to the simulator");
  };
}

async function post(path, body, type = "text/plain; charset=utf-8") {
  try {
    const response = await fetch(path, { method: "POST", body, headers: { "Content-Type": type } });
    return { ok: response.ok, status: response.status, text: await response.text() };
  } catch (error) {
    return { ok: false, status: 0, text: "the server cannot be reached (" + error.message + ")" };
  }
}

function setStatus(text, kind) {
  const status = $("command-status");
  status.textContent = text;
  status.dataset.kind = kind;
}

let checkTimer = 0;
let checkedText = null;

async function check(text) {
  if (text === "") {
    $("check-calls").replaceChildren();
    $("check-traps").replaceChildren();
    return;
  }
  const answer = await post("/check", text);
  if ($("command").value !== text) return;  // typed on meanwhile: a newer check follows
  checkedText = text;
  if (!answer.ok) {
    $("check-calls").replaceChildren();
    fillList($("check-traps"), [answer.text.trim()], (li, line) => { li.textContent = line; });
    return;
  }
  const result = JSON.parse(answer.text);
  fillList($("check-calls"), result.calls.length ? result.calls : ["(no host call: nothing is drawn)"],
    (li, call) => { li.textContent = call; });
  fillList($("check-traps"), result.traps, (li, trap) => { li.textContent = trap; });
}

$("command").addEventListener("input", () => {
  clearTimeout(checkTimer);
  checkedText = null;
  historyAt = -1;
  const text = $("command").value;
  checkTimer = setTimeout(() => check(text), 120);
});

// The commands sent before, newest last, kept across reloads of the page.
const kHistoryKey = "beamdraw.history";
const history = (() => {
  try { return JSON.parse(localStorage.getItem(kHistoryKey)) || []; } catch (error) { return []; }
})();
let historyAt = -1;  // -1: the text being typed, not one from the history
let draft = "";
window.beamdraw.history = history;

function remember(text) {
  if (history[history.length - 1] !== text) history.push(text);
  if (history.length > 200) history.shift();
  try { localStorage.setItem(kHistoryKey, JSON.stringify(history)); } catch (error) { /* private mode: memory only */ }
  historyAt = -1;
}

$("command").addEventListener("keydown", (event) => {
  if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
  if (history.length === 0) return;
  event.preventDefault();
  if (historyAt === -1) draft = $("command").value;
  if (event.key === "ArrowUp") historyAt = historyAt === -1 ? history.length - 1 : Math.max(0, historyAt - 1);
  else historyAt = historyAt === -1 || historyAt === history.length - 1 ? -1 : historyAt + 1;
  const text = historyAt === -1 ? draft : history[historyAt];
  $("command").value = text;
  check(text);
});

$("command-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const text = $("command").value;
  if (text === "") {
    setStatus("type a command first: an empty one would send a NUL alone, which draws nothing", "error");
    return;
  }
  // The check is shown before the command goes.
  if (checkedText !== text) await check(text);
  const answer = await post("/command", text);
  if (answer.ok) {
    remember(text);
    const waiting = JSON.parse(answer.text).waiting;
    setStatus("sent: " + text + (waiting > 1 ? " (" + waiting + " commands waiting)" : ""), "ok");
  } else {
    setStatus(answer.text.trim(), "error");
  }
});

async function act(path, done) {
  const answer = await post(path, "");
  if (!answer.ok) return setStatus(answer.text.trim(), "error");
  const waiting = JSON.parse(answer.text).waiting;
  setStatus(done + (waiting > 0 ? " (" + waiting + " commands still wait: if the run ends now they are not sent)" : ""), "ok");
}

$("button").addEventListener("click", () => act("/press", "the button is pushed"));
$("restart").addEventListener("click", () => act("/restart", "the button is pushed; TaveloOS starts the application again"));
$("reset").addEventListener("click", () => act("/reset", "the application starts again"));

// The screen as the device shows it, 128 x 128, the same pixels as the canvas.
function saveScreen() {
  $("screen").toBlob((blob) => {
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = "beamdraw-screen.png";
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }, "image/png");
}
$("save").addEventListener("click", saveScreen);

// Where the pointer is, in the device's coordinates: (0, 0) the bottom-left pixel, y up.
function colourAt(x, row) {
  const o = (row * 128 + x) * 4, d = frame.data;
  const r = d[o], g = d[o + 1], b = d[o + 2];
  const names = { "255,255,255": "white", "0,0,0": "black", "255,0,0": "red", "0,255,0": "green", "0,0,255": "blue" };
  const value = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
  return (names[r + "," + g + "," + b] || "") + " 0x" + value.toString(16).toUpperCase().padStart(4, "0");
}

$("screen").addEventListener("mousemove", (event) => {
  const box = event.target.getBoundingClientRect();
  const x = Math.floor((event.clientX - box.left) * 128 / box.width);
  const row = Math.floor((event.clientY - box.top) * 128 / box.height);
  if (x < 0 || x > 127 || row < 0 || row > 127) return;
  const y = 127 - row;
  window.beamdraw.cursor = { x, y };
  $("cursor").textContent = "x " + x + ", y " + y + "  " + colourAt(x, row).trim();
});
$("screen").addEventListener("mouseleave", () => {
  window.beamdraw.cursor = null;
  $("cursor").textContent = "x –, y –";
});

// A script or picture dropped on the page goes out as beamdraw-send would send the file.
async function sendFile(file) {
  const picture = file.type === "image/png" || /\.png$/i.test(file.name);
  if (picture && !device.drops.includes("picture"))
    return setStatus("this page sends scripts; a picture is beamed by beamdraw-send (image, or serve)", "error");
  const path = (picture ? "/picture" : "/script") + "?name=" + encodeURIComponent(file.name);
  setStatus("sending " + file.name + "…", "ok");
  const answer = await post(path, file, "application/octet-stream");
  if (!answer.ok) return setStatus(file.name + ": " + answer.text.trim(), "error");
  const result = JSON.parse(answer.text);
  setStatus(file.name + ": " + result.queued + " commands, " + result.bytes + " bytes, " + result.line +
    " on the line" + (result.notes.length ? "; " + result.notes.join("; ") : ""), "ok");
}
window.beamdraw.sendFile = sendFile;

document.addEventListener("dragover", (event) => {
  event.preventDefault();
  document.body.classList.add("dropping");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dropping"));
document.addEventListener("drop", (event) => {
  event.preventDefault();
  document.body.classList.remove("dropping");
  const file = event.dataTransfer && event.dataTransfer.files[0];
  if (file) sendFile(file);
});

connect();
