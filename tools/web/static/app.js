// The zeq web view's page: keeps a window of what the server sends over the WebSocket and draws it.
// The server batches its updates (at most ten a second); the page draws at most once a frame, and
// keeps no more than the server does, so a long run costs it no memory per message.
"use strict";

const SHOWN_ROWS = {traffic: 2000, logs: 1000, data: 40};
// What the page draws by (the server's ceilings of its lists, the tick and status periods, the
// components, the cycle's request tick and its number of chains): sent with every snapshot.
let C = null;

const S = {
  windowNs: 600e9, latestNs: 0,
  traffic: [], logs: [], heartbeats: [],
  skipped: {traffic: 0, logs: 0},
  link: null, components: null, application: null, rejected: {}, commands: [], sources: null,
  // When each source last brought something (by the server's clock), and how far the page's clock
  // is ahead of the server's: the page ages them with its own clock, also once the server is gone.
  fresh: null, offsetNs: 0, connected: false,
};
const dirty = new Set();
let drawing = false;
const charts = {};
window.zeqView = {state: S, charts};

// ----- formatting
function clock(ns) {
  if (ns === null || ns === undefined) return "-";
  const d = new Date(ns / 1e6);
  const pad = (v, n) => String(v).padStart(n, "0");
  return `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}.${pad(d.getMilliseconds(), 3)}`;
}
function dateTime(ns) {
  if (ns === null || ns === undefined) return "-";
  const d = new Date(ns / 1e6);
  return isNaN(d) ? String(ns) : d.toISOString().replace("T", " ").replace("Z", " UTC");
}
function ms(ns, digits = 3) { return ns === null || ns === undefined ? "-" : (ns / 1e6).toFixed(digits); }
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function row(cells, cls) {
  const tr = el("tr", null, cls);
  for (const c of cells) tr.appendChild(c instanceof Node ? c : el("td", c));
  return tr;
}
function fill(tbody, rows) {
  const fragment = document.createDocumentFragment();
  for (const r of rows) fragment.appendChild(r);
  tbody.replaceChildren(fragment);
}
function badge(node, text, cls) {
  node.textContent = text;
  node.className = "badge " + cls;
}

// ----- merging what the server sends
function keep(name, rows) {
  const list = S[name];
  const last = list.length ? list[list.length - 1].n : 0;
  for (const r of rows) if (r.n > last) list.push(r);
  const most = C.max_rows[name];
  if (list.length > most) list.splice(0, list.length - most);
}
function prune() {
  const since = S.latestNs - S.windowNs;
  for (const name of ["traffic", "logs", "heartbeats"]) {
    const list = S[name];
    let i = 0;
    while (i < list.length && list[i].t < since) i++;
    if (i) list.splice(0, i);
  }
}
function takeFresh(fresh) {
  S.fresh = fresh;
  S.offsetNs = Date.now() * 1e6 - fresh.now_ns;
}
function receive(message) {
  if (message.type === "refused") {
    document.getElementById("command-refused").textContent = message.text;
    return;
  }
  if (message.type === "fresh") {
    takeFresh(message);
    drawAge();
    return;
  }
  if (message.type === "snapshot") {
    C = message.constants;
    takeFresh(message.fresh);
    document.getElementById("tick-period").textContent = String(C.tick_period_ns / 1e9);
    S.windowNs = message.window_ns;
    for (const name of ["traffic", "logs", "heartbeats"]) S[name] = [];
    S.skipped = {traffic: 0, logs: 0};
    rebuildNext.add("traffic");
    rebuildNext.add("logs");
  }
  S.latestNs = Math.max(S.latestNs, message.latest_ns || 0);
  for (const name of ["link", "components", "application", "rejected", "commands", "sources"]) {
    if (name in message) { S[name] = message[name]; dirty.add(name); }
  }
  for (const name of ["traffic", "logs", "heartbeats"]) {
    if (name in message) {
      keep(name, message[name]);
      if (name in S.skipped) S.skipped[name] += message[name + "_skipped"] || 0;
      dirty.add(name);
    }
  }
  prune();
  drawSoon();
}

