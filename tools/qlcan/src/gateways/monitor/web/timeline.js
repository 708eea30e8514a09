// The timeline of a recording, under the header: play, pause, speed, a slider to drag, the
// cursor's time absolute and since the start. The monitor keeps the recording's index; the page
// only moves the cursor ({"t":"seek","at":MICROS}, or "step" frames on at the fastest speed) and
// draws what the update at the cursor brings. One seek is in flight at a time, so that a slow
// page or monitor makes playback coarser, never a queue of stale seeks.
import { onUpdate, send } from "./conn.js";
import { $, clockText } from "./util.js";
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

onUpdate((u) => {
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
  if (fresh) $("tl-slider").max = String(Math.ceil((r.end - r.start) / 1000));
  show();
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
