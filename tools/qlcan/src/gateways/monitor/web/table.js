// The identifier table: one row per identifier, changed cell by cell as updates come. Rows are
// kept as elements and only the cells whose text changed are written; the order is worked out
// again only when a row came or went or the sort column's value changed. Changed bytes light up
// and fade out in steps, rows not seen for a while are dimmed once a second.
import { clock, onReconnect, onUpdate, redraw, send } from "./conn.js";
import { $, clockText, esc } from "./util.js";
import { page } from "./state.js";

const FADE_MS = 1500;       // a changed byte's highlight fades out over this time
const STALE_MIN_MS = 2000;  // a row is dimmed when not seen for this long (or 3 periods)
const COLUMNS = 10;

let sortKey = "id";
let sortUp = true;
let orderDirty = true;
const dirty = new Set();         // keys whose cells may have changed
const elements = new Map();      // key -> {tr, cells, shown, spans, seen, signals, signalsShown}
// Rows scrolled out of sight are written when they come into sight, and every CATCH_UP_MS meanwhile:
// with hundreds of identifiers changing all the time most of the table's writes (and their
// layout) are saved.
const visible = new Set();       // keys whose rows are in sight
const deferred = new Set();      // keys changed while out of sight
const sight = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const key = Number(entry.target.dataset.k);
    if (entry.isIntersecting) {
      visible.add(key);
      if (deferred.delete(key)) fill(key);
    } else {
      visible.delete(key);
    }
  }
}, { root: $("ids").closest(".scroll"), rootMargin: "200px 0px" });

function compare(a, b) {
  let x = a[sortKey], y = b[sortKey];
  if (sortKey === "id") { x = a.k; y = b.k; }
  if (x === null || x === undefined) x = -Infinity;
  if (y === null || y === undefined) y = -Infinity;
  const r = x < y ? -1 : x > y ? 1 : 0;
  return sortUp ? r : -r;
}

function makeElement(key) {
  const tr = document.createElement("tr");
  tr.dataset.k = key;
  tr.innerHTML = '<td class="mono"><button type="button" class="open"></button></td><td class="name"></td>' +
    '<td></td><td class="num"></td><td class="mono data"></td><td class="num"></td><td class="num"></td>' +
    '<td class="mono"></td><td class="num"></td><td><input type="checkbox" class="rate"></td>';
  const signals = document.createElement("tr");
  signals.className = "signals";
  signals.innerHTML = `<td colspan="${COLUMNS}"></td>`;
  sight.observe(tr);
  return { tr, cells: [...tr.cells], shown: [], spans: [], seen: [], signals, signalsShown: "" };
}

function setText(element, index, text) {
  if (element.shown[index] === text) return;
  element.shown[index] = text;
  element.cells[index].textContent = text;
}

function direction(row) {
  if (!row.tx) return "Rx";
  return row.tx === row.c ? "Tx" : "Rx/Tx";
}

// The data bytes: one span each, written only when its byte changed; a byte that changed since
// the page last saw it starts its fade (from its age, for a row that comes with an old change).
function fillBytes(element, row) {
  const cell = element.cells[4];
  const count = Math.min(row.dlc, 8);
  while (element.spans.length < count) {
    const span = document.createElement("span");
    span.className = "byte";
    cell.appendChild(span);
    element.spans.push(span);
    element.seen.push(0);
  }
  while (element.spans.length > count) {
    cell.removeChild(element.spans.pop());
    element.seen.pop();
  }
  const nowMs = performance.now();
  for (let i = 0; i < count; ++i) {
    const span = element.spans[i];
    const text = row.d.substr(i * 2, 2);
    if (span.textContent !== text) span.textContent = text;
    const at = row.ch[i] || 0;
    if (at && at !== element.seen[i]) {
      element.seen[i] = at;
      if (nowMs - clock.localMs(at) < FADE_MS) {
        fading.add(span);
        span.changedMs = clock.localMs(at);
        heat(span, nowMs);
      }
    }
  }
}

