// The settings page. It reaches the program only through the shell's runtime: operations of
// ProxyApp called by name, and the "stats" event. Every user-supplied text goes into the page
// as text or a field value, never as markup.
import { call, on } from "./runtime.js";

const svc = (op, ...args) => call("main.ProxyApp." + op, ...args);
const $ = (id) => document.getElementById(id);

let cfg = null;                  // settings last read or last saved successfully
let zemtraproxyRunning = false;  // decides what st-btn does
let viaProxy = false;

const onWindows = (() => {
  const n = globalThis.navigator || {};
  const p = (n.userAgentData && n.userAgentData.platform) || n.platform || n.userAgent || "";
  return /^win|windows/i.test(p);
})();
const startedText = onWindows ? "Will start with Windows" : "Will start at login";

// ---- formats -------------------------------------------------------------------------------

function fmt(n) {
  n = Number(n) || 0;
  if (n >= 10000) return (n / 1000).toFixed(1).replace(/\.0$/, "") + "k";
  return String(n);
}

function fmtRate(r) {
  r = Number(r);
  if (!(r > 0)) return "–";
  return r < 100 ? r.toFixed(1) : r.toFixed(0);
}

function asStats(v) {
  if (Array.isArray(v)) v = v[0];
  if (v !== null && typeof v === "object" && "data" in v) v = v.data;
  return v;
}

const isRunning = (s) => !!(s && s.running === true);

function renderStats(s) {
  if (s === null || typeof s !== "object") s = {};
  const running = isRunning(s);
  $("st-dot").classList.toggle("on", running);
  $("st-label").textContent = running ? "Running on " + String(s.addr ?? "") : "Stopped";
  $("st-btn").textContent = running ? "Stop" : "Start";
  $("s-req").textContent = fmt(s.requests);
  $("s-tok").textContent = fmt(s.saved_est_tokens);
  $("s-comp").textContent = fmt(s.compressions);
  $("s-rate").textContent = fmtRate(s.tokens_per_sec);
  $("s-tot").textContent = fmt(s.total_tokens);
  const seen = Number(s.total_tokens) || 0;
  const storeProblem = typeof s.session_store_problem === "string" ? s.session_store_problem : "";
  $("store-state").textContent = storeProblem;
  $("store-state").hidden = !storeProblem;
  $("s-tr").textContent = seen > 0
    ? Math.round((100 * (Number(s.saved_est_tokens) || 0)) / seen) + "%"
    : "–";
  const now = Date.now();
  noteHour(s, now);
  drawHour(now);
}

// ---- tokens over the last hour ---------------------------------------------------------------
// The page keeps what the stats events carried: the counters only grow, so a minute's tokens
// are what they grew by in it. One sample older than the hour stays as the base of the first.

const MINUTE_MS = 60 * 1000;
const HOUR_MS = 60 * MINUTE_MS;
const SVG = "http://www.w3.org/2000/svg";
const hourSamples = [];

function noteHour(s, now) {
  const seen = Number(s.total_tokens);
  const saved = Number(s.saved_est_tokens);
  if (!Number.isFinite(seen) || !Number.isFinite(saved)) return;
  hourSamples.push({ t: now, seen, saved });
  while (hourSamples.length > 2 && hourSamples[1].t <= now - HOUR_MS) hourSamples.shift();
}

// Tokens seen and saved in each of the hour's 60 minutes, oldest first.
function hourMinutes(now) {
  const seen = new Array(60).fill(0);
  const saved = new Array(60).fill(0);
  for (let i = 1; i < hourSamples.length; i++) {
    const a = hourSamples[i - 1];
    const b = hourSamples[i];
    const age = now - b.t;
    if (age < 0 || age >= HOUR_MS) continue;
    const m = 59 - Math.floor(age / MINUTE_MS);
    // A counter that went back belongs to a proxy that started again from 0.
    seen[m] += b.seen >= a.seen ? b.seen - a.seen : b.seen;
    saved[m] += b.saved >= a.saved ? b.saved - a.saved : b.saved;
  }
  return { seen, saved };
}

