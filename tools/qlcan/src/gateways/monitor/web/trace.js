// The trace: the newest frames that pass the page's filter, newest first, in microseconds, with
// the time since the previous frame of the same identifier, the direction and the decoded
// signals. Drawn at most 5 times a second into rows made once: while it runs the newest
// LIVE_ROWS (what moves by faster than anyone reads), when paused all it keeps.
import { onUpdate, redraw } from "./conn.js";
import { $, clockText, deltaText, spacedHex } from "./util.js";

const TRACE_ROWS = 200;
const LIVE_ROWS = 40;
const COLUMNS = 7;
let frames = [];
let dirty = false;
let paused = false;
const rows = [];  // [{tr, cells, shown}], in the order shown

onUpdate((u) => {
  // On a recording the trace comes whole: the frames up to the cursor.
  if (u.traceAll && !paused) {
    frames = [];
    dirty = true;
  }
  if (paused || !u.trace || u.trace.length === 0) return;
  frames = u.trace.slice().reverse().concat(frames).slice(0, TRACE_ROWS);
  dirty = true;
  redraw(drawPaced);
});

// At most every DRAW_MS, in the page's batch of drawing.
const DRAW_MS = 200;
let lastDraw = 0;
function drawPaced() {
  if (performance.now() - lastDraw < DRAW_MS) {
    redraw(drawPaced);
    return;
  }
  draw();
}

function rowAt(i) {
  while (rows.length <= i) {
    const tr = document.createElement("tr");
    tr.innerHTML = '<td></td><td class="num"></td><td></td><td></td><td class="num"></td><td></td><td class="text"></td>';
    $("trace").tBodies[0].appendChild(tr);
    rows.push({ tr, cells: [...tr.cells], shown: new Array(COLUMNS).fill(null), tx: false });
  }
  return rows[i];
}

function draw() {
  if (!dirty) return;
  dirty = false;
  lastDraw = performance.now();
  const count = Math.min(frames.length, paused ? TRACE_ROWS : LIVE_ROWS);
  for (let i = 0; i < count; ++i) {
    const [micros, id, dlc, data, dir, delta, text] = frames[i];
    const row = rowAt(i);
    const texts = [clockText(micros, true), deltaText(delta), dir, id, String(dlc), spacedHex(data), text];
    for (let c = 0; c < COLUMNS; ++c) {
      if (row.shown[c] === texts[c]) continue;
      row.shown[c] = texts[c];
      row.cells[c].textContent = texts[c];
    }
    if (row.cells[6].title !== text) row.cells[6].title = text;
    const tx = dir === "Tx";
    if (row.tx !== tx) {
      row.tx = tx;
      row.tr.classList.toggle("tx", tx);
    }
  }
  while (rows.length > count) rows.pop().tr.remove();
}

export function clearTrace() {
  frames = [];
  dirty = true;
  draw();
}

$("pause").addEventListener("click", () => {
  paused = !paused;
  $("pause").textContent = paused ? "Resume" : "Pause";
  dirty = true;
  draw();
});
$("clear").addEventListener("click", clearTrace);
