// The monitor's page: one WebSocket to qlcan, which sends at most 20 updates a second (rows that
// changed, the newest trace frames, status, jobs, signal values); everything is drawn from them.
"use strict";

const FADE_MS = 1500;       // a changed byte's highlight fades out over this time
const STALE_MIN_MS = 2000;  // a row is dimmed when not seen for this long (or 3 periods)
const TRACE_ROWS = 200;
const PLOT_SECONDS = 60;

const $ = (id) => document.getElementById(id);
const state = {
  socket: null,
  buses: [],
  bus: 0,
  rows: new Map(),       // key -> row as the server sent it, with local times added
  offsetMs: 0,           // performance.now() - server wall clock (ms)
  sortKey: "id",
  sortUp: true,
  paused: false,
  open: new Set(),       // row keys whose signals are shown
  signals: {},           // key -> decoded signals
  plotted: new Set(),    // "MESSAGE.SIGNAL"
  rateIds: new Set(),    // row keys plotted in the rate chart
  messages: [],          // the DBC file's messages, for the transmit form
  startMs: performance.now(),
};
// Figures for tests and benchmarks: what arrived, and how much.
window.qlcanStats = { messages: 0, bytes: 0, updates: [] };

function esc(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
}

function localMs(micros) {
  return micros / 1000 + state.offsetMs;
}

function clockText(micros) {
  const d = new Date(micros / 1000);
  const pad = (n, w) => String(n).padStart(w, "0");
  return `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}.${pad(d.getMilliseconds(), 3)}`;
}

function send(message) {
  if (state.socket && state.socket.readyState === WebSocket.OPEN) state.socket.send(JSON.stringify(message));
}

function connect() {
  const socket = new WebSocket(`ws://${location.host}/ws`);
  state.socket = socket;
  socket.onopen = () => {
    $("connection").hidden = true;
    send({ t: "bus", bus: state.bus });
    const filter = $("filter").value;
    if (filter) send({ t: "filter", text: filter });
    for (const key of state.open) send({ t: "open", k: key, on: true });
    for (const name of state.plotted) send({ t: "plot", signal: name, on: true });
  };
  socket.onmessage = (event) => {
    window.qlcanStats.messages += 1;
    window.qlcanStats.bytes += event.data.length;
    const stamps = window.qlcanStats.updates;
    stamps.push(performance.now());
    if (stamps.length > 200) stamps.shift();
    onUpdate(JSON.parse(event.data));
  };
  socket.onclose = () => {
    $("connection").hidden = false;
    setTimeout(connect, 2000);
  };
}

function onUpdate(u) {
  state.offsetMs = performance.now() - u.now / 1000;
  if (u.hello) setBuses(u.hello.buses);
  if (u.dbc) setDbc(u.dbc);
  if (u.all) state.rows.clear();
  for (const row of u.rows) state.rows.set(row.k, row);
  if (u.signals) state.signals = u.signals;
  showStatus(u.status);
  if (!state.paused) addTrace(u.trace);
  showJobs(u.jobs);
  if (u.notes) showNotes(u.notes);
  addRatePoint(u);
  if (u.points) addSignalPoints(u.points);
  // Rows that did not change are redrawn by the fade timer below.
  if (u.rows.length || u.all || u.signals) renderTable();
}

function setBuses(buses) {
  state.buses = buses;
  const select = $("bus");
  select.innerHTML = buses.map((b, i) => `<option value="${i}">${esc(b.name)} (${esc(b.serial)})</option>`).join("");
  select.value = String(state.bus);
}

function setDbc(dbc) {
  state.messages = dbc.messages || [];
  const warnings = dbc.warnings || [];
  $("dbc-name").textContent = dbc.file ? `signals from ${dbc.file}` : "";
  // What reading the file skipped, beside its name; every line in the tooltip.
  $("dbc-warnings").textContent = warnings.length
    ? `warning: ${warnings[0]}${warnings.length > 1 ? " (more in the tooltip)" : ""}` : "";
  $("dbc-warnings").title = warnings.join("\n");
  const select = $("tx-message");
  select.innerHTML = '<option value="">(by ID and Data)</option>' +
    state.messages.map((m) => `<option value="${esc(m.name)}">${esc(m.name)} (${esc(m.id)})</option>`).join("");
  $("message-label").hidden = state.messages.length === 0;
  showSignalFields();
}

function showStatus(s) {
  const bus = state.buses[s.bus];
  $("status").textContent = `${s.name} · serial ${s.serial} · ${Math.round(s.fps)} frames/s · ` +
    `${s.total} frames · dropped: ${s.dropped} by the library, ${s.skipped} skipped by the page`;
  const banner = $("banner");
  banner.hidden = !s.unplugged;
  if (s.unplugged) banner.textContent = `Adapter ${bus ? bus.serial : s.serial} unplugged: ${s.why}`;
  $("dl-log").href = `/download/candump?bus=${s.bus}`;
  $("dl-pcap").href = `/download/pcap?bus=${s.bus}`;
}

