// The monitor's page: plain modules, one per pane, over one connection (conn.js). A pane
// registers with onUpdate what it takes from an update and draws through redraw(); shared
// choices live in state.js. A new pane is a new module imported here.
import { connect } from "./conn.js";
import "./table.js";
import "./trace.js";
import "./header.js";
import "./charts.js";
import "./transmit.js";
import "./timeline.js";
import "./diagnostics.js";

connect();