// ----- drawing
function drawSoon() {
  if (!drawing) {
    drawing = true;
    requestAnimationFrame(draw);
  }
}

function draw() {
  drawing = false;
  const todo = new Set(dirty);
  dirty.clear();
  document.getElementById("latest").textContent = S.latestNs ? "newest " + clock(S.latestNs) : "";
  drawAge();
  if (todo.has("link") || todo.has("heartbeats")) drawLink();
  if (todo.has("commands")) drawCommands();
  if (todo.has("components")) drawComponents();
  if (todo.has("application")) drawApplication();
  if (todo.has("traffic")) drawTraffic();
  if (todo.has("rejected")) drawRejected();
  if (todo.has("logs")) drawLogs();
  if (todo.has("sources")) drawSources();
}

// The server's clock now, as the page reckons it from the last message.
function serverNow() { return Date.now() * 1e6 - S.offsetNs; }
function ageSeconds(ns) { return Math.max(0, (serverNow() - ns) / 1e9); }
// A source has gone quiet once it has said nothing for its time (or the page has lost the server):
// what it gave is greyed and says when it was last seen.
function quiet(name) {
  const source = S.fresh && S.fresh.sources[name];
  if (!source || source.last_ns === null) return !S.connected && S.fresh !== null;
  return !S.connected || serverNow() - source.last_ns > source.quiet_after_ns;
}
function lastSeen(name) {
  const source = S.fresh && S.fresh.sources[name];
  if (!source || source.last_ns === null) return "nothing seen";
  return `last seen ${ageSeconds(source.last_ns).toFixed(0)} s ago`;
}
function drawAge() {
  if (!C) return;
  for (const node of document.querySelectorAll("[data-source]")) {
    const stale = quiet(node.dataset.source);
    if (node.classList.contains("age")) node.textContent = stale ? lastSeen(node.dataset.source) : "";
    else node.classList.toggle("stale", stale);
  }
  const node = document.getElementById("hb-age");
  const last = S.link && S.link.last_status_ns;
  if (!last) { node.textContent = "none yet"; node.className = ""; }
  else {
    const age = ageSeconds(last);
    node.textContent = `${age.toFixed(1)} s ago`;
    node.className = age > 2 * C.pd_period_ns / 1e9 ? "late" : "";
  }
  // No second silence while one lasts: pf_manager would start it again from now.
  const silentUntil = S.link && S.link.pf_silent_until_ns;
  document.getElementById("cmd-silent").disabled = !S.connected || Boolean(silentUntil && silentUntil > serverNow());
  drawConnection();
  drawSourceDots();
}

// "live" only while data flows: connected and some source has brought something lately.
function drawConnection() {
  const status = document.getElementById("connection");
  if (!S.connected) return;
  const names = S.fresh ? Object.keys(S.fresh.sources) : [];
  const seen = names.filter((n) => S.fresh.sources[n].last_ns !== null);
  if (!seen.length) badge(status, "connected: no data yet", "unknown");
  else if (seen.every((n) => quiet(n))) {
    const newest = Math.max(...seen.map((n) => S.fresh.sources[n].last_ns));
    badge(status, `connected: no data for ${ageSeconds(newest).toFixed(0)} s`, "ready");
  } else badge(status, "live", "up");
}

function drawLink() {
  const link = S.link || {};
  const status = link.pd_status_name || (link.pd_status !== null && link.pd_status !== undefined ? String(link.pd_status) : "-");
  badge(document.getElementById("link-status"), status, status === "UP" ? "up" : status === "-" ? "unknown" : "down");
  drawAge();
  const view = document.getElementById("pd-view");
  badge(view, link.pd_view || "not reported", link.pd_view === "UP" ? "up" : link.pd_view ? "down" : "unknown");
  document.getElementById("pd-view-time").textContent = link.pd_view_ns ? "since " + clock(link.pd_view_ns) : "";
  const pf = document.getElementById("pf-heartbeat");
  if (link.pf_silent_until_ns) {
    pf.textContent = `silent until ${clock(link.pf_silent_until_ns)}`;
    pf.className = "late";
  } else {
    pf.textContent = `every ${link.pf_heartbeat_s} s`;
    pf.className = "";
  }
  fill(document.getElementById("pd-view-lines"), (link.pd_view_lines || []).slice(-6).reverse().map(
    (v) => el("li", `${clock(v.t)}  ${v.text}`, v.up ? "up-text" : "down-text")));
  drawHeartbeats();
}

