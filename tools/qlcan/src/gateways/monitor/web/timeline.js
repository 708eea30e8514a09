// The timeline of a recording, under the header: play, pause, speed, a slider to drag, the
// cursor's time absolute and since the start. The monitor keeps the recording's index; the page
// only moves the cursor ({"t":"seek","at":MICROS}, or "step" frames on at the fastest speed) and
// draws what the update at the cursor brings. One seek is in flight at a time, so that a slow
// page or monitor makes playback coarser, never a queue of stale seeks.
import { onUpdate, send } from "./conn.js";
import { $, clockText, esc } from "./util.js";
import { page } from "./state.js";

// At the fastest speed each update moves the cursor this many frames on, as soon as it came.
const FASTEST_STEP = 200;

const view = { recording: null, at: 0, playing: false, waiting: false, dragging: false };
let playFrom = { wallMs: 0, at: 0 };

function speed() { return $("tl-speed").value; }

function secondsText(micros) {
  return `${(micros / 1e6).toFixed(3)} s`;
}

function show() {
  const r = view.recording;
  if (!r) return;
  const since = view.at - r.start;
  $("tl-time").textContent = `${clockText(view.at, true)} · ${secondsText(since)} of ${secondsText(r.end - r.start)}` +
    ` · frame ${r.position} of ${r.frames}`;
  if (!view.dragging) $("tl-slider").value = String(Math.round(since / 1000));
  $("tl-play").textContent = view.playing ? "Pause" : "Play";
}

function seek(at) {
  view.waiting = true;
  send({ t: "seek", at: Math.round(at) });
}

function setPlaying(on) {
  view.playing = on;
  playFrom = { wallMs: performance.now(), at: view.at };
  show();
  if (on) tick();
}

// Where the cursor should be now; asks for it unless a seek is still answered.
function tick() {
  if (!view.playing || view.waiting || !view.recording) return;
  const r = view.recording;
  if (view.at >= r.end) {
    setPlaying(false);
    return;
  }
  if (speed() === "max") {
    view.waiting = true;
    send({ t: "seek", step: FASTEST_STEP });
    return;
  }
  const target = playFrom.at + (performance.now() - playFrom.wallMs) * 1000 * Number(speed());
  if (target > view.at) seek(Math.min(target, r.end));
}
setInterval(tick, 50);

// The selection's link follows the fields and the filter box.
function selectionLink() {
  const r = view.recording;
  if (!r) return;
  const micros = (field, fallback) => {
    const seconds = Number($(field).value);
    return $(field).value.trim() === "" || !Number.isFinite(seconds) ? fallback
      : Math.min(Math.max(Math.round(r.start + seconds * 1e6), r.start), r.end);
  };
  const query = new URLSearchParams({ bus: String(page.bus), format: $("tl-format").value,
    from: String(micros("tl-from", r.start)), to: String(micros("tl-to", r.end)), filter: $("filter").value });
  $("tl-download").href = `/download/recording?${query}`;
}
for (const id of ["tl-from", "tl-to", "tl-format", "filter"]) {
  for (const event of ["input", "change"]) $(id).addEventListener(event, selectionLink);
}

onUpdate((u) => {
  if (u.hello && u.hello.formats) {
    $("tl-format").innerHTML = u.hello.formats.map((f) => `<option value="${esc(f)}">${esc(f)}</option>`).join("");
    $("tl-format").value = u.hello.formats.includes("blf") ? "blf" : u.hello.formats[0];
  }
  const s = u.status;
  if (!s) return;
  const r = s.recording || null;
  $("timeline").hidden = !r;
  if (!r) {
    view.recording = null;
    view.playing = false;
    return;
  }
  const fresh = !view.recording || view.recording.start !== r.start || page.bus !== s.bus;
  view.recording = r;
  view.at = r.at;
  view.waiting = false;
  if (fresh) {
    $("tl-slider").max = String(Math.ceil((r.end - r.start) / 1000));
    $("tl-to").value = ((r.end - r.start) / 1e6).toFixed(3);
  }
  show();
  selectionLink();
  tick();
});

$("tl-play").addEventListener("click", () => {
  if (!view.recording) return;
  if (!view.playing && view.at >= view.recording.end) {
    view.at = view.recording.start;
    seek(view.at);
  }
  setPlaying(!view.playing);
});
$("tl-speed").addEventListener("change", () => setPlaying(view.playing));

// Dragging seeks as the slider moves; playback, if on, goes on from where it is let go.
const slider = $("tl-slider");
slider.addEventListener("input", () => {
  if (!view.recording) return;
  view.dragging = true;
  view.at = view.recording.start + Number(slider.value) * 1000;
  seek(view.at);
});
slider.addEventListener("change", () => {
  view.dragging = false;
  playFrom = { wallMs: performance.now(), at: view.at };
});

$("bus").addEventListener("change", () => {
  view.playing = false;
  view.recording = null;
});
