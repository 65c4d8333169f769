// Stands in for the desktop shell's runtime.js: same two exports, with every call recorded and
// answered from the script the test server holds for this load (?rt=<id>).
//
// Script: operation name (without "main.ProxyApp.") → list of steps, taken in turn; the last one
// repeats. A step is {result: value}, {error: "service text"} or {hold: true}, which leaves the
// call pending until the test calls window.__rt.release(op, step).

const PREFIX = "main.ProxyApp.";
const KNOWN = new Set([
  "GetConfig", "GetDefaults", "SaveConfig", "StartServer", "StopServer", "GetStats", "AutostartEnabled",
  "SetAutostart", "OpenConfigFolder", "TestUpstream", "SendTestMessage",
]);

// Values cross the real shell as JSON, so they do here too.
const viaJson = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

function runtimeError(text) {
  const e = new Error(text);
  e.name = "RuntimeError";
  return e;
}

const script = await fetch("/__script/" + new URLSearchParams(location.search).get("rt"))
  .then((r) => (r.ok ? r.json() : {}));
const taken = {};
const subscribers = [];

const rt = {
  calls: [],       // {name, args}, in call order
  held: [],        // {op, resolve, reject}
  subscriptions: [],
  stray: [],       // calls or subscriptions outside the contract

  nextStep(op) {
    const steps = script[op] || [];
    const i = taken[op] || 0;
    taken[op] = i + 1;
    return steps.length ? steps[Math.min(i, steps.length - 1)] : { result: null };
  },

  answer(step, resolve, reject) {
    if ("error" in step) reject(runtimeError(step.error));
    else resolve(viaJson(step.result));
  },

  release(op, step) {
    const i = this.held.findIndex((h) => h.op === op);
    if (i < 0) throw new Error("no held call of " + op);
    const [h] = this.held.splice(i, 1);
    this.answer(step, h.resolve, h.reject);
  },

  emit(eventName, data) {
    for (const s of subscribers) {
      if (s.eventName === eventName) s.callback({ name: eventName, data: viaJson(data) });
    }
  },

  count(op) {
    return this.calls.filter((c) => c.name === PREFIX + op).length;
  },
};
window.__rt = rt;

export function call(name, ...args) {
  rt.calls.push({ name, args: viaJson(args) });
  const op = name.startsWith(PREFIX) ? name.slice(PREFIX.length) : "";
  if (!KNOWN.has(op)) {
    rt.stray.push(name);
    return Promise.reject(runtimeError("unknown operation " + name));
  }
  const step = rt.nextStep(op);
  return new Promise((resolve, reject) => {
    if (step.hold) rt.held.push({ op, resolve, reject });
    else rt.answer(step, resolve, reject);
  });
}

export function on(eventName, callback) {
  if (eventName !== "stats") rt.stray.push("on " + eventName);
  const s = { eventName, callback };
  subscribers.push(s);
  rt.subscriptions.push(eventName);
  return () => {
    const i = subscribers.indexOf(s);
    if (i >= 0) subscribers.splice(i, 1);
  };
}