function axisTime(value) { return clock(value * 1e9).slice(0, 8); }
function timeAxis() { return {type: "linear", ticks: {callback: axisTime, maxTicksLimit: 8}}; }

function chart(id, config) {
  if (typeof Chart === "undefined") {
    // Said once, in the chart's place; a later draw finds the notice and nothing to draw on.
    const canvas = document.getElementById(id);
    if (canvas) canvas.replaceWith(el("div", "no chart library: install Debian's libjs-chart.js", "refused"));
    return null;
  }
  if (!charts[id]) {
    config.options = Object.assign({animation: false, responsive: true, maintainAspectRatio: false,
                                    normalized: true, plugins: {legend: {labels: {boxWidth: 10}}}}, config.options);
    charts[id] = new Chart(document.getElementById(id), config);
  }
  return charts[id];
}

function drawHeartbeats() {
  const lanes = {pf: 0, pd: 1};
  const c = chart("heartbeat-chart", {
    type: "scatter",
    data: {datasets: [
      {label: "PD status to PF manager", data: [], pointRadius: 3, backgroundColor: "#2a7"},
      {label: "pf_manager heartbeat", data: [], pointRadius: 3, backgroundColor: "#47c"},
      {label: "gap", data: [], showLine: true, borderColor: "#d33", borderWidth: 3, pointRadius: 0, spanGaps: false},
      {label: "PD's view of PD 0", data: [], pointRadius: 6, pointStyle: "triangle",
       backgroundColor: (ctx) => (ctx.raw && ctx.raw.up ? "#2a7" : "#d33")},
    ]},
    options: {scales: {
      x: timeAxis(),
      y: {min: -0.5, max: 2.5, afterBuildTicks: (axis) => { axis.ticks = [0, 1, 2].map((value) => ({value})); },
          ticks: {callback: (v) => ["PF → PD", "PD → PF", "PD's view"][v] ?? ""}},
    }},
  });
  if (!c) return;
  const beats = S.heartbeats;
  c.data.datasets[0].data = beats.filter((b) => b.from === "pd").map((b) => ({x: b.t / 1e9, y: lanes.pd}));
  c.data.datasets[1].data = beats.filter((b) => b.from === "pf").map((b) => ({x: b.t / 1e9, y: lanes.pf}));
  const gaps = [];
  for (const b of beats) {
    if (b.gap === null) continue;
    const y = lanes[b.from];
    gaps.push({x: b.t / 1e9 - b.gap, y}, {x: b.t / 1e9, y}, {x: b.t / 1e9, y: null});
  }
  c.data.datasets[2].data = gaps;
  c.data.datasets[3].data = ((S.link && S.link.pd_view_lines) || []).filter((v) => v.pd === 0).map(
    (v) => ({x: v.t / 1e9, y: 2, up: v.up}));
  const end = S.latestNs / 1e9;
  c.options.scales.x.min = Math.max(end - S.windowNs / 1e9, beats.length ? beats[0].t / 1e9 : end - 60);
  c.options.scales.x.max = end;
  c.update("none");
}

function drawCommands() {
  fill(document.querySelector("#history tbody"), S.commands.slice().reverse().map((c) => {
    const back = el("td");
    if (c.error) back.appendChild(el("div", c.error, "refused"));
    for (const r of c.replies.slice(0, 6)) back.appendChild(el("div", `${clock(r.t)} ${r.text}`));
    if (c.replies.length > 6) back.appendChild(el("div", `and ${c.replies.length - 6} more`, "dim"));
    if (!c.error && !c.replies.length && c.state !== "sent") back.appendChild(el("div", "nothing", "dim"));
    return row([clock(c.t), c.line + (c.source && c.source !== "input" && c.source !== "page" ? ` (${c.source})` : ""),
                el("td", c.state, c.state === "refused" ? "refused" : ""), back]);
  }));
}