function drawHour(now) {
  const { seen, saved } = hourMinutes(now);
  const peak = Math.max(0, ...seen, ...saved);
  const chart = $("hour-chart");
  chart.replaceChildren();
  const base = document.createElementNS(SVG, "line");
  base.setAttribute("class", "base");
  base.setAttribute("x1", "0");
  base.setAttribute("x2", "600");
  base.setAttribute("y1", "63.5");
  base.setAttribute("y2", "63.5");
  chart.append(base);
  if (peak > 0) {
    // Saved tokens stand beside the seen ones, narrower, so neither hides the other.
    for (const [values, cls, x, w] of [[seen, "seen", 1, 8], [saved, "saved", 4, 4]]) {
      values.forEach((v, m) => {
        if (!(v > 0)) return;
        const h = Math.max(1.5, (62 * v) / peak);
        const bar = document.createElementNS(SVG, "rect");
        bar.setAttribute("class", cls);
        bar.setAttribute("x", String(m * 10 + x));
        bar.setAttribute("y", String(64 - h));
        bar.setAttribute("width", String(w));
        bar.setAttribute("height", String(h));
        chart.append(bar);
      });
    }
  }
  const total = (a) => a.reduce((x, y) => x + y, 0);
  $("hour-peak").textContent = peak > 0 ? "peak " + fmt(peak) + " / min" : "";
  chart.setAttribute("aria-label", "Last hour: " + fmt(total(seen)) + " tokens seen, " +
    fmt(total(saved)) + " saved");
}

// ---- message strip -------------------------------------------------------------------------

let toastTimer = 0;
function toast(message, bad = false) {
  const t = $("toast");
  t.textContent = message;
  t.classList.toggle("bad", !!bad);
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2600);
}

// ---- listener ------------------------------------------------------------------------------

function writeListenHint() {
  if (!cfg) return;
  const host = cfg.host === "0.0.0.0" ? "127.0.0.1" : String(cfg.host ?? "");
  $("listen-hint").textContent = "http://" + host + ":" + String(cfg.port ?? "") + "/v1";
}

// ---- upstream rows -------------------------------------------------------------------------

function el(tag, props) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  return e;
}

function upRow(name, url) {
  const row = el("div", { className: "up-row" });
  const nameField = el("input", {
    type: "text", className: "up-name", value: name, spellcheck: false, autocomplete: "off",
    placeholder: "name",
  });
  nameField.setAttribute("aria-label", "Upstream name");
  const urlField = el("input", {
    type: "text", className: "up-url", value: url, spellcheck: false, autocomplete: "off",
    placeholder: "http://host:port",
  });
  urlField.setAttribute("aria-label", "Upstream base URL");
  const test = el("button", { type: "button", className: "up-test", textContent: "Test" });
  const del = el("button", { type: "button", className: "xbtn up-del", textContent: "✕", title: "Remove" });
  del.setAttribute("aria-label", "Remove");
  const res = el("div", { className: "inline-res" });
  res.setAttribute("aria-live", "polite");
  row.append(nameField, urlField, test, del, res);

  test.addEventListener("click", () => testRow(row));
  for (const field of [nameField, urlField]) {
    field.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || e.isComposing) return;
      e.preventDefault();
      if (!test.disabled) testRow(row);
    });
  }
  del.addEventListener("click", () => {
    // Keep the keyboard where it was: on the next row's remove button, or the add button.
    const next = row.nextElementSibling || row.previousElementSibling;
    row.remove();
    (next ? next.querySelector(".up-del") : $("add-up")).focus();
  });
  return row;
}

async function testRow(row) {
  const btn = row.querySelector(".up-test");
  const res = row.querySelector(".inline-res");
  btn.disabled = true;
  res.className = "inline-res";
  res.textContent = "…";
  let r;
  try {
    r = await svc("TestUpstream", row.querySelector(".up-url").value);
  } catch (e) {
    r = { ok: false, error: String(e) };
  } finally {
    btn.disabled = false;
  }
  r = r || {};
  if (r.ok === true) {
    const models = Array.isArray(r.models) ? r.models.length : 0;
    res.textContent = "✓ " + models + " models · " + (r.latencyMs ?? 0) + " ms";
    res.classList.add("good");
  } else {
    res.textContent = "✗ " + (r.error || "unreachable");
    res.classList.add("bad");
  }
}