function showNotes(notes) {
  const box = $("notes");
  box.innerHTML = notes.map((n) => `<span class="${esc(n.kind)}">${esc(n.text)}</span>`).join(" · ");
}

// --- identifier table ---

function compare(a, b) {
  const k = state.sortKey;
  let x = a[k], y = b[k];
  if (k === "id") {
    x = a.k; y = b.k;
  }
  if (x === null || x === undefined) x = -Infinity;
  if (y === null || y === undefined) y = -Infinity;
  const r = x < y ? -1 : x > y ? 1 : 0;
  return state.sortUp ? r : -r;
}

function bytesHtml(row, nowMs) {
  let html = "";
  for (let i = 0; i < row.dlc && i < 8; ++i) {
    const text = row.d.substr(i * 2, 2);
    const at = row.ch[i];
    const age = at ? nowMs - localMs(at) : Infinity;
    if (age < FADE_MS) {
      const alpha = (1 - age / FADE_MS).toFixed(2);
      html += `<span class="byte changed" data-alpha="${alpha}">${text}</span>`;
    } else {
      html += `<span class="byte">${text}</span>`;
    }
  }
  return html;
}

// Rows are kept and changed in place, cell by cell, so that a control under the pointer stays
// the same element while the figures around it change.
const rowElements = new Map();  // key -> {tr, cells, shown, signals}

function makeRow(key) {
  const tr = document.createElement("tr");
  tr.dataset.k = key;
  tr.innerHTML = '<td class="mono"><button type="button" class="open"></button></td><td></td>' +
    '<td class="num"></td><td class="mono"></td><td class="num"></td><td class="num"></td>' +
    '<td class="mono"></td><td class="num"></td><td><input type="checkbox" class="rate"></td>';
  const signals = document.createElement("tr");
  signals.className = "signals";
  signals.innerHTML = '<td colspan="9"></td>';
  return { tr, cells: [...tr.cells], shown: [], signals, signalsShown: "" };
}

function setCell(element, index, html) {
  if (element.shown[index] === html) return;
  element.shown[index] = html;
  element.cells[index].innerHTML = html;
}

function renderTable() {
  const nowMs = performance.now();
  const rows = [...state.rows.values()].sort(compare);
  const body = $("ids").tBodies[0];
  const kept = new Set();
  let at = body.firstChild;
  const place = (node) => {
    if (node === at) at = at.nextSibling;
    else body.insertBefore(node, at);
  };
  for (const row of rows) {
    kept.add(row.k);
    let element = rowElements.get(row.k);
    if (!element) {
      element = makeRow(row.k);
      rowElements.set(row.k, element);
    }
    const age = nowMs - localMs(row.l);
    element.tr.classList.toggle("stale", age > Math.max(STALE_MIN_MS, 3 * (row.p || 0)));
    const open = state.open.has(row.k);
    const idButton = element.cells[0].firstChild;
    if (idButton.textContent !== row.id) idButton.textContent = row.id;
    idButton.setAttribute("aria-expanded", String(open));
    setCell(element, 1, esc(row.n));
    setCell(element, 2, String(row.dlc));
    setCell(element, 3, bytesHtml(row, nowMs));
    setCell(element, 4, String(row.c));
    setCell(element, 5, row.p === null ? "" : row.p.toFixed(1));
    setCell(element, 6, clockText(row.l));
    setCell(element, 7, String(Math.round(row.r)));
    const box = element.cells[8].firstChild;
    box.checked = state.rateIds.has(row.k);
    box.setAttribute("aria-label", `plot the rate of ${row.id}`);
    place(element.tr);
    if (open) {
      // The signals' table is made anew only for another set of signals; values change in place.
      const decoded = state.signals[String(row.k)] || [];
      const names = `${row.n}|${decoded.map((d) => d.name).join(",")}`;
      if (names !== element.signalsShown) {
        element.signalsShown = names;
        element.signals.cells[0].innerHTML = signalsHtml(row);
      }
      const lines = element.signals.querySelectorAll(":scope tbody tr");
      decoded.forEach((d, i) => {
        const cells = lines[i].cells;
        [d.value, d.unit, d.label].forEach((text, j) => {
          if (cells[j + 1].textContent !== text) cells[j + 1].textContent = text;
        });
      });
      for (const input of element.signals.querySelectorAll("input.plot")) {
        input.checked = state.plotted.has(input.dataset.signal);
      }
      place(element.signals);
    }
  }
  while (at) {
    const next = at.nextSibling;
    body.removeChild(at);
    at = next;
  }
  for (const key of rowElements.keys()) if (!kept.has(key)) rowElements.delete(key);
  // Highlights are drawn through the style object: the page's policy allows no inline style.
  for (const span of body.querySelectorAll(".byte.changed")) {
    span.style.backgroundColor = `rgba(255, 170, 0, ${span.dataset.alpha})`;
  }
}

