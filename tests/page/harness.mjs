// Serves the page folder on loopback with the scripted runtime in place of the shell's, starts
// Debian's Chromium through playwright-core, and offers the few helpers the tests share.
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
export const pageDir = path.join(repo, "gui/frontend/dist");
export const shotDir = process.env.PAGE_SHOT_DIR || path.join(repo, "build/page");

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export const PREFIX = "main.ProxyApp.";

export const defaultConfig = () => ({
  host: "0.0.0.0",
  port: 5100,
  upstreams: { default: "http://127.0.0.1:8888" },
  notify: null,
});

export const stoppedStats = (extra = {}) => ({
  running: false, addr: "0.0.0.0:5100", upstreams: { default: "http://127.0.0.1:8888" },
  requests: 0, saved_est_tokens: 0, compressions: 0, total_tokens: 0, tokens_per_sec: 0,
  ...extra,
});
export const runningStats = (extra = {}) => stoppedStats({ running: true, ...extra });

// What the program answers for the defaults of empty counts.
export const programDefaults = () => ({
  high: { compressThreshold: 50000, compressEvery: 5, summaryMaxTokens: 2000, keepLast: 6, pruneAbove: 6000, pruneKeep: 1500 },
  compact: { compressThreshold: 50000, compressEvery: 5, summaryMaxTokens: 1200, keepLast: 4, pruneAbove: 2500, pruneKeep: 400 },
});

function defaultScript() {
  return {
    GetConfig: [{ result: defaultConfig() }],
    GetDefaults: [{ result: programDefaults() }],
    GetStats: [{ result: stoppedStats() }],
    AutostartEnabled: [{ result: false }],
    TestUpstream: [{ result: { ok: true, status: 200, latencyMs: 5, models: ["m"], error: "" } }],
    SendTestMessage: [{
      result: { ok: true, reply: "pong", model: "m", latencyMs: 7, error: "", viaProxy: false },
    }],
  };
}

// Serves the page folder, the scripted runtime as /runtime.js, and each test's script at
// /__script/<id>, which the runtime reads before the page's code runs.
export async function startServer() {
  const scripts = new Map();
  let lastId = 0;
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname.startsWith("/__script/")) {
      const body = scripts.get(url.pathname.slice("/__script/".length));
      res.writeHead(body ? 200 : 404, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      res.end(body);
      return;
    }
    let file;
    if (url.pathname === "/runtime.js") file = path.join(here, "fake_runtime.js");
    else {
      const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
      file = path.resolve(pageDir, rel);
      if (!file.startsWith(pageDir + path.sep)) file = null;
    }
    try {
      if (!file) throw new Error("outside");
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": types[path.extname(file)] || "application/octet-stream",
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    addScript(script) {
      const id = String(++lastId);
      scripts.set(id, JSON.stringify(script));
      return id;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// playwright-core gives every launch a fresh, empty --user-data-dir of its own and removes it
// afterwards (it refuses one passed in the arguments).
export async function launch(server) {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  return { browser, server, tabs: new Map() };
}

export async function closeAll(env) {
  await env.browser.close();
  await env.server.close();
}

// A tab per kind of window, reused by the tests: a new page process for each test costs more
// than the test. Each test loads the page afresh, so nothing carries over but the tab.
async function tab(env, opts) {
  const key = JSON.stringify([opts.viewport, opts.scale, opts.platform]);
  let t = opts.fresh ? null : env.tabs.get(key);
  if (t) return t;
  const context = await env.browser.newContext({
    viewport: opts.viewport || { width: 500, height: 780 },
    deviceScaleFactor: opts.scale || 1,
  });
  const page = await context.newPage();
  t = { context, page, problems: [], fresh: !!opts.fresh };
  page.on("pageerror", (e) => t.problems.push("page error: " + e.message));
  page.on("console", (m) => { if (m.type() === "error") t.problems.push("console: " + m.text()); });
  page.on("dialog", (d) => { t.problems.push("dialog: " + d.message()); d.dismiss().catch(() => {}); });
  page.on("request", (r) => {
    if (!r.url().startsWith(env.server.origin + "/")) t.problems.push("request off the page's origin: " + r.url());
  });
  if (opts.platform === "windows") {
    await page.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, "platform", { get: () => "Win32" });
      Object.defineProperty(Navigator.prototype, "userAgentData", {
        get: () => ({ platform: "Windows", mobile: false, brands: [] }),
      });
    });
  }
  if (!opts.fresh) env.tabs.set(key, t);
  return t;
}

