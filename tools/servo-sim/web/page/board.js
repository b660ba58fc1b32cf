// The board view: follows the run's event stream (/events) and sends the page's commands.
"use strict";

const $ = (id) => document.getElementById(id);
const view = {
  range: { min_us: 500, max_us: 2500, min_deg: 0, max_deg: 180 },
  now: 0,            // virtual time of the latest batch, seconds
  ended: false,
  lanes: [],         // waveform strip: {name, label, colour, edges: [[t, level]]}
  windowS: 0.1,
  dirty: true,
};
const LANE_INFO = {
  PA7: ["PA7 servo", "#38bdf8"], PA9: ["PA9 TX", "#a7f3d0"], PA10: ["PA10 RX", "#7dd3fc"],
  PA8: ["PA8 LED", "#f87171"], PD2: ["PD2 LED", "#4ade80"],
};
const KEY_SHORTCUT = { PA0: "1", PA13: "2", PA15: "3" };

function post(path, body) {
  return fetch(path, { method: "POST", headers: { "X-Board-View": "1" }, body }).catch(() => {});
}
const fmt = (x, digits) => Number(x).toFixed(digits);
const seconds = (t) => fmt(t, 6) + " s";

// ---- the event stream ----
const stream = new EventSource("/events");
stream.onmessage = (message) => {
  let record;
  try { record = JSON.parse(message.data); } catch (_) { return; }
  const handler = handlers[record.event];
  if (handler) handler(record);
};
stream.onerror = () => {
  if (view.ended) stream.close();
  else setState("lost", "connection lost, retrying…");
};

function setState(kind, text) {
  const s = $("state");
  s.className = "state " + kind;
  s.textContent = text;
}

const handlers = {
  hello(r) {
    $("app").textContent = "· " + r.app + (r.crystal ? "" : " · no crystal");
    $("serial-format").textContent = r.baud + " baud 8N1";
    $("bounce").textContent = fmt(r.bounce_ms, r.bounce_ms % 1 ? 3 : 0);
    view.range = { min_us: r.servo_min_us, max_us: r.servo_max_us, min_deg: r.servo_min_deg, max_deg: r.servo_max_deg };
    $("mapping").textContent =
      `Angle = ${view.range.min_deg}° + (pulse − ${view.range.min_us} µs) × ` +
      `${view.range.max_deg - view.range.min_deg}° / ${view.range.max_us - view.range.min_us} µs: ` +
      `${view.range.min_us} µs → ${view.range.min_deg}°, ${(view.range.min_us + view.range.max_us) / 2} µs → ` +
      `${(view.range.min_deg + view.range.max_deg) / 2}°, ${view.range.max_us} µs → ${view.range.max_deg}°. ` +
      "Outside that range the horn rests at its end stop.";
    drawDial();
    // In the order of their shortcuts.
    buildKeys(r.keys.split(",").sort((a, b) => (KEY_SHORTCUT[a] || a).localeCompare(KEY_SHORTCUT[b] || b)));
    view.lanes = r.pins.split(",").map((name) => ({
      name, label: (LANE_INFO[name] || [name])[0], colour: (LANE_INFO[name] || [0, "#e2e8f0"])[1], edges: [],
    }));
    $("terminal").textContent = "";
    $("log").textContent = "";
    setState("running", "running");
  },
  clocks(r) { log(r, `clocks: SYSCLK ${r.sysclk_hz / 1e6} MHz from ${r.source}`); },
  servo(r) { showServo(r); },
  led(r) {
    const led = $("led-" + r.name);
    if (!led) return;
    led.classList.toggle("lit", r.lit);
    led.classList.toggle("undriven", !r.driven);
    led.dataset.lit = r.lit;
    log(r, `${r.name} ${r.driven ? (r.lit ? "lit" : "dark") : "undriven"}`);
  },
  key(r) {
    const key = $("key-" + r.name);
    if (key) key.classList.toggle("pressed", r.pressed);
    log(r, `key ${r.name} ${r.pressed ? "pressed" : "released"}${r.bounce ? ` (${r.bounce} bounce edges)` : ""}`);
  },
  serial_tx(r) {
    terminalAppend(String.fromCharCode(r.byte), "out");
    if (r.byte === 10) log(r, `serial out: ${JSON.stringify(r.text.replace(/\r?\n$/, ""))}`);
  },
  serial_rx(r) { terminalAppend(String.fromCharCode(r.byte), "typed"); },
  terminal(r) {
    $("terminal").textContent = "";
    terminalAppend(r.text, "out");
  },
  console(r) {
    $("console-status").textContent = "0x" + r.status.toString(16).toUpperCase().padStart(2, "0");
    $("console-line").textContent = r.complete ? `line complete: ${JSON.stringify(r.line)}` : `${r.length} byte${r.length === 1 ? "" : "s"} received`;
    if (r.complete) log(r, `console line complete: ${JSON.stringify(r.line)}`);
  },
  reset(r) { log(r, `reset by ${r.cause}`, "reset"); },
  stuck(r) { log(r, `core stuck in ${r.where}`, "reset"); },
  access(r) { log(r, `unmodelled access: ${r.what}`); },
  notice(r) { log(r, r.text); },
  summary(r) { log(r, `run ended: ${fmt(r.simulated_s, 6)} s simulated in ${fmt(r.wall_s, 3)} s`); },
  status(r) {
    view.now = r.t;
    $("vtime").textContent = seconds(r.t);
    $("vtime").dataset.t = r.t;
    $("rate").textContent = r.paused ? "paused" : r.rate >= 100 ? `${fmt(r.rate, 0)}x` : `${fmt(r.rate, 2)}x`;
    $("resets").textContent = r.device_resets;
    $("pause").textContent = r.paused ? "Resume" : "Pause";
    $("pause").dataset.paused = r.paused;
    for (const b of document.querySelectorAll("[data-speed]"))
      b.classList.toggle("active", "x" + b.dataset.speed === r.speed || b.dataset.speed === r.speed);
    if (r.ended) {
      view.ended = true;
      setState("ended", "run ended");
      stream.close();
    } else {
      setState(r.paused ? "paused" : "running", r.paused ? "paused" : "running");
    }
    view.dirty = true;
  },
  pins(r) {
    r.names.forEach((name, i) => {
      const lane = view.lanes[i];
      if (!lane) return;
      const last = lane.edges[lane.edges.length - 1];
      if (!last || last[0] < r.from) lane.edges.push([r.from, r.start[i]]);
    });
    for (const [i, t, level] of r.edges) if (view.lanes[i]) view.lanes[i].edges.push([t, level]);
    const keepFrom = r.t - 1.2;
    for (const lane of view.lanes) {
      let first = 0;
      while (first + 1 < lane.edges.length && lane.edges[first + 1][0] <= keepFrom) first++;
      if (first > 0) lane.edges.splice(0, first);
    }
    view.now = r.t;
    view.dirty = true;
  },
};

