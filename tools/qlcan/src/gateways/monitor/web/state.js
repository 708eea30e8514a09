// What the panes share: the page's choices and what the monitor last told it.
export const page = {
  bus: 0,
  buses: [],            // [{name, serial}] from the monitor's hello
  status: null,         // the bus's status as last sent
  messages: [],         // the DBC file's messages (for the transmit form)
  rows: new Map(),      // key -> row as the monitor sent it
  signals: {},          // key -> decoded signals of an open row
  open: new Set(),      // row keys whose signals are shown
  plotted: new Set(),   // "MESSAGE.SIGNAL"
  rateIds: new Set(),   // row keys plotted in the rate chart
  startMs: performance.now(),
};