function signalsHtml(row) {
  const decoded = state.signals[String(row.k)] || [];
  if (decoded.length === 0) return row.n ? "no signals in this frame" : "no DBC message for this identifier";
  let inner = "<table><thead><tr><th>Signal</th><th>Value</th><th>Unit</th><th>Label</th><th>Plot</th></tr></thead><tbody>";
  for (const s of decoded) {
    const name = `${row.n}.${s.name}`;
    inner += `<tr><td>${esc(s.name)}</td><td class="num"></td><td></td><td></td>` +
      `<td><input type="checkbox" class="plot" data-signal="${esc(name)}" aria-label="plot ${esc(name)}"></td></tr>`;
  }
  return `${inner}</tbody></table>`;
}

$("ids").tHead.addEventListener("click", (event) => {
  const th = event.target.closest("th[data-key]");
  if (!th) return;
  if (state.sortKey === th.dataset.key) state.sortUp = !state.sortUp;
  else { state.sortKey = th.dataset.key; state.sortUp = true; }
  for (const h of $("ids").tHead.querySelectorAll("th[data-key]")) h.removeAttribute("aria-sort");
  th.setAttribute("aria-sort", state.sortUp ? "ascending" : "descending");
  renderTable();
});

// Rows are redrawn many times a second, so a control acts on the press that hits it (a click
// whose press and release met two versions of the row would reach no control); keyboard clicks
// (detail 0) act as well. Check boxes show the page's state, not their own.
function onPress(element, act) {
  element.addEventListener("pointerdown", (event) => { if (event.button === 0) act(event.target); });
  element.addEventListener("click", (event) => {
    if (event.target.type === "checkbox") event.preventDefault();
    if (event.detail === 0) act(event.target);
  });
}

onPress($("ids").tBodies[0], (target) => {
  if (target.classList.contains("open")) {
    const key = Number(target.closest("tr").dataset.k);
    const on = !state.open.has(key);
    if (on) state.open.add(key); else state.open.delete(key);
    send({ t: "open", k: key, on });
  } else if (target.classList.contains("plot")) {
    const name = target.dataset.signal;
    const on = !state.plotted.has(name);
    if (on) state.plotted.add(name); else state.plotted.delete(name);
    send({ t: "plot", signal: name, on });
  } else if (target.classList.contains("rate")) {
    const key = Number(target.closest("tr").dataset.k);
    if (state.rateIds.has(key)) state.rateIds.delete(key); else state.rateIds.add(key);
  } else {
    return;
  }
  renderTable();
});

for (const event of ["input", "change"]) {
  $("filter").addEventListener(event, () => send({ t: "filter", text: $("filter").value }));
}

$("bus").addEventListener("change", () => {
  state.bus = Number($("bus").value);
  state.rows.clear();
  state.open.clear();
  clearTrace();
  send({ t: "bus", bus: state.bus });
});

$("dbc").addEventListener("change", () => {
  const file = $("dbc").files[0];
  if (!file) return;
  const reader = new FileReader();
  reader.onload = () => send({ t: "dbc", name: file.name, text: reader.result });
  reader.readAsText(file);
});

// --- trace ---

// The newest frames, newest first; drawn at most 5 times a second.
let traceFrames = [];
let traceDirty = false;

function addTrace(frames) {
  if (frames.length === 0) return;
  traceFrames = frames.slice().reverse().concat(traceFrames).slice(0, TRACE_ROWS);
  traceDirty = true;
}

function drawTrace() {
  if (!traceDirty) return;
  traceDirty = false;
  let html = "";
  for (const [micros, id, dlc, data] of traceFrames) {
    html += `<tr><td>${clockText(micros)}</td><td>${id}</td><td>${dlc}</td><td>${data.replace(/(..)(?=.)/g, "$1 ")}</td></tr>`;
  }
  $("trace").tBodies[0].innerHTML = html;
}
setInterval(drawTrace, 200);

function clearTrace() {
  traceFrames = [];
  traceDirty = true;
  drawTrace();
}

$("pause").addEventListener("click", () => {
  state.paused = !state.paused;
  $("pause").textContent = state.paused ? "Resume" : "Pause";
});
$("clear").addEventListener("click", clearTrace);