// ---- servo ----
function drawDial() {
  const dial = $("dial");
  const ns = "http://www.w3.org/2000/svg";
  dial.textContent = "";
  const { min_deg, max_deg } = view.range;
  const point = (deg, r) => {
    const a = (deg - 90 - 90) * Math.PI / 180;  // 0 degrees points left, 90 up, 180 right
    return [130 + r * Math.cos(a), 120 + r * Math.sin(a)];
  };
  const arc = document.createElementNS(ns, "path");
  const [x0, y0] = point(min_deg, 92), [x1, y1] = point(max_deg, 92);
  arc.setAttribute("d", `M${x0} ${y0} A92 92 0 0 1 ${x1} ${y1}`);
  arc.setAttribute("class", "dial-range");
  dial.appendChild(arc);
  for (let deg = min_deg; deg <= max_deg; deg += 15) {
    const [ax, ay] = point(deg, 86), [bx, by] = point(deg, deg % 45 ? 92 : 98);
    const tick = document.createElementNS(ns, "line");
    Object.entries({ x1: ax, y1: ay, x2: bx, y2: by, class: "dial-tick" }).forEach(([k, v]) => tick.setAttribute(k, v));
    dial.appendChild(tick);
    if (deg % 45 === 0) {
      const [lx, ly] = point(deg, 80);
      const label = document.createElementNS(ns, "text");
      Object.entries({ x: lx, y: ly + 3, class: "dial-label" }).forEach(([k, v]) => label.setAttribute(k, v));
      label.textContent = deg + "°";
      dial.appendChild(label);
    }
  }
}

function servoAngle(us) {
  const { min_us, max_us, min_deg, max_deg } = view.range;
  const clamped = Math.min(Math.max(us, min_us), max_us);
  return min_deg + (clamped - min_us) * (max_deg - min_deg) / (max_us - min_us);
}

