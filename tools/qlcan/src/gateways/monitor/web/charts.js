// The charts: frames/s of the bus (and of identifiers ticked in the table), once a second, and
// the plotted signals as their points come.
import { clock, onUpdate } from "./conn.js";
import { $ } from "./util.js";
import { page } from "./state.js";

const PLOT_SECONDS = 60;
const COLOURS = ["#23395d", "#d1495b", "#edae49", "#00798c", "#66a182", "#8d96a3", "#6a4c93", "#ff7f11"];

let rateChart = null;
let signalChart = null;

function makeChart(canvas, yTitle) {
  if (typeof Chart === "undefined") return null;
  return new Chart(canvas, {
    type: "line",
    data: { datasets: [] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
      elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
      scales: { x: { type: "linear", title: { display: true, text: "s" } }, y: { title: { display: true, text: yTitle } } },
      plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } } },
    },
  });
}

export function dataset(chart, label) {
  let set = chart.data.datasets.find((d) => d.label === label);
  if (!set) {
    const colour = COLOURS[chart.data.datasets.length % COLOURS.length];
    set = { label, data: [], borderColor: colour, backgroundColor: colour };
    chart.data.datasets.push(set);
  }
  return set;
}

function trim(set, x) {
  while (set.data.length && set.data[0].x < x - PLOT_SECONDS) set.data.shift();
}

// The rates change once a second on the monitor; one point each second.
setInterval(() => {
  if (!page.status) return;
  if (!rateChart) rateChart = makeChart($("rate-chart"), "frames/s");
  if (!rateChart) return;
  const x = (performance.now() - page.startMs) / 1000;
  const total = dataset(rateChart, "total");
  total.data.push({ x, y: page.status.fps });
  trim(total, x);
  for (const key of page.rateIds) {
    const row = page.rows.get(key);
    if (!row) continue;
    const set = dataset(rateChart, row.n ? `${row.id} ${row.n}` : row.id);
    set.data.push({ x, y: row.r });
    trim(set, x);
  }
  rateChart.update("none");
}, 1000);

onUpdate((u) => {
  if (!u.points) return;
  if (!signalChart) signalChart = makeChart($("signal-chart"), "value");
  if (!signalChart) return;
  for (const [name, [micros, value, unit]] of Object.entries(u.points)) {
    if (!page.plotted.has(name)) continue;
    const x = (clock.localMs(micros) - page.startMs) / 1000;
    const set = dataset(signalChart, unit ? `${name} (${unit})` : name);
    set.data.push({ x, y: value });
    trim(set, x);
  }
  signalChart.update("none");
});