// name → URL of the rows in page order; a later row replaces an earlier one of the same name.
function collectUpstreams() {
  const map = new Map();
  for (const row of $("ups").querySelectorAll(".up-row")) {
    const name = row.querySelector(".up-name").value.trim();
    if (!name) continue;
    map.set(name, row.querySelector(".up-url").value.trim());
  }
  return map;
}

// A plain record for the service. No prototype, so a name like "__proto__" is kept as a member.
function mapRecord(map) {
  const o = Object.create(null);
  for (const [k, v] of map) o[k] = v;
  return o;
}

function refreshUpSelect(keep) {
  const sel = $("t-up");
  const want = keep !== undefined ? keep : sel.value;
  sel.replaceChildren();
  for (const name of collectUpstreams().keys()) {
    sel.append(el("option", { value: name, textContent: name }));
  }
  for (const o of sel.options) {
    if (o.value === want) {
      o.selected = true;
      break;
    }
  }
}

// ---- test message --------------------------------------------------------------------------

function setVia(proxy) {
  viaProxy = !!proxy;
  for (const [id, on] of [["via-direct", !viaProxy], ["via-proxy", viaProxy]]) {
    $(id).classList.toggle("on", on);
    $(id).setAttribute("aria-pressed", String(on));
  }
}

async function send() {
  const btn = $("t-send");
  const out = $("msg-out");
  btn.disabled = true;
  out.hidden = false;
  out.classList.remove("bad");
  out.textContent = "…";
  const name = $("t-up").value || "";
  const url = collectUpstreams().get(name) ?? "";
  let r;
  try {
    r = await svc("SendTestMessage", name, url, viaProxy);
  } catch (e) {
    r = { ok: false, error: String(e) };
  } finally {
    btn.disabled = false;
  }
  r = r || {};
  const ok = r.ok === true;
  let text = (ok ? "✓ " : "✗ ") + (r.reply || r.error || "(empty reply)");
  if (ok) {
    text += "\n— model " + (r.model ?? "") + ", " + (viaProxy ? "via proxy" : "direct") + ", " +
      (r.latencyMs ?? 0) + " ms";
  }
  out.textContent = text;
  out.classList.toggle("bad", !ok);
}

// ---- settings ------------------------------------------------------------------------------

function leadingInt(text) {
  const m = /^[+-]?\d+/.exec(String(text).trim());
  return m ? parseInt(m[0], 10) : null;
}
const fieldText = (v) => (v === null || v === undefined ? "" : String(v));

// The Advanced fields name their setting and its kind in the markup, so a setting there is
// one element. Kinds: "count" a whole number, null when empty; "switch" on unless false,
// always sent; "option" off unless true, sent only when on (a record saved without it reads
// as it always did); "choice" the option of that value, the first (the default) sent as "";
// "text" sent trimmed, only when not empty.
const settingFields = () => document.querySelectorAll("[data-setting]");

function readField(field, record) {
  const name = field.dataset.setting;
  switch (field.dataset.kind) {
    case "count":
      record[name] = leadingInt(field.value);
      break;
    case "switch":
      record[name] = field.checked;
      break;
    case "option":
      if (field.checked) record[name] = true;
      break;
    case "choice":
      record[name] = field.selectedIndex > 0 ? field.value : "";
      break;
    case "text": {
      const text = field.value.trim();
      if (text) record[name] = text;
      break;
    }
  }
}

function showField(field, value) {
  switch (field.dataset.kind) {
    case "count":
    case "text":
      field.value = fieldText(value);
      break;
    case "switch":
      field.checked = value !== false;
      break;
    case "option":
      field.checked = value === true;
      break;
    case "choice":
      field.selectedIndex = Math.max(0, [...field.options].findIndex((o) => o.value === value));
      break;
  }
}

// What empty counts stand for under each fidelity, as the program reports them.
let defaults = null;