const STATE_CLASS = {RUNNING: "up", started: "up", READY: "ready", IDLE: "down"};
function drawComponents() {
  const comp = S.components || {states: {}, threads: [], pd: {}};
  const cards = document.getElementById("components");
  const pd = comp.pd || {};
  const ended = pd.running === false && pd.ended_ns;
  cards.replaceChildren(...C.components.map((name) => {
    const s = comp.states[name] || {};
    const card = el("div", null, "card " + (ended ? "ended" : STATE_CLASS[s.state] || "unknown"));
    card.id = "component-" + name;
    card.appendChild(el("div", name, "name"));
    card.appendChild(el("div", ended ? "ended" : s.state || "not seen", "state"));
    card.appendChild(el("div", ended ? `was ${s.state || "not seen"}` : s.t ? clock(s.t) : "", "dim"));
    return card;
  }));
  document.getElementById("pd-process").textContent = !pd.pid ? "PD process not named (--pd-pid)" :
    pd.running ? `PD process ${pd.pid}: running` :
    ended ? `PD process ${pd.pid}: ended at ${clock(pd.ended_ns)}` : `PD process ${pd.pid}: not running`;
  fill(document.querySelector("#threads tbody"), comp.threads.map((t) => row(
    [t.tid, t.name, t.role, t.policy, t.priority, (t.cpu_s * 1000).toFixed(1)],
    C.components.includes(t.role) ? "component" : "")));
}

function drawApplication() {
  const app = S.application;
  if (!app) return;
  const ticks = app.ticks || [];
  const drift = app.drift_ppm;
  document.getElementById("drift").textContent = drift === null ? "" : `drift ${drift >= 0 ? "+" : ""}${drift.toFixed(3)} ppm`;
  const tc = chart("tick-chart", {
    type: "scatter",
    data: {datasets: [
      {label: "tick deviation (ms)", data: [], pointRadius: 3, backgroundColor: "#47c"},
      {label: "drift", data: [], showLine: true, borderColor: "#d83", pointRadius: 0},
    ]},
    options: {scales: {x: timeAxis(), y: {title: {display: true, text: "ms"}}}},
  });
  // Both plots span the ticks in the window, so that their times line up.
  const span = (c) => {
    c.options.scales.x.min = ticks.length ? ticks[0].t / 1e9 : S.latestNs / 1e9 - 60;
    c.options.scales.x.max = S.latestNs / 1e9;
  };
  if (tc) {
    span(tc);
    tc.data.datasets[0].data = ticks.map((t) => ({x: t.t / 1e9, y: t.deviation_ns / 1e6}));
    tc.data.datasets[1].data = (app.drift_line || []).map((p) => ({x: p.t / 1e9, y: p.deviation_ns / 1e6}));
    tc.update("none");
  }
  const late = app.lateness || [];
  const missing = app.missing_events || [];
  const worst = late.reduce((m, l) => Math.max(m, l.lateness_ns), -Infinity);
  document.getElementById("lateness-summary").textContent = late.length ?
    `${late.length} delivered, worst ${ms(worst)} ms` + (missing.length ? `, ${missing.length} missing` : "") :
    (missing.length ? `${missing.length} missing` : "");
  const lc = chart("lateness-chart", {
    type: "scatter",
    data: {datasets: [
      {label: "lateness (ms)", data: [], pointRadius: 3, backgroundColor: "#2a7"},
      {label: "never delivered", data: [], pointRadius: 7, pointStyle: "crossRot", borderColor: "#d33"},
    ]},
    options: {scales: {x: timeAxis(), y: {title: {display: true, text: "ms"}}}},
  });
  if (lc) {
    span(lc);
    lc.data.datasets[0].data = late.map((l) => ({x: l.t / 1e9, y: l.lateness_ns / 1e6}));
    lc.data.datasets[1].data = missing.map((m) => ({x: m.due / 1e9, y: 0}));
    lc.update("none");
  }
  drawChains(app.chains);
  const shown = ticks.slice(-SHOWN_ROWS.data).reverse();
  fill(document.querySelector("#data-log tbody"), shown.map((t) => row(
    [t.seq, clock(t.t), t.length, t.hex_length, ms(t.deviation_ns),
     t.missing_before ? `gap: ${t.missing_before} missing before` : (t.length !== t.hex_length ? "length differs" : "")],
    t.missing_before ? "gap" : "")));
  const gaps = ticks.reduce((n, t) => n + t.missing_before, 0);
  document.getElementById("data-summary").textContent =
    `${ticks.length} lines in the window` + (gaps ? `, ${gaps} missing` : ", none missing") +
    (app.data_lines_ignored ? `, ${app.data_lines_ignored} not tick lines` : "");
}

