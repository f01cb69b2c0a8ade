// The live view's page: draws what the event stream says of the device, and sends what
// the person types or clicks. Plain script, nothing fetched but from this server.
"use strict";

const $ = (id) => document.getElementById(id);
const screen = $("screen").getContext("2d");
const frame = screen.createImageData(128, 128);

// Figures a test (or a curious person) can read from the console.
window.beamdraw = { updates: 0, frames: 0, screenVersion: -1, drawnLatenciesUs: [], latenciesUs: [], phase: "connecting" };

let lastUpdateAt = 0;
let phase = "connecting";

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
  window.beamdraw.screenVersion = update.version;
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
  const latency = (performance.timeOrigin + performance.now()) * 1000 - changedAtUs;
  if (!(changedAtUs > 0 && latency >= 0 && latency < 60e6)) return false;
  list.push(latency);
  if (list.length > 1000) list.shift();
  return true;
}

function describeCall(call) {
  let text = call.service + "(" + call.args.join(", ") + ")";
  if (call.text !== undefined) text += " " + JSON.stringify(call.text);
  if (call.result) text += " = " + call.result;
  return text;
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

function update(state) {
  lastUpdateAt = performance.now();
  window.beamdraw.updates += 1;
  if (state.title) {
    $("title").textContent = state.title;
    document.title = state.title + ": live";
  }
  if (state.screen) drawScreen(state.screen);
  $("lamp-green").dataset.mode = state.lamps.green;
  $("lamp-red").dataset.mode = state.lamps.red;
  $("lamp-green").title = "green lamp: " + state.lamps.green;
  $("lamp-red").title = "red lamp: " + state.lamps.red;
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
    showPhase("ended", "The run has ended: " + state.ending);
    $("ending").hidden = false;
    $("ending").textContent = "The run has ended: " + state.ending;
    if (state.fault) {
      $("fault").hidden = false;
      $("fault").textContent = state.fault;
    }
    $("button").disabled = true;
    $("send").disabled = true;
  } else if (state.phase === "waiting") {
    showPhase("waiting", "waiting for the run to start");
  } else {
    showPhase("running", (state.title || "the application") + " is running");
  }
}

// A run that stops publishing while the page is connected is held (a debugger halted it).
setInterval(() => {
  if (phase === "running" && performance.now() - lastUpdateAt > 2000)
    showPhase("stale", "the device stands still (halted in a debugger?): commands wait until it runs");
}, 500);

function connect() {
  const events = new EventSource("/events");
  events.onmessage = (event) => update(JSON.parse(event.data));
  events.onerror = () => {
    if (phase !== "ended") showPhase("stale", "no connection to the simulator: trying again…");
  };
}

async function post(path, body) {
  const response = await fetch(path, { method: "POST", body, headers: { "Content-Type": "text/plain; charset=utf-8" } });
  const text = await response.text();
  return { ok: response.ok, status: response.status, text };
}

function setStatus(text, kind) {
  const status = $("command-status");
  status.textContent = text;
  status.dataset.kind = kind;
}

let checkTimer = 0;
let checkedText = null;

async function check(text) {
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
  const text = $("command").value;
  checkTimer = setTimeout(() => check(text), 120);
});

$("command-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const text = $("command").value;
  // The check is shown before the command goes.
  if (checkedText !== text) await check(text);
  const answer = await post("/command", text);
  if (answer.ok) {
    const waiting = JSON.parse(answer.text).waiting;
    setStatus("sent: " + text + (waiting > 1 ? " (" + waiting + " commands waiting)" : ""), "ok");
  } else {
    setStatus(answer.text.trim(), "error");
  }
});

$("button").addEventListener("click", async () => {
  const answer = await post("/press", "");
  setStatus(answer.ok ? "the button is pushed" : answer.text.trim(), answer.ok ? "ok" : "error");
});

connect();
