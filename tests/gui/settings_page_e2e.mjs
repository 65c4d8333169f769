// The settings page in the real desktop program, driven over the web engine's remote debugging
// port: what it shows of config.json, what Save writes, Start and Stop against /health, the
// probes against a mock upstream, and the error strip. Run by settings_page_e2e_test.sh, which
// provides the display and the program's folder. Screenshots go to ZEMTRA_E2E_SHOTS.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import { openSync } from "node:fs";
import { readFile, writeFile, mkdir } from "node:fs/promises";
import path from "node:path";

const program = process.env.ZEMTRA_E2E_PROGRAM;
const shotDir = process.env.ZEMTRA_E2E_SHOTS;
const appDir = path.dirname(program);
const configPath = path.join(appDir, "config.json");
// playwright-core 1.63.0, the release whose CDP client still speaks to Qt 6.4's engine.
const { chromium } = createRequire(path.join(process.env.ZEMTRA_E2E_MODULES, "x.js"))("playwright-core");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Status of GET /health on the proxy's port, or 0 when nothing answers. A fresh connection each
// time, so a stopped listener cannot hide behind a kept-alive one.
function health(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/health", agent: false, timeout: 2000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(0));
  });
}

// what: a text, or a function giving one at the failure.
async function until(what, check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail(`not within ${ms} ms: ${typeof what === "function" ? what() : what}`);
    await sleep(50);
  }
}

// An OpenAI-compatible server that lists two models and answers every chat with one text.
async function startMockUpstream() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.setHeader("Content-Type", "application/json");
      if (req.url.endsWith("/models")) {
        res.end(JSON.stringify({ object: "list", data: [{ id: "mock-small" }, { id: "mock-large" }] }));
      } else if (req.url.endsWith("/chat/completions")) {
        res.end(JSON.stringify({
          id: "c1", object: "chat.completion", model: "mock-small",
          choices: [{ index: 0, message: { role: "assistant", content: "pong from the mock" }, finish_reason: "stop" }],
          usage: { prompt_tokens: 5, completion_tokens: 4, total_tokens: 9 },
        }));
      } else {
        res.statusCode = 404;
        res.end("{}");
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

async function connect(cdpPort) {
  let browser;
  await until("the remote debugging port answers", async () => {
    try {
      browser = await chromium.connectOverCDP(`http://127.0.0.1:${cdpPort}`, { noDefaults: true });
      return true;
    } catch {
      return false;
    }
  }, 30000);
  let page;
  await until("the settings page is open", () => {
    page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("zemtra:"));
    return !!page;
  }, 30000);
  return { browser, page };
}

let mock, app, browser, page, proxyPort;
const problems = [];