// The cycle's chains as lanes: each request a bar from its request to its due time, a dot where it
// was delivered, a cross where it never was, a grey bar where the cycle's reset cancelled it.
function drawChains(cycle) {
  const canvas = document.getElementById("chain-chart");
  const box = canvas.parentElement.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  canvas.width = box.width * ratio;
  canvas.height = box.height * ratio;
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, box.width, box.height);
  g.font = "11px sans-serif";
  g.fillStyle = "#666";
  const label = document.getElementById("cycle");
  if (!cycle) {
    label.textContent = "";
    g.fillText(`no cycle yet: the first requests go out on tick ${C.request_tick}`, 10, 20);
    return;
  }
  label.textContent = `from tick ${cycle.request_seq} at ${clock(cycle.request_t)}` +
    (cycle.reset_t ? `, reset at ${clock(cycle.reset_t)}` : ", running");
  const t0 = cycle.request_t;
  let end = cycle.reset_t || S.latestNs;
  for (const chain of cycle.chains) for (const l of chain) end = Math.max(end, l.delivered || l.due);
  const right = box.width - 10;
  const top = drawChainLegend(g, 4, 4, right) + 6;
  const lanes = C.chains, left = 60, lane = (box.height - top - 20) / lanes;
  const x = (t) => left + (right - left) * (t - t0) / Math.max(1, end - t0);
  for (let s = 0; s <= (end - t0) / 1e9; s += 10) {
    g.fillStyle = "#999";
    g.fillText(`${s}s`, x(t0 + s * 1e9) - 6, box.height - 6);
    g.fillStyle = "#eee";
    g.fillRect(x(t0 + s * 1e9), top, 1, lane * lanes);
  }
  cycle.chains.forEach((chain, i) => {
    const y = top + i * lane + lane / 2;
    g.fillStyle = "#333";
    g.fillText(`chain ${i + 1}`, 4, y + 4);
    for (const l of chain) {
      const colours = {delivered: "#9cd", pending: "#cde", missing: "#f99", cancelled: "#ccc"};
      g.fillStyle = colours[l.state] || "#ccc";
      const stop = l.state === "cancelled" ? Math.min(l.due, l.cancelled) : l.due;
      g.fillRect(x(l.requested), y - 6, Math.max(2, x(stop) - x(l.requested)), 12);
      g.fillStyle = "#47c";
      g.fillRect(x(l.due) - 1, y - 8, 2, 16);
      if (l.state === "delivered") {
        g.fillStyle = "#2a7";
        g.beginPath();
        g.arc(x(l.delivered), y, 4, 0, 2 * Math.PI);
        g.fill();
      } else if (l.state === "missing" || l.state === "cancelled") {
        const at = l.state === "missing" ? x(l.due) : x(l.cancelled);
        g.strokeStyle = l.state === "missing" ? "#d33" : "#777";
        g.lineWidth = 2;
        g.beginPath();
        g.moveTo(at - 4, y - 4); g.lineTo(at + 4, y + 4); g.moveTo(at + 4, y - 4); g.lineTo(at - 4, y + 4);
        g.stroke();
      }
    }
  });
  if (cycle.reset_t) {
    g.fillStyle = "#d83";
    g.fillRect(x(cycle.reset_t), top, 2, lane * lanes);
    g.fillText("reset", x(cycle.reset_t) + 3, top + 8);
  }
}

