// The header and the table's toolbar: the bus picker, the bus's status (frames/s, bus load,
// counts), the unplug banner, notes, downloads, the filter box and the DBC file upload.
import { onReconnect, onUpdate, redraw, send } from "./conn.js";
import { $, esc } from "./util.js";
import { page } from "./state.js";
import { forgetRows } from "./table.js";
import { clearTrace } from "./trace.js";

// The token came in the address; the answer set the cookie that carries it from now on, so it
// leaves the address bar and the history.
if (new URLSearchParams(location.search).has("token")) {
  history.replaceState(null, "", location.pathname + location.hash);
}

function setBuses(buses) {
  page.buses = buses;
  const select = $("bus");
  select.innerHTML = buses.map((b, i) => `<option value="${i}">${esc(b.name)} (${esc(b.serial)})</option>`).join("");
  select.value = String(page.bus);
}

let statusShown = "";
function drawStatus() {
  const s = page.status;
  const bus = page.buses[s.bus];
  const load = s.load === null || s.load === undefined ? "" : ` · load ${s.load.toFixed(1)} % of ${s.bitrate / 1000} kbit/s`;
  const text = s.recording
    ? `${s.name} · recording of ${s.recording.frames} frames, ${s.ids} identifiers` +
      (s.recording.unreadable ? ` · ${s.recording.unreadable} unreadable lines or objects skipped` : "")
    : `${s.name} · serial ${s.serial} · ${Math.round(s.fps)} frames/s${load} · ` +
      `${s.total} frames · dropped: ${s.dropped} by the library, ${s.skipped} skipped by the page`;
  if (text !== statusShown) {
    statusShown = text;
    $("status").textContent = text;
  }
  const banner = $("banner");
  banner.hidden = !s.unplugged;
  if (s.unplugged) banner.textContent = `Adapter ${bus ? bus.serial : s.serial} unplugged: ${s.why}`;
  $("dl-log").href = `/download/candump?bus=${s.bus}`;
  $("dl-pcap").href = `/download/pcap?bus=${s.bus}`;
}

function showDbc(dbc) {
  const warnings = dbc.warnings || [];
  $("dbc-name").textContent = dbc.file ? `signals from ${dbc.file}` : "";
  // What reading the file skipped, beside its name; every line in the tooltip.
  $("dbc-warnings").textContent = warnings.length
    ? `warning: ${warnings[0]}${warnings.length > 1 ? " (more in the tooltip)" : ""}` : "";
  $("dbc-warnings").title = warnings.join("\n");
}

function showNotes(notes) {
  $("notes").innerHTML = notes.map((n) => `<span class="${esc(n.kind)}">${esc(n.text)}</span>`).join(" · ");
}

onUpdate((u) => {
  if (u.hello) setBuses(u.hello.buses);
  if (u.dbc) showDbc(u.dbc);
  if (u.status) {
    page.status = u.status;
    redraw(drawStatus);
  }
  if (u.notes) showNotes(u.notes);
});

onReconnect(() => {
  send({ t: "bus", bus: page.bus });
  const filter = $("filter").value;
  if (filter) send({ t: "filter", text: filter });
});

for (const event of ["input", "change"]) {
  $("filter").addEventListener(event, () => send({ t: "filter", text: $("filter").value }));
}

$("bus").addEventListener("change", () => {
  page.bus = Number($("bus").value);
  forgetRows();
  clearTrace();
  send({ t: "bus", bus: page.bus });
});

$("dbc").addEventListener("change", () => {
  const file = $("dbc").files[0];
  if (!file) return;
  const reader = new FileReader();
  // UTF-8 when the whole file is, else Windows-1252 (what the usual editors write): the server
  // turns the text back into the file's bytes, so that a saved file keeps its encoding.
  reader.onload = () => {
    const bytes = new Uint8Array(reader.result);
    try {
      send({ t: "dbc", name: file.name, text: new TextDecoder("utf-8", { fatal: true }).decode(bytes) });
    } catch {
      send({ t: "dbc", name: file.name, text: new TextDecoder("windows-1252").decode(bytes),
             encoding: "windows-1252" });
    }
  };
  reader.readAsArrayBuffer(file);
});