// --- plots ---

let rateChart = null;
let signalChart = null;

function makeChart(canvas, yTitle) {
  if (typeof Chart === "undefined") return null;
  return new Chart(canvas, {
    type: "line",
    data: { datasets: [] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
      elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
      scales: { x: { type: "linear", title: { display: true, text: "s" } }, y: { title: { display: true, text: yTitle } } },
      plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } } },
    },
  });
}

const COLOURS = ["#23395d", "#d1495b", "#edae49", "#00798c", "#66a182", "#8d96a3", "#6a4c93", "#ff7f11"];

function dataset(chart, label) {
  let set = chart.data.datasets.find((d) => d.label === label);
  if (!set) {
    const colour = COLOURS[chart.data.datasets.length % COLOURS.length];
    set = { label, data: [], borderColor: colour, backgroundColor: colour };
    chart.data.datasets.push(set);
  }
  return set;
}

function trim(set, x) {
  while (set.data.length && set.data[0].x < x - PLOT_SECONDS) set.data.shift();
}

let lastRateSecond = -1;
function addRatePoint(u) {
  if (!rateChart) rateChart = makeChart($("rate-chart"), "frames/s");
  if (!rateChart) return;
  // The rates change once a second on the server; one point each.
  const x = (performance.now() - state.startMs) / 1000;
  if (Math.floor(x) === lastRateSecond) return;
  lastRateSecond = Math.floor(x);
  const total = dataset(rateChart, "total");
  total.data.push({ x, y: u.status.fps });
  trim(total, x);
  for (const key of state.rateIds) {
    const row = state.rows.get(key);
    if (!row) continue;
    const set = dataset(rateChart, row.n ? `${row.id} ${row.n}` : row.id);
    set.data.push({ x, y: row.r });
    trim(set, x);
  }
  rateChart.update("none");
}

function addSignalPoints(points) {
  if (!signalChart) signalChart = makeChart($("signal-chart"), "value");
  if (!signalChart) return;
  for (const [name, [micros, value, unit]] of Object.entries(points)) {
    if (!state.plotted.has(name)) continue;
    const x = (localMs(micros) - state.startMs) / 1000;
    const set = dataset(signalChart, unit ? `${name} (${unit})` : name);
    set.data.push({ x, y: value });
    trim(set, x);
  }
  signalChart.update("none");
}

// --- transmit ---

function showSignalFields() {
  const name = $("tx-message").value;
  const message = state.messages.find((m) => m.name === name);
  const box = $("tx-signals");
  if (!message) {
    box.innerHTML = "";
    return;
  }
  box.innerHTML = message.signals.map((s, i) =>
    `<label>${esc(s.name)}${s.unit ? ` (${esc(s.unit)})` : ""} <input type="text" size="8" data-signal="${esc(s.name)}" id="tx-sig-${i}"></label>`).join("");
  $("tx-id").value = message.id;
}
$("tx-message").addEventListener("change", showSignalFields);

function transmitRequest(type) {
  const request = { t: type, id: $("tx-id").value, data: $("tx-data").value, dlc: $("tx-dlc").value,
    interval: $("tx-interval").value };
  const message = $("tx-message").value;
  if (message) {
    request.id = "";
    request.message = message;
    request.values = {};
    for (const input of $("tx-signals").querySelectorAll("input")) request.values[input.dataset.signal] = input.value;
  }
  return request;
}
$("tx-send").addEventListener("click", () => send(transmitRequest("send")));
$("tx-start").addEventListener("click", () => send(transmitRequest("start")));

let jobsShown = "";
function showJobs(jobs) {
  const body = $("jobs").tBodies[0];
  const ids = jobs.map((j) => j.job).join(",");
  if (ids !== jobsShown) {
    // Another set of jobs: the rows anew; otherwise only their figures change.
    jobsShown = ids;
    body.innerHTML = jobs.map((j) =>
      `<tr data-job="${j.job}"><td>${j.job}</td><td class="mono">${esc(j.id)}</td><td class="mono">${esc(j.d)}</td>` +
      `<td class="num">${j.ms}</td><td class="num"></td><td><button type="button" class="stop">Stop</button></td></tr>`).join("");
  }
  jobs.forEach((j, i) => {
    const cell = body.rows[i].cells[4];
    if (cell.textContent !== String(j.sent)) cell.textContent = String(j.sent);
  });
}
onPress($("jobs").tBodies[0], (target) => {
  if (!target.classList.contains("stop")) return;
  send({ t: "stop", job: Number(target.closest("tr").dataset.job) });
});

// Fades and dimming go on between updates.
setInterval(() => { if (state.rows.size) renderTable(); }, 250);
connect();
