// Small helpers every pane uses.

export const $ = (id) => document.getElementById(id);

export function esc(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
}

const pad = (n, w) => String(n).padStart(w, "0");

// "12:34:56.789" (ms) or, with micros true, "12:34:56.789012", in the browser's time zone.
export function clockText(micros, withMicros = false) {
  const d = new Date(Math.floor(micros / 1000));
  const base = `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}`;
  if (!withMicros) return `${base}.${pad(d.getMilliseconds(), 3)}`;
  return `${base}.${pad(((micros % 1000000) + 1000000) % 1000000, 6)}`;
}

// A time difference in micros as ms with 3 decimals ("12.345"), or "" for none.
export function deltaText(micros) {
  return micros === null || micros === undefined ? "" : (micros / 1000).toFixed(3);
}

// "DE AD BE EF" from "DEADBEEF".
export function spacedHex(hex) {
  return hex.replace(/(..)(?=.)/g, "$1 ");
}
