// Evaluates a script in the settings page of a running desktop program, over the web engine's
// remote debugging port, and prints its result as JSON (a thrown error as {"error": text}).
// Usage: node page_eval.mjs CDP_PORT 'async script body, e.g. return location.href'
// ZEMTRA_E2E_MODULES names the folder holding playwright-core.
import { createRequire } from "node:module";
import path from "node:path";

const [cdpPort, body] = process.argv.slice(2);
const { chromium } = createRequire(path.join(process.env.ZEMTRA_E2E_MODULES, "x.js"))("playwright-core");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function settingsPage() {
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    try {
      const browser = await chromium.connectOverCDP(`http://127.0.0.1:${cdpPort}`, { noDefaults: true });
      const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith("zemtra:"));
      if (page) return { browser, page };
      await browser.close();
    } catch {
      // not up yet
    }
    await sleep(200);
  }
  throw new Error("no settings page on port " + cdpPort);
}

const { browser, page } = await settingsPage();
let out;
try {
  out = { value: await page.evaluate(`(async () => { ${body} })()`) };
} catch (e) {
  out = { error: String(e.message || e) };
}
process.stdout.write(JSON.stringify(out) + "\n");
await browser.close();  // over CDP this only disconnects