// What the marks of the chains mean, in a row above them; a cancelled request keeps the mark of
// its due time, which the reset came before.
function drawChainLegend(g, start, y, right) {
  let x = start;
  const items = [
    ["bar", "#9cd", "requested until due"], ["due", "#47c", "due time"], ["dot", "#2a7", "delivered"],
    ["cross", "#d33", "missing"], ["bar", "#ccc", "cancelled by the reset (due time still marked)"],
  ];
  g.font = "11px sans-serif";
  for (const [mark, colour, text] of items) {
    const width = 26 + g.measureText(text).width;
    if (x > start && x + width > right) { x = start; y += 16; }
    g.fillStyle = colour;
    g.strokeStyle = colour;
    if (mark === "bar") g.fillRect(x, y + 3, 14, 8);
    else if (mark === "due") g.fillRect(x + 6, y, 2, 14);
    else if (mark === "dot") { g.beginPath(); g.arc(x + 7, y + 7, 4, 0, 2 * Math.PI); g.fill(); }
    else {
      g.lineWidth = 2;
      g.beginPath();
      g.moveTo(x + 3, y + 3); g.lineTo(x + 11, y + 11); g.moveTo(x + 11, y + 3); g.lineTo(x + 3, y + 11);
      g.stroke();
    }
    g.fillStyle = "#555";
    g.fillText(text, x + 18, y + 11);
    x += width;
  }
  return y + 14;
}

// A table of the newest rows first: new rows are put on top and rows that have left the window or
// pass the limit are taken off the bottom, so that an update costs its own rows only. `rebuild`
// starts again from the page's list (after a snapshot, or when a filter changes).
const shownUpTo = {};
function showRows(name, tbody, list, make, wanted, limit, rebuild) {
  if (rebuild) {
    tbody.replaceChildren();
    shownUpTo[name] = 0;
  }
  const fresh = [];
  for (let i = list.length - 1; i >= 0 && list[i].n > (shownUpTo[name] || 0) && fresh.length < limit; i--) {
    if (wanted(list[i])) fresh.push(list[i]);
  }
  if (list.length) shownUpTo[name] = list[list.length - 1].n;
  const fragment = document.createDocumentFragment();
  for (const r of fresh) {
    const tr = make(r);
    tr.dataset.n = r.n;
    fragment.appendChild(tr);
  }
  tbody.insertBefore(fragment, tbody.firstChild);
  const oldest = list.length ? list[0].n : Infinity;
  while (tbody.rows.length > limit || (tbody.lastChild && Number(tbody.lastChild.dataset.n) < oldest)) {
    tbody.removeChild(tbody.lastChild);
  }
}
const rebuildNext = new Set(["traffic", "logs"]);
function windowSummary(id, name, what) {
  const skipped = S.skipped[name];
  document.getElementById(id).textContent =
    `${S[name].length} ${what} in the window` + (skipped ? `, ${skipped} more came too fast to list` : "");
}

function drawTraffic() {
  showRows("traffic", document.querySelector("#traffic tbody"), S.traffic, (m) => row(
    [clock(m.t), m.dir, m.cause || "", m.id, m.summary, m.fragments, m.size ?? "", m.fields],
    m.dir + (m.sent === false ? " unsent" : "")), () => true, SHOWN_ROWS.traffic, rebuildNext.delete("traffic"));
  windowSummary("traffic-summary", "traffic", "messages");
}

function drawRejected() {
  const kinds = Object.entries(S.rejected || {}).sort((a, b) => (b[1].lines + b[1].suppressed) - (a[1].lines + a[1].suppressed));
  const rows = kinds.map(([kind, c]) => {
    const last = el("td", c.last_ns ? `${clock(c.last_ns)} ${c.last_text}` : "");
    last.className = "text";
    return row([kind, c.lines, c.suppressed, c.lines + c.suppressed, last]);
  });
  if (!rows.length) rows.push(row([el("td", "none so far", "dim")]));
  fill(document.querySelector("#rejected tbody"), rows);
}