function showDefaults() {
  if (!defaults || typeof defaults !== "object" || !defaults.high || !defaults.compact) return;
  const profile = defaults[$("k-fid").value] || defaults.high;
  for (const field of document.querySelectorAll('[data-kind="count"]')) {
    const value = profile[field.dataset.setting];
    if (value !== undefined && value !== null) field.placeholder = String(value);
  }
  const h = defaults.high;
  const c = defaults.compact;
  $("d-high").textContent = [h.compressThreshold, h.compressEvery, h.summaryMaxTokens].map(fieldText).join(" / ");
  $("d-compact").textContent = "prune window " + fieldText(c.pruneAbove) + "/" + fieldText(c.pruneKeep) +
    ", keep-last " + fieldText(c.keepLast) + ", summary default " + fieldText(c.summaryMaxTokens);
  $("k-defaults").hidden = false;
}

function buildRecord() {
  const record = {
    host: $("host").value.trim(),
    port: leadingInt($("port").value),
    upstreams: mapRecord(collectUpstreams()),
  };
  for (const field of settingFields()) readField(field, record);
  return record;
}

async function save(silent) {
  const record = buildRecord();
  try {
    await svc("SaveConfig", record);
  } catch (e) {
    toast(String(e), true);
    return false;
  }
  cfg = record;
  writeListenHint();
  refreshUpSelect();
  if (!silent) toast("Settings saved");
  return true;
}

async function startStop() {
  // What the click asked for: a "stats" event during the silent save must not turn Start into Stop.
  const stop = zemtraproxyRunning;
  if (cfg && !stop) await save(true);
  try {
    await svc(stop ? "StopServer" : "StartServer");
    const s = asStats(await svc("GetStats"));
    renderStats(s);
    zemtraproxyRunning = isRunning(s);
  } catch (e) {
    toast(String(e), true);
  }
}

async function load() {
  try {
    cfg = await svc("GetConfig");
  } catch (e) {
    toast(String(e), true);
  }
  if (cfg && typeof cfg === "object") {
    $("host").value = fieldText(cfg.host);
    $("port").value = fieldText(cfg.port);
    for (const field of settingFields()) showField(field, cfg[field.dataset.setting]);
    const ups = cfg.upstreams && typeof cfg.upstreams === "object" ? cfg.upstreams : {};
    for (const [name, url] of Object.entries(ups)) $("ups").append(upRow(name, fieldText(url)));
    refreshUpSelect("default");
    writeListenHint();
  } else {
    cfg = null;
  }

  try {
    defaults = await svc("GetDefaults");
  } catch {
    defaults = null;  // the fields stay without numbers of their own
  }
  showDefaults();

  try {
    $("autostart").checked = (await svc("AutostartEnabled")) === true;
  } catch {
    $("autostart").checked = false;
  }

  try {
    const s = asStats(await svc("GetStats"));
    zemtraproxyRunning = isRunning(s);
    renderStats(s);
  } catch (e) {
    toast(String(e), true);
  }
}

// ---- wiring --------------------------------------------------------------------------------

function wire() {
  if (!onWindows) {
    $("win-title").textContent = "System";
    $("autostart-text").textContent = "Start at login";
    $("open-cfg").title = "Show config.json in the file manager";
    $("open-cfg").setAttribute("aria-label", "Show config.json in the file manager");
  }

  $("st-btn").addEventListener("click", startStop);
  $("add-up").addEventListener("click", () => {
    const row = upRow("", "http://127.0.0.1:");
    $("ups").append(row);
    row.querySelector(".up-name").focus();
  });
  $("via-direct").addEventListener("click", () => setVia(false));
  $("via-proxy").addEventListener("click", () => setVia(true));
  $("t-send").addEventListener("click", send);
  $("k-fid").addEventListener("change", showDefaults);
  $("save").addEventListener("click", () => save(false));
  $("open-cfg").addEventListener("click", () => {
    svc("OpenConfigFolder").catch(() => {});
  });
  $("autostart").addEventListener("change", async (e) => {
    const box = e.currentTarget;
    const want = box.checked;
    try {
      await svc("SetAutostart", want);
      toast(want ? startedText : "Autostart disabled");
    } catch (err) {
      toast(String(err), true);
      box.checked = !want;
    }
  });

  on("stats", (ev) => {
    const s = asStats(ev);
    zemtraproxyRunning = isRunning(s);
    renderStats(s);
  });
}

wire();
load();
