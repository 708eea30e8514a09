// The page's one WebSocket to qlcan and the hub the panes hang on.
//
// Each pane module registers what it does with an update (onUpdate) and sends requests with
// send(); the message formats both ways are described where the monitor builds them
// (monitor_requests.cpp). Drawing is batched: a pane asks for a redraw with redraw(fn), and fn
// runs once in the next animation frame however many updates came meanwhile, so that the page
// lays out at most once per frame the screen shows.
import { $ } from "./util.js";

const handlers = [];     // (update) => void, in the order the panes registered
const reconnects = [];   // () => void: what a pane sends again after a reconnect
const pending = new Set();
let frameAsked = false;
let socket = null;

export const clock = {
  offsetMs: 0,  // performance.now() - the monitor's wall clock (ms)
  localMs(micros) { return micros / 1000 + this.offsetMs; },
  nowMicros() { return (performance.now() - this.offsetMs) * 1000; },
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
  requestAnimationFrame(() => {
    frameAsked = false;
    const draws = [...pending];
    pending.clear();
    for (const d of draws) d();
  });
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
    for (const h of handlers) h(u);
  };
  socket.onclose = () => {
    $("connection").hidden = false;
    setTimeout(connect, 2000);
  };
}