function drawLogs() {
  const kinds = new Set([...document.querySelectorAll("#log-filter input[type=checkbox]:checked")].map((c) => c.value));
  const text = document.getElementById("log-text").value;
  showRows("logs", document.querySelector("#logs tbody"), S.logs, (l) => {
    const t = el("td", l.far ? `${l.text}  [stamped ${dateTime(l.stamp)}, far from when it came]` : l.text);
    t.className = "text";
    // A line of the PD at the time it says, unless that is far from when it came.
    return row([clock(l.stamp !== undefined && !l.far ? l.stamp : l.t), l.kind + (l.level ? " " + l.level : ""), l.src, t],
               "log-" + l.kind + (l.far ? " far" : ""));
  }, (l) => kinds.has(l.kind) && (!text || l.text.includes(text)), SHOWN_ROWS.logs, rebuildNext.delete("logs"));
  windowSummary("log-summary", "logs", "lines");
}

// Which source feeds which of the freshness figures.
const SOURCE_FRESH = {pf_manager: "pf_manager", zeq_monitor: "pd_lines", console: "pd_lines", "data.log": "data_log"};
function drawSourceDots() {
  const src = S.sources || {states: {}};
  const header = document.getElementById("sources");
  header.replaceChildren(...Object.entries(src.states).map(([name, state]) => {
    const ended = /ended|could not/.test(state);
    const dot = el("span", name, "source" + (ended ? " ended" : SOURCE_FRESH[name] && quiet(SOURCE_FRESH[name]) ? " quiet" : ""));
    dot.title = state;
    return dot;
  }));
}
function drawSources() {
  const src = S.sources || {states: {}, notes: [], foreign: {lines: 0, last: []}, far: {lines: 0, last: []}};
  drawSourceDots();
  const items = Object.entries(src.states).map(([name, state]) => el("li", `${name}: ${state}`));
  if (S.fresh && S.fresh.monitor_checked === false) {
    items.push(el("li", "zeq_monitor: lines not checked against the PD's own socket (no PD named: --pd-pid)", "down-text"));
  }
  for (const n of src.notes.slice(-8)) items.push(el("li", `${clock(n.t)} ${n.source}: ${n.text}`, "dim"));
  fill(document.getElementById("source-states"), items);
  const foreign = src.foreign || {lines: 0, last: []};
  document.getElementById("foreign-summary").textContent = `${foreign.lines} since the start`;
  const none = (cells) => [row([el("td", "none so far", "dim")].concat(Array(cells - 1).fill("")))];
  fill(document.querySelector("#foreign tbody"), foreign.last.length ? foreign.last.slice().reverse().map((f) => {
    const t = el("td", f.text, "text");
    return row([clock(f.t), f.source, t]);
  }) : none(3));
  const far = src.far || {lines: 0, last: []};
  document.getElementById("far-summary").textContent = `${far.lines} since the start`;
  fill(document.querySelector("#far tbody"), far.last.length ? far.last.slice().reverse().map((f) => {
    const t = el("td", f.text, "text");
    return row([clock(f.t), dateTime(f.stamp), f.source, t], "far");
  }) : none(4));
}

// ----- the connection and the controls
let socket = null;
function connect() {
  const status = document.getElementById("connection");
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.onopen = () => {
    S.connected = true;
    badge(status, "connected: no data yet", "unknown");
  };
  socket.onmessage = (event) => receive(JSON.parse(event.data));
  socket.onclose = () => {
    S.connected = false;
    badge(status, "disconnected: retrying", "down");
    drawAge();
    setTimeout(connect, 2000);
  };
}

function sendCommand(name) {
  const message = {type: "command", command: name};
  const number = (id) => Number(document.getElementById(id).value);
  if (name === "send") { message.id = number("send-id"); message.size = number("send-size"); }
  if (name === "silent") message.seconds = number("silent-seconds");
  document.getElementById("command-refused").textContent = "";
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  else document.getElementById("command-refused").textContent = "not connected";
}

document.addEventListener("DOMContentLoaded", () => {
  for (const button of document.querySelectorAll("button[data-command]")) {
    button.addEventListener("click", () => sendCommand(button.dataset.command));
  }
  for (const input of document.querySelectorAll("#log-filter input")) {
    input.addEventListener("input", () => {
      rebuildNext.add("logs");
      dirty.add("logs");
      drawSoon();
    });
  }
  window.addEventListener("resize", () => { if (S.application) drawChains(S.application.chains); });
  setInterval(drawAge, 250);
  connect();
});