// The highlight of a changed byte fades in steps (classes, so that a step costs a style change
// of that byte only), stepped 4 times a second for the bytes still fading.
const HEAT = ["", "heat3", "heat2", "heat1"];
const fading = new Set();

function heat(span, nowMs) {
  const age = nowMs - span.changedMs;
  const level = age >= FADE_MS ? 0 : 3 - Math.floor((age / FADE_MS) * 3);
  if (span.heat === level) return level;
  if (span.heat) span.classList.remove(HEAT[span.heat]);
  if (level) span.classList.add(HEAT[level]);
  span.heat = level;
  return level;
}

setInterval(() => {
  const nowMs = performance.now();
  for (const span of fading) {
    if (!span.isConnected || heat(span, nowMs) === 0) fading.delete(span);
  }
}, 250);

function fill(key, always = false) {
  const row = page.rows.get(key);
  const element = elements.get(key);
  if (!row || !element) return;
  // A new row is written at once (its place in the order needs its height); others once seen.
  if (!always && element.shown.length && !visible.has(key)) {
    deferred.add(key);
    return;
  }
  const idButton = element.cells[0].firstChild;
  if (idButton.textContent !== row.id) idButton.textContent = row.id;
  const open = page.open.has(key);
  idButton.setAttribute("aria-expanded", String(open));
  setText(element, 1, row.n);
  if (element.cells[1].title !== row.n) element.cells[1].title = row.n;
  setText(element, 2, direction(row));
  setText(element, 3, String(row.dlc));
  fillBytes(element, row);
  setText(element, 5, String(row.c));
  setText(element, 6, row.p === null ? "" : row.p.toFixed(1));
  setText(element, 7, clockText(row.l));
  setText(element, 8, String(Math.round(row.r)));
  const box = element.cells[9].firstChild;
  box.checked = page.rateIds.has(key);
  box.setAttribute("aria-label", `plot the rate of ${row.id}`);
  if (open) fillSignals(element, row);
}

function fillSignals(element, row) {
  // The signals' table is made anew only for another set of signals; values change in place.
  const decoded = page.signals[String(row.k)] || [];
  const names = `${row.n}|${decoded.map((d) => d.name).join(",")}`;
  if (names !== element.signalsShown) {
    element.signalsShown = names;
    element.signals.cells[0].innerHTML = signalsHtml(row, decoded);
  }
  const lines = element.signals.querySelectorAll(":scope tbody tr");
  decoded.forEach((d, i) => {
    const cells = lines[i].cells;
    [d.value, d.unit, d.label].forEach((text, j) => {
      if (cells[j + 1].textContent !== text) cells[j + 1].textContent = text;
    });
  });
  for (const input of element.signals.querySelectorAll("input.plot")) {
    input.checked = page.plotted.has(input.dataset.signal);
  }
}

function signalsHtml(row, decoded) {
  if (decoded.length === 0) return row.n ? "no signals in this frame" : "no DBC message for this identifier";
  let inner = "<table><thead><tr><th>Signal</th><th>Value</th><th>Unit</th><th>Label</th><th>Plot</th></tr></thead><tbody>";
  for (const s of decoded) {
    const name = `${row.n}.${s.name}`;
    inner += `<tr><td>${esc(s.name)}</td><td class="num"></td><td></td><td></td>` +
      `<td><input type="checkbox" class="plot" data-signal="${esc(name)}" aria-label="plot ${esc(name)}"></td></tr>`;
  }
  return `${inner}</tbody></table>`;
}

// Puts the rows' elements into the order of the sort, moving only those out of place.
function reorder() {
  const body = $("ids").tBodies[0];
  const rows = [...page.rows.values()].sort(compare);
  let at = body.firstChild;
  const place = (node) => {
    if (node === at) at = at.nextSibling;
    else body.insertBefore(node, at);
  };
  const kept = new Set();
  for (const row of rows) {
    kept.add(row.k);
    let element = elements.get(row.k);
    if (!element) {
      element = makeElement(row.k);
      elements.set(row.k, element);
      dirty.add(row.k);
    }
    place(element.tr);
    if (page.open.has(row.k)) place(element.signals);
  }
  while (at) {
    const next = at.nextSibling;
    body.removeChild(at);
    at = next;
  }
  for (const [key, element] of elements) {
    if (kept.has(key)) continue;
    sight.unobserve(element.tr);
    elements.delete(key);
    visible.delete(key);
    deferred.delete(key);
  }
}

