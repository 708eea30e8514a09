// The trace: the newest frames that pass the page's filter, newest first, in microseconds, with
// the time since the previous frame of the same identifier, the direction and the decoded
// signals. Drawn at most 5 times a second.
import { onUpdate } from "./conn.js";
import { $, clockText, deltaText, esc, spacedHex } from "./util.js";

const TRACE_ROWS = 200;
let frames = [];
let dirty = false;
let paused = false;

onUpdate((u) => {
  if (paused || !u.trace || u.trace.length === 0) return;
  frames = u.trace.slice().reverse().concat(frames).slice(0, TRACE_ROWS);
  dirty = true;
});

function draw() {
  if (!dirty) return;
  dirty = false;
  let html = "";
  for (const [micros, id, dlc, data, dir, delta, text] of frames) {
    html += `<tr class="${dir === "Tx" ? "tx" : ""}"><td>${clockText(micros, true)}</td><td class="num">${deltaText(delta)}</td>` +
      `<td>${dir}</td><td>${id}</td><td class="num">${dlc}</td><td>${spacedHex(data)}</td>` +
      `<td class="text" title="${esc(text)}">${esc(text)}</td></tr>`;
  }
  $("trace").tBodies[0].innerHTML = html;
}
setInterval(draw, 200);

export function clearTrace() {
  frames = [];
  dirty = true;
  draw();
}

$("pause").addEventListener("click", () => {
  paused = !paused;
  $("pause").textContent = paused ? "Resume" : "Pause";
});
$("clear").addEventListener("click", clearTrace);
