// The page's one WebSocket to qlcan and the hub the panes hang on.
//
// Each pane module registers what it does with an update (onUpdate) and sends requests with
// send(); the message formats both ways are described where the monitor builds them
// (monitor_requests.cpp). Drawing is batched: a pane asks for a redraw with redraw(fn), and fn
// runs once in the next animation frame at least DRAW_MS after the previous batch, however many
// updates came meanwhile, so that every pane draws in the same batch and the page lays out at
// most 5 times a second while figures change (what a user did is drawn at once by its pane).
import { $ } from "./util.js";

const handlers = [];     // (update) => void, in the order the panes registered
const reconnects = [];   // () => void: what a pane sends again after a reconnect
const DRAW_MS = 200;
const pending = new Set();
let frameAsked = false;
let lastBatch = 0;
let socket = null;

export const clock = {
  offsetMs: 0,  // performance.now() - the monitor's wall clock (ms)
  // On a recording the clock stands at the cursor: when the last update came, else null.
  stillSince: null,
  drift() { return this.stillSince === null ? 0 : performance.now() - this.stillSince; },
  localMs(micros) { return micros / 1000 + this.offsetMs + this.drift(); },
  nowMicros() { return (performance.now() - this.drift() - this.offsetMs) * 1000; },
};

// Figures for tests and benchmarks: what arrived, and how much.
window.qlcanStats = { messages: 0, bytes: 0, updates: [] };

export function onUpdate(handler) { handlers.push(handler); }
export function onReconnect(handler) { reconnects.push(handler); }

export function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

export function redraw(draw) {
  pending.add(draw);
  if (frameAsked) return;
  frameAsked = true;
  const wait = Math.max(0, lastBatch + DRAW_MS - performance.now());
  setTimeout(() => requestAnimationFrame(() => {
    frameAsked = false;
    lastBatch = performance.now();
    const draws = [...pending];
    pending.clear();
    for (const d of draws) d();
  }), wait);
}

export function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.onopen = () => {
    $("connection").hidden = true;
    for (const r of reconnects) r();
  };
  socket.onmessage = (event) => {
    const stats = window.qlcanStats;
    stats.messages += 1;
    stats.bytes += event.data.length;
    stats.updates.push(performance.now());
    if (stats.updates.length > 200) stats.updates.shift();
    const u = JSON.parse(event.data);
    clock.offsetMs = performance.now() - u.now / 1000;
    clock.stillSince = u.still ? performance.now() : null;
    for (const h of handlers) h(u);
  };
  socket.onclose = () => {
    $("connection").hidden = false;
    setTimeout(connect, 2000);
  };
}