before(async () => {
  mock = await startMockUpstream();
  proxyPort = await freePort();
  await writeFile(configPath, JSON.stringify({
    host: "127.0.0.1",
    port: proxyPort,
    upstreams: { default: mock.url, backup: "http://127.0.0.1:9/v1" },
    notify: false,
    compressThreshold: 64000,
    fidelity: "compact",
  }));
  const cdpPort = await freePort();
  const out = openSync(path.join(appDir, "program.out"), "a");
  app = spawn(program, [], {
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${cdpPort}` },
    stdio: ["ignore", out, out],
  });
  ({ browser, page } = await connect(cdpPort));
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  await page.waitForFunction(() => document.getElementById("host").value !== "", null, { timeout: 15000 });
  await mkdir(shotDir, { recursive: true });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (app && app.exitCode === null) {
    const exited = new Promise((r) => app.once("exit", r));
    app.kill("SIGTERM");
    const killer = setTimeout(() => app.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(killer);
  }
  mock?.close();
});

const text = (selector) => page.locator(selector).evaluate((e) => e.textContent);
const value = (selector) => page.locator(selector).inputValue();
const checked = (selector) => page.locator(selector).isChecked();
const rows = () => page.locator("#ups .up-row").evaluateAll((list) => list.map((r) => [
  r.querySelector(".up-name").value, r.querySelector(".up-url").value,
]));

async function expectText(selector, want, ms = 2000) {
  const test = typeof want === "string" ? (t) => t === want
    : typeof want === "function" ? want : (t) => want.test(t);
  let last;
  await until(() => `${selector} reads ${want} (last: ${JSON.stringify(last)})`,
    async () => test(last = await text(selector)), ms);
}

async function toast() {
  return page.locator("#toast").evaluate((e) => ({
    text: e.textContent, shown: e.classList.contains("show"), bad: e.classList.contains("bad"),
  }));
}

async function shot(name) {
  await page.screenshot({ path: path.join(shotDir, name + ".png") });
}

describe("the settings page in the desktop program", () => {
  it("shows the settings of config.json and the running proxy", async () => {
    assert.equal(await value("#host"), "127.0.0.1");
    assert.equal(await value("#port"), String(proxyPort));
    // The settings keep upstreams by name, so the rows come in name order.
    assert.deepEqual(await rows(), [["backup", "http://127.0.0.1:9/v1"], ["default", mock.url]]);
    assert.equal(await checked("#notify"), false);
    assert.equal(await value("#k-thr"), "64000");
    assert.equal(await value("#k-every"), "");
    assert.equal(await value("#k-fid"), "compact");
    assert.equal(await checked("#k-strip"), true, "stripReasoning absent reads as on");
    assert.equal(await text("#listen-hint"), `http://127.0.0.1:${proxyPort}/v1`);
    assert.equal(await text("#autostart-text"), "Start at login");
    await expectText("#st-label", `Running on 127.0.0.1:${proxyPort}`);
    assert.equal(await text("#st-btn"), "Stop");
    await shot("load");
  });

  it("counts a request through the proxy at the next stats event", async () => {
    const before = Number(await text("#s-req"));
    assert.equal(await health(proxyPort), 200);
    const res = await fetch(`http://127.0.0.1:${proxyPort}/v1/models`);
    assert.equal(res.status, 200);
    await res.text();
    await expectText("#s-req", (t) => Number(t) > before, 3000);
  });

  it("stops and starts the proxy: /health and the status card follow within a tick", async () => {
    await page.click("#st-btn");
    await expectText("#st-label", "Stopped", 1000);
    assert.equal(await text("#st-btn"), "Start");
    await until("/health stops answering", async () => (await health(proxyPort)) === 0, 1000);

    await page.click("#st-btn");
    await expectText("#st-label", `Running on 127.0.0.1:${proxyPort}`, 1000);
    assert.equal(await text("#st-btn"), "Stop");
    await until("/health answers", async () => (await health(proxyPort)) === 200, 1000);
    // And the next stats event agrees.
    await sleep(1200);
    assert.equal(await text("#st-label"), `Running on 127.0.0.1:${proxyPort}`);
  });

  it("tests each upstream row: the mock's models, a refused port", async () => {
    await page.click("#ups .up-row:nth-child(2) .up-test");
    await expectText("#ups .up-row:nth-child(2) .inline-res", /^✓ 2 models · \d+ ms$/, 10000);
    await page.click("#ups .up-row:nth-child(1) .up-test");
    await expectText("#ups .up-row:nth-child(1) .inline-res", /^✗ ./, 10000);
    assert.ok(mock.requests.some((r) => r.method === "GET" && r.url === "/v1/models"));
  });

  it("sends the test message direct and through the proxy", async () => {
    await page.selectOption("#t-up", "default");
    await page.click("#via-direct");
    const direct = mock.requests.length;
    await page.click("#t-send");
    await expectText("#msg-out", /^✓ pong from the mock\n— model mock-small, direct, \d+ ms$/, 10000);
    assert.ok(mock.requests.slice(direct).every((r) => !r.headers["x-forwarded-for"]), "direct skips the proxy");

    await page.click("#via-proxy");
    const viaProxy = mock.requests.length;
    await page.click("#t-send");
    await expectText("#msg-out", /^✓ pong from the mock\n— model mock-small, via proxy, \d+ ms$/, 10000);
    const chats = mock.requests.slice(viaProxy).filter((r) => r.url.endsWith("/chat/completions"));
    assert.ok(chats.length > 0 && chats.every((r) => r.headers["x-forwarded-for"] === "127.0.0.1"),
      "the chat went through the proxy");
    await page.locator("#msg-out").scrollIntoViewIfNeeded();
    await shot("probes");  // the check marks, crosses and dashes of the results
  });

  it("writes an edit to config.json on Save, and shows it after a reload", async () => {
    await page.click("#adv summary");
    await page.fill("#k-thr", "70000");
    await page.fill("#k-every", "3");
    await page.click("#add-up");
    await page.fill("#ups .up-row:nth-child(3) .up-name", "third");
    await page.fill("#ups .up-row:nth-child(3) .up-url", `${mock.url}/v1`);
    await page.click("#save");
    await until("the toast says saved", async () => {
      const t = await toast();
      return t.shown && !t.bad && t.text === "Settings saved";
    }, 5000);

    const saved = JSON.parse(await readFile(configPath, "utf8"));
    assert.equal(saved.host, "127.0.0.1");
    assert.equal(saved.port, proxyPort);
    assert.deepEqual(saved.upstreams, {
      default: mock.url, backup: "http://127.0.0.1:9/v1", third: `${mock.url}/v1`,
    });
    assert.equal(saved.compressThreshold, 70000);
    assert.equal(saved.compressEvery, 3);
    assert.equal(saved.fidelity, "compact");
    assert.equal(saved.notify, false);
    assert.equal(await health(proxyPort), 200, "the running proxy was restarted on the same port");

    await page.reload();
    await expectText("#st-label", `Running on 127.0.0.1:${proxyPort}`, 10000);
    assert.equal(await value("#k-thr"), "70000");
    assert.deepEqual((await rows()).map((r) => r[0]), ["backup", "default", "third"]);
    await page.click("#adv summary");
    await page.locator("#adv").scrollIntoViewIfNeeded();
    await shot("advanced");
  });

  it("shows the listen error in the strip when Save moves to a busy port", async () => {
    const busy = net.createServer();
    await new Promise((r) => busy.listen(0, "127.0.0.1", r));
    const busyPort = busy.address().port;
    try {
      await page.fill("#port", String(busyPort));
      await page.click("#save");
      let last;
      await until("the error strip shows", async () => {
        last = await toast();
        return last.shown && last.bad;
      }, 5000);
      assert.match(last.text, new RegExp(`127\\.0\\.0\\.1:${busyPort}\\b.*in use`, "i"));
      await page.locator("#save").scrollIntoViewIfNeeded();
      await shot("failed-save");
      // The restart stopped the proxy before it failed; the next stats event says so.
      await expectText("#st-label", "Stopped", 2000);
      assert.equal(await health(proxyPort), 0);
      assert.equal(JSON.parse(await readFile(configPath, "utf8")).port, busyPort, "the file was written first");
    } finally {
      busy.close();
    }
  });

  // New windows are tried in desktop_program_test.sh: over this connection the engine would hold
  // a refused window for the debugger, and window.open() with it.
  it("stays on its own page: scripts do not navigate away", async () => {
    const noted = problems.length;
    const requests = mock.requests.length;
    await page.fill("#host", "typed, not saved");
    for (const target of ["file:///etc/hostname", `${mock.url}/v1/models`, "zemtra://other/", "data:text/html,away"]) {
      await page.evaluate((t) => { location.href = t; }, target);
      await sleep(1000);
      assert.equal(page.url(), "zemtra://app/", target);
      assert.equal(await value("#host"), "typed, not saved", target);
    }
    assert.equal(mock.requests.length, requests, "nothing reached the web");
    problems.splice(noted);  // the engine's own notes of what it refused
    // The channel to the program, given only to our origin, is still there after all that.
    const stats = await page.evaluate(async () => (await import("./runtime.js")).call("main.ProxyApp.GetStats"));
    assert.equal(typeof stats.running, "boolean");
    // Not fill(): the driver waits for the refused navigations to finish, which they never do.
    await page.evaluate(() => { document.getElementById("host").value = "127.0.0.1"; });
  });

  it("ran without page errors", () => {
    assert.deepEqual(problems, []);
  });
});
