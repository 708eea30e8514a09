// Transmit: a frame by ID and Data (Extended for a 29-bit identifier) or a DBC message by its
// signals' values, once or as a periodic job; the page's jobs with their counts, and those an
// unplug ended.
import { onUpdate, redraw, send } from "./conn.js";
import { $, esc, spacedHex } from "./util.js";
import { page } from "./state.js";
import { onPress } from "./table.js";

function setMessages(messages) {
  page.messages = messages || [];
  const select = $("tx-message");
  const picked = select.value;
  select.innerHTML = '<option value="">(by ID and Data)</option>' +
    page.messages.map((m) => `<option value="${esc(m.name)}">${esc(m.name)} (${esc(m.id)})</option>`).join("");
  $("message-label").hidden = page.messages.length === 0;
  // The same file again (a reconnect): what the user picked and typed stays.
  if (picked && page.messages.some((m) => m.name === picked)) {
    select.value = picked;
    return;
  }
  showSignalFields();
}

function signalValues() {
  const values = {};
  for (const input of $("tx-signals").querySelectorAll("input")) values[input.dataset.signal] = input.value;
  return values;
}

// The picked message's fields, and its bytes (from the values given, else the start values)
// asked of the monitor, which answers with "encoded".
function showSignalFields() {
  const name = $("tx-message").value;
  const message = page.messages.find((m) => m.name === name);
  const box = $("tx-signals");
  if (!message) {
    box.innerHTML = "";
    return;
  }
  box.innerHTML = message.signals.map((s, i) =>
    `<label>${esc(s.name)}${s.unit ? ` (${esc(s.unit)})` : ""} <input type="text" size="8" data-signal="${esc(s.name)}" id="tx-sig-${i}"></label>`).join("");
  $("tx-id").value = message.id;
  $("tx-extended").checked = Boolean(message.extended);
  send({ t: "encode", message: name, values: {} });
}
$("tx-message").addEventListener("change", showSignalFields);
$("tx-signals").addEventListener("input", () => {
  const name = $("tx-message").value;
  if (name) send({ t: "encode", message: name, values: signalValues() });
});

function transmitRequest(type) {
  const request = { t: type, id: $("tx-id").value, extended: $("tx-extended").checked,
    data: $("tx-data").value, dlc: $("tx-dlc").value, interval: $("tx-interval").value };
  const message = $("tx-message").value;
  if (message) {
    request.message = message;
    request.values = signalValues();
  }
  return request;
}
$("tx-send").addEventListener("click", () => send(transmitRequest("send")));
$("tx-start").addEventListener("click", () => send(transmitRequest("start")));

let jobs = [];
let jobsShown = "";
function drawJobs() {
  const body = $("jobs").tBodies[0];
  const ids = jobs.map((j) => `${j.job}:${j.ended}`).join(",");
  if (ids !== jobsShown) {
    // Another set of jobs: the rows anew; otherwise only their figures change.
    jobsShown = ids;
    body.innerHTML = jobs.map((j) =>
      `<tr data-job="${j.job}"><td>${j.job}</td><td class="mono">${esc(j.id)}</td><td class="mono">${esc(spacedHex(j.d))}</td>` +
      `<td class="num">${j.ms}</td><td class="num"></td>` +
      (j.ended ? `<td class="ended">ended: ${esc(j.ended)} <button type="button" class="stop">Remove</button></td>`
        : '<td><button type="button" class="stop">Stop</button></td>') + "</tr>").join("");
  }
  jobs.forEach((j, i) => {
    const cell = body.rows[i].cells[4];
    if (cell.textContent !== String(j.sent)) cell.textContent = String(j.sent);
  });
}

onUpdate((u) => {
  if (u.dbc) setMessages(u.dbc.messages);
  if (u.jobs) {
    // Drawn with the table, so that a job's count and its row's show the same moment.
    jobs = u.jobs;
    redraw(drawJobs);
  }
  if (u.encoded && u.encoded.message === $("tx-message").value) {
    $("tx-id").value = u.encoded.id;
    $("tx-extended").checked = u.encoded.extended;
    $("tx-data").value = spacedHex(u.encoded.d);
    $("tx-dlc").value = String(u.encoded.dlc);
  }
});

onPress($("jobs").tBodies[0], (target) => {
  if (!target.classList.contains("stop")) return;
  send({ t: "stop", job: Number(target.closest("tr").dataset.job) });
});