function showServo(r) {
  const horn = $("horn");
  const warning = $("range-warning");
  $("period").textContent = fmt(r.period_ms, 3) + " ms";
  $("compare").textContent = r.compare === undefined ? "–" : r.compare;
  horn.dataset.pulse = r.high_us;
  if (r.held) {
    // No pulses: the servo holds where it was.
    horn.classList.add("idle");
    $("pulse").textContent = `none (held ${r.held})`;
    warning.hidden = false;
    warning.textContent = `No pulses: PA7 is held ${r.held}; the servo holds its last position.`;
    log(r, `servo: no pulses, PA7 held ${r.held}`);
    return;
  }
  horn.classList.remove("idle");
  const angle = servoAngle(r.high_us);
  horn.style.transform = `rotate(${angle - 90}deg)`;
  horn.dataset.angle = angle;
  $("angle").textContent = fmt(angle, 1) + "°";
  $("pulse").textContent = fmt(r.high_us, 1) + " µs";
  const { min_us, max_us, min_deg, max_deg } = view.range;
  const inRange = r.high_us >= min_us && r.high_us <= max_us;
  warning.hidden = inRange;
  if (!inRange) {
    const below = r.high_us < min_us;
    warning.textContent = `Pulse ${fmt(r.high_us, 1)} µs is ${below ? "below" : "above"} the servo's range ` +
      `(${min_us}–${max_us} µs): the horn rests at its ${below ? min_deg : max_deg}° end stop.`;
  }
  log(r, `servo: pulse ${fmt(r.high_us, 1)} µs every ${fmt(r.period_ms, 3)} ms, ${fmt(angle, 1)}°` +
         (inRange ? "" : " (out of range)"));
}

// ---- keys ----
function buildKeys(names) {
  const box = $("keys");
  box.textContent = "";
  for (const name of names) {
    const b = document.createElement("button");
    b.className = "key";
    b.id = "key-" + name;
    b.innerHTML = `${name}<small>key ${KEY_SHORTCUT[name] || ""}</small>`;
    let held = false;
    const hold = (down) => {
      if (held === down) return;
      held = down;
      b.classList.toggle("held", down);
      post(`/key?name=${name}&state=${down ? "down" : "up"}`);
    };
    b.addEventListener("pointerdown", (e) => { b.setPointerCapture(e.pointerId); hold(true); e.preventDefault(); });
    b.addEventListener("pointerup", () => hold(false));
    b.addEventListener("pointercancel", () => hold(false));
    b.addEventListener("keydown", (e) => {
      if (e.key === " " || e.key === "Enter") { e.preventDefault(); if (!e.repeat) hold(true); }
    });
    b.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") { e.preventDefault(); hold(false); } });
    b.addEventListener("blur", () => hold(false));
    b.hold = hold;
    box.appendChild(b);
  }
}
const shortcutKey = (e) => Object.keys(KEY_SHORTCUT).find((k) => KEY_SHORTCUT[k] === e.key);
document.addEventListener("keydown", (e) => {
  if (e.target.tagName === "INPUT" || e.repeat) return;
  const name = shortcutKey(e);
  if (name && $("key-" + name)) $("key-" + name).hold(true);
});
document.addEventListener("keyup", (e) => {
  const name = shortcutKey(e);
  if (name && $("key-" + name)) $("key-" + name).hold(false);
});
window.addEventListener("blur", () => document.querySelectorAll(".key").forEach((k) => k.hold && k.hold(false)));

// ---- serial terminal ----
function terminalAppend(text, kind) {
  const term = $("terminal");
  text = text.replace(/\r(?!\n)/g, "").replace(/\r\n/g, "\n");
  if (!text) return;
  let span = term.lastElementChild;
  if (!span || span.dataset.kind !== kind) {
    span = document.createElement("span");
    span.dataset.kind = kind;
    if (kind === "typed") span.className = "typed";
    term.appendChild(span);
    while (term.childElementCount > 400) term.firstElementChild.remove();
  }
  span.textContent += text;
  if (span.textContent.length > 20000) span.textContent = span.textContent.slice(-10000);
  term.scrollTop = term.scrollHeight;
}
$("serial-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const line = $("serial-line").value;
  const ending = $("ending").value.replace("\\r", "\r").replace("\\n", "\n");
  if (!line && !ending) return;
  post("/serial", line + ending);
  $("serial-line").value = "";
});