// Loads the page with the runtime answering from `script` (merged over the defaults).
// Options: viewport and scale (a zoomed 500 x 780 window), platform ("windows" fakes Windows),
// fresh (a tab of its own, for tests that change its clock), waitLoad (false: do not wait for
// the load's last call).
export async function openPage(env, script = {}, opts = {}) {
  const t = await tab(env, opts);
  t.problems.length = 0;
  // A page's own clock, moved on by the test (a fresh tab only: the clock stays with the tab).
  if (opts.clock !== undefined) await t.page.clock.install({ time: opts.clock });
  const id = env.server.addScript({ ...defaultScript(), ...script });
  await t.page.goto(`${env.server.origin}/index.html?rt=${id}`);
  const p = new PageDriver(t);
  if (opts.waitLoad !== false) await p.waitCall("GetStats");
  await p.settle();
  return p;
}

export class PageDriver {
  constructor(tab) {
    this.tab = tab;
    this.page = tab.page;
    this.problems = tab.problems;
  }

  // Lets every continuation of calls already answered run.
  settle() {
    return this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  // As JSON text both ways, like the shell's calls: member names such as __proto__ stay members.
  async calls(op) {
    const json = await this.page.evaluate((name) => JSON.stringify(window.__rt.calls
      .filter((c) => name === null || c.name === name)), op === undefined ? null : PREFIX + op);
    return JSON.parse(json);
  }

  // Operation names in call order, without the service prefix.
  async callOrder() {
    return (await this.calls()).map((c) => c.name.slice(PREFIX.length));
  }

  async waitCall(op, n = 1) {
    try {
      await this.page.waitForFunction(([name, k]) => window.__rt &&
        window.__rt.calls.filter((c) => c.name === name).length >= k, [PREFIX + op, n], { timeout: 3000 });
    } catch {
      assert.fail(`expected ${n} call(s) of ${op}; calls were: ${(await this.callOrder()).join(", ")}`);
    }
  }

  release(op, step) {
    return this.page.evaluate(([o, s]) => window.__rt.release(o, JSON.parse(s)), [op, JSON.stringify(step)])
      .then(() => this.settle());
  }

  emitStats(data) {
    return this.page.evaluate((d) => window.__rt.emit("stats", JSON.parse(d)), JSON.stringify(data))
      .then(() => this.settle());
  }

  text(selector) {
    return this.page.locator(selector).evaluate((e) => e.textContent);
  }

  value(selector) {
    return this.page.locator(selector).inputValue();
  }

  // The text once it matches, else a failure naming what the element held.
  async expectText(selector, expected) {
    const ok = await this.page.waitForFunction(([sel, want]) => {
      const e = document.querySelector(sel);
      return e && e.textContent === want;
    }, [selector, expected], { timeout: 2000 }).then(() => true, () => false);
    if (!ok) assert.equal(await this.text(selector), expected, `text of ${selector}`);
  }

  color(selector) {
    return this.page.locator(selector).evaluate((e) => getComputedStyle(e).color);
  }

  async toast() {
    return this.page.locator("#toast").evaluate((e) => ({
      text: e.textContent,
      shown: e.classList.contains("show"),
      border: getComputedStyle(e).borderTopColor,
    }));
  }

  async upRows() {
    return this.page.locator("#ups .up-row").evaluateAll((rows) => rows.map((r) => ({
      name: r.querySelector(".up-name").value,
      url: r.querySelector(".up-url").value,
      result: r.querySelector(".inline-res").textContent,
    })));
  }

  async options(selector) {
    return this.page.locator(selector).evaluate((s) => ({
      values: [...s.options].map((o) => o.value),
      texts: [...s.options].map((o) => o.textContent),
      selected: s.value,
    }));
  }

  // Fails on script errors, dialogs, loads off the page's origin and calls outside the contract.
  async close() {
    const stray = await this.page.evaluate(() => (window.__rt ? window.__rt.stray : ["no runtime"]));
    const problems = [...this.problems, ...stray];
    if (this.tab.fresh) await this.tab.context.close();
    else await this.page.goto("about:blank");
    assert.deepEqual(problems, [], "page problems");
  }
}

export const colors = {
  text: "rgb(243, 243, 243)",
  good: "rgb(108, 203, 95)",
  bad: "rgb(255, 107, 107)",
  border: "rgb(61, 61, 61)",
  accent: "rgb(96, 205, 255)",
};

export async function shot(p, name, { fullPage = true } = {}) {
  await mkdir(shotDir, { recursive: true });
  const file = path.join(shotDir, name + ".png");
  await p.page.screenshot({ path: file, fullPage });
  return file;
}