function draw() {
  if (orderDirty) {
    orderDirty = false;
    reorder();
  }
  for (const key of dirty) fill(key);
  dirty.clear();
}

// What the user did shows at once, not in the next frame.
function changed(key) {
  dirty.add(key);
  draw();
}

onUpdate((u) => {
  if (u.all) {
    page.rows.clear();
    page.signals = {};
    orderDirty = true;
  }
  for (const row of u.rows) {
    const old = page.rows.get(row.k);
    if (!old || (sortKey !== "id" && old[sortKey] !== row[sortKey])) orderDirty = true;
    page.rows.set(row.k, row);
    dirty.add(row.k);
  }
  if (u.signals) {
    for (const [key, list] of Object.entries(u.signals)) {
      page.signals[key] = list;
      dirty.add(Number(key));
    }
  }
  if (dirty.size || orderDirty) redraw(draw);
});

onReconnect(() => {
  for (const key of page.open) send({ t: "open", k: key, on: true });
  for (const name of page.plotted) send({ t: "plot", signal: name, on: true });
});

// Rows out of sight catch up now and then.
const CATCH_UP_MS = 3000;
setInterval(() => {
  for (const key of deferred) fill(key, true);
  deferred.clear();
}, CATCH_UP_MS);

// Rows not seen for a while are dimmed.
setInterval(() => {
  const nowMs = performance.now();
  for (const [key, element] of elements) {
    const row = page.rows.get(key);
    if (!row) continue;
    const stale = nowMs - clock.localMs(row.l) > Math.max(STALE_MIN_MS, 3 * (row.p || 0));
    if (element.tr.classList.contains("stale") !== stale) element.tr.classList.toggle("stale", stale);
  }
}, 1000);

export function forgetRows() {
  page.rows.clear();
  page.open.clear();
  page.signals = {};
  orderDirty = true;
  redraw(draw);
}

$("ids").tHead.addEventListener("click", (event) => {
  const th = event.target.closest("th[data-key]");
  if (!th) return;
  if (sortKey === th.dataset.key) sortUp = !sortUp;
  else { sortKey = th.dataset.key; sortUp = true; }
  for (const h of $("ids").tHead.querySelectorAll("th[data-key]")) h.removeAttribute("aria-sort");
  th.setAttribute("aria-sort", sortUp ? "ascending" : "descending");
  orderDirty = true;
  draw();
});

// Rows are redrawn many times a second, so a control acts on the press that hits it (a click
// whose press and release met two versions of the row would reach no control); keyboard clicks
// (detail 0) act as well. Check boxes show the page's state, not their own.
export function onPress(element, act) {
  element.addEventListener("pointerdown", (event) => { if (event.button === 0) act(event.target); });
  element.addEventListener("click", (event) => {
    if (event.target.type === "checkbox") event.preventDefault();
    if (event.detail === 0) act(event.target);
  });
}

onPress($("ids").tBodies[0], (target) => {
  const tr = target.closest("tr[data-k]");
  if (target.classList.contains("open")) {
    const key = Number(tr.dataset.k);
    const on = !page.open.has(key);
    if (on) page.open.add(key); else page.open.delete(key);
    send({ t: "open", k: key, on });
    orderDirty = true;
    changed(key);
  } else if (target.classList.contains("plot")) {
    const name = target.dataset.signal;
    const on = !page.plotted.has(name);
    if (on) page.plotted.add(name); else page.plotted.delete(name);
    send({ t: "plot", signal: name, on });
    const owner = target.closest("tr.signals").previousSibling;
    if (owner && owner.dataset.k) changed(Number(owner.dataset.k));
  } else if (target.classList.contains("rate")) {
    const key = Number(tr.dataset.k);
    if (page.rateIds.has(key)) page.rateIds.delete(key); else page.rateIds.add(key);
    changed(key);
  }
});