// ---- controls ----
$("pause").addEventListener("click", () =>
  post(`/control?do=${$("pause").dataset.paused === "true" ? "resume" : "pause"}`));
$("stop").addEventListener("click", () => post("/control?do=stop"));
for (const b of document.querySelectorAll("[data-speed]"))
  b.addEventListener("click", () => post(`/control?do=speed&speed=${b.dataset.speed}`));
for (const b of document.querySelectorAll("[data-window]"))
  b.addEventListener("click", () => {
    view.windowS = Number(b.dataset.window);
    document.querySelectorAll("[data-window]").forEach((o) => o.classList.toggle("active", o === b));
    view.dirty = true;
  });

// ---- event log ----
function log(r, text, kind) {
  const list = $("log");
  const item = document.createElement("li");
  if (kind) item.className = kind;
  item.innerHTML = `${fmt(r.t, 6)} s  <b></b>`;
  item.querySelector("b").textContent = text;
  list.appendChild(item);
  while (list.childElementCount > 200) list.firstElementChild.remove();
  list.scrollTop = list.scrollHeight;
}

// ---- waveform strip ----
function niceStep(span) {
  const raw = span / 5, power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (raw <= m * power) return m * power;
  return 10 * power;
}
function drawWaves() {
  requestAnimationFrame(drawWaves);
  if (!view.dirty) return;
  view.dirty = false;
  const canvas = $("waves");
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth, laneH = 32, top = 6, axisH = 22;
  const height = top + view.lanes.length * laneH + axisH;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.height = height + "px";
  }
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const left = 84, right = width - 12, span = view.windowS, t0 = view.now - span;
  const x = (t) => left + (t - t0) / span * (right - left);
  g.font = "12px 'DejaVu Sans Mono', monospace";
  g.textBaseline = "middle";
  // Grid and time axis.
  const step = niceStep(span);
  g.strokeStyle = "#1e293b";
  g.fillStyle = "#94a3b8";
  g.textAlign = "center";
  const axisY = top + view.lanes.length * laneH + 10;
  for (let t = Math.ceil(t0 / step) * step; t <= view.now + 1e-12; t += step) {
    if (t < 0) continue;
    g.beginPath(); g.moveTo(x(t), top); g.lineTo(x(t), axisY - 6); g.stroke();
    const digits = Math.max(0, -Math.floor(Math.log10(step)));
    g.fillText(t.toFixed(digits) + " s", x(t), axisY + 2);
  }
  view.lanes.forEach((lane, i) => {
    const yHigh = top + i * laneH + 5, yLow = top + i * laneH + laneH - 7, yZ = (yHigh + yLow) / 2;
    const y = (level) => (level === 1 ? yHigh : level === 0 ? yLow : yZ);
    g.textAlign = "left";
    g.fillStyle = "#cbd5e1";
    g.fillText(lane.label, 6, yZ);
    const edges = lane.edges;
    if (!edges.length) return;
    let k = 0;
    while (k + 1 < edges.length && edges[k + 1][0] <= t0) k++;
    // Segments of one level; undriven (z) dashed in the middle of the lane.
    const segments = [];
    let level = edges[k][1], from = Math.max(t0, edges[0][0]);
    for (k = k + 1; k < edges.length && edges[k][0] <= view.now; k++) {
      segments.push([x(from), x(edges[k][0]), level]);
      from = edges[k][0];
      level = edges[k][1];
    }
    segments.push([x(from), x(view.now), level]);
    g.strokeStyle = lane.colour;
    g.lineWidth = 1.5;
    g.beginPath();
    segments.forEach(([a, b, l], j) => {
      if (l === 2) return;
      if (j > 0 && segments[j - 1][2] !== 2) g.lineTo(a, y(l)); else g.moveTo(a, y(l));
      g.lineTo(b, y(l));
    });
    g.stroke();
    g.setLineDash([3, 3]);
    g.strokeStyle = "#64748b";
    g.beginPath();
    for (const [a, b, l] of segments) if (l === 2) { g.moveTo(a, yZ); g.lineTo(b, yZ); }
    g.stroke();
    g.setLineDash([]);
  });
}
requestAnimationFrame(drawWaves);
window.addEventListener("resize", () => { view.dirty = true; });
