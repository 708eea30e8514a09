// Diagnostics: ISO-TP payloads reassembled by the monitor from the watched pairs (the usual
// 7E0-7E7/7E8-7EF and 18DAxxF1/18DAF1xx, or --pair), newest first, each with its UDS decoding
// (service and NRC names, DIDs, DTCs) as `qlcan isotp dump` prints it. Drawn at most 5 times a
// second; a bus change starts it afresh.
import { onUpdate } from "./conn.js";
import { $, clockText, esc, spacedHex } from "./util.js";

const ROWS = 200;
let payloads = [];
let dirty = false;

onUpdate((u) => {
  if (u.all) {  // the page's cursor started afresh (another bus): so does the list
    payloads = [];
    dirty = true;
  }
  if (!u.diag || u.diag.length === 0) return;
  payloads = u.diag.slice().reverse().concat(payloads).slice(0, ROWS);
  dirty = true;
});

function draw() {
  if (!dirty) return;
  dirty = false;
  let html = "";
  for (const p of payloads) {
    const text = p.error !== undefined ? "error: " + p.error : (p.uds && p.uds.text) || "";
    const cls = p.error !== undefined || (p.uds && p.uds.negative) ? "fault" : "";
    html += `<tr class="${cls}"><td>${clockText(Math.round(p.time * 1e6), true)}</td>` +
      `<td>${esc(p.from)} &gt; ${esc(p.to)}</td><td>${p.direction === "request" ? "Req" : "Resp"}</td>` +
      `<td class="num">${p.length === undefined ? "" : p.length}</td>` +
      `<td class="data" title="${esc(p.data || "")}">${spacedHex(p.data || "")}</td>` +
      `<td class="text" title="${esc(text)}">${esc(text)}</td></tr>`;
  }
  $("diag").tBodies[0].innerHTML = html;
}
setInterval(draw, 200);

$("diag-clear").addEventListener("click", () => {
  payloads = [];
  dirty = true;
  draw();
});
