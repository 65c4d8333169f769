// The settings page in headless Chromium, against a runtime that records every call and answers
// from a script: what it shows, what it sends, and in which order.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startServer, launch, closeAll, openPage, shot, colors, defaultConfig, stoppedStats, runningStats,
} from "./harness.mjs";

let env;
before(async () => {
  env = await launch(await startServer());
});
after(() => env && closeAll(env));

// Opens the page, runs body, and fails on page errors or calls outside the contract.
async function withPage(script, body, opts) {
  const p = await openPage(env, script, opts);
  try {
    await body(p);
  } finally {
    await p.close();
  }
}

const cfgWith = (extra) => ({ GetConfig: [{ result: { ...defaultConfig(), ...extra } }] });
const twoUpstreams = {
  default: "http://127.0.0.1:8888",
  local: "http://127.0.0.1:11434/v1",
};

describe("status card", () => {
  const cases = [
    {
      what: "counters below and at the k threshold",
      stats: { requests: 9999, saved_est_tokens: 10000, compressions: 12345, total_tokens: 0, tokens_per_sec: 0 },
      want: { "s-req": "9999", "s-tok": "10k", "s-comp": "12.3k", "s-tot": "0", "s-rate": "–", "s-tr": "–" },
    },
    {
      what: "rates below and above 100, a share of the tokens seen",
      stats: { requests: 3, saved_est_tokens: 500, compressions: 1, total_tokens: 2000, tokens_per_sec: 42.25 },
      want: { "s-req": "3", "s-tok": "500", "s-comp": "1", "s-tot": "2000", "s-rate": "42.3", "s-tr": "25%" },
    },
    {
      what: "no larger unit than k; a rate of 150.4; more saved than seen",
      stats: { requests: 1234567, saved_est_tokens: 3000, compressions: 0, total_tokens: 2000, tokens_per_sec: 150.4 },
      want: { "s-req": "1234.6k", "s-tok": "3000", "s-comp": "0", "s-tot": "2000", "s-rate": "150", "s-tr": "150%" },
    },
    {
      what: "a rate of exactly 100 and a share that rounds half up",
      stats: { requests: 0, saved_est_tokens: 1, compressions: 0, total_tokens: 200, tokens_per_sec: 100 },
      want: { "s-rate": "100", "s-tr": "1%", "s-tot": "200" },
    },
    {
      what: "missing rate and total",
      stats: { requests: 1, saved_est_tokens: 5, compressions: 0, tokens_per_sec: undefined, total_tokens: undefined },
      want: { "s-rate": "–", "s-tot": "0", "s-tr": "–" },
    },
  ];

  it("writes counters, rate and saved / seen from each stats event", async () => {
    await withPage({}, async (p) => {
      for (const c of cases) {
        await p.emitStats(runningStats(c.stats));
        for (const [id, text] of Object.entries(c.want)) {
          assert.equal(await p.text("#" + id), text, `${c.what}: #${id}`);
        }
      }
    });
  });

  it("shows why the session store does not serve, and nothing once it does", async () => {
    await withPage({}, async (p) => {
      const state = () => p.page.locator("#store-state").evaluate((e) => [e.hidden, e.textContent]);
      assert.deepEqual(await state(), [true, ""]);
      const problem = "session store redis://:***@10.0.0.5:6379: WRONGPASS invalid username-password pair";
      await p.emitStats(runningStats({ session_store_problem: problem }));
      assert.deepEqual(await state(), [false, problem]);
      assert.equal(await p.color("#store-state"), colors.bad);
      await p.emitStats(runningStats({}));
      assert.deepEqual(await state(), [true, ""]);
      await p.emitStats(runningStats({ session_store_problem: 42 }));
      assert.deepEqual(await state(), [true, ""], "only a text is shown");
    });
  });

  it("shows running and stopped: dot, label and button", async () => {
    await withPage({}, async (p) => {
      await p.emitStats(runningStats({ addr: "127.0.0.1:6000" }));
      assert.equal(await p.text("#st-label"), "Running on 127.0.0.1:6000");
      assert.equal(await p.text("#st-btn"), "Stop");
      const on = await p.page.locator("#st-dot").evaluate((e) => {
        const s = getComputedStyle(e);
        return { bg: s.backgroundColor, glow: s.boxShadow };
      });
      assert.equal(on.bg, colors.good);
      assert.match(on.glow, /rgb\(108, 203, 95\)/);

      await p.emitStats(stoppedStats());
      assert.equal(await p.text("#st-label"), "Stopped");
      assert.equal(await p.text("#st-btn"), "Start");
      const off = await p.page.locator("#st-dot").evaluate((e) => {
        const s = getComputedStyle(e);
        return { bg: s.backgroundColor, glow: s.boxShadow };
      });
      assert.deepEqual(off, { bg: colors.bad, glow: "none" });
    });
  });

  const wrapped = [
    ["a plain record", runningStats({ requests: 11 })],
    ["a list holding the record", [runningStats({ requests: 11 })]],
    ["an object whose data is the record", { data: runningStats({ requests: 11 }) }],
    ["a list holding an object whose data is the record", [{ data: runningStats({ requests: 11 }) }]],
  ];
  for (const [what, payload] of wrapped) {
    it(`takes the statistics from ${what}`, async () => {
      await withPage({ GetStats: [{ result: payload }] }, async (p) => {
        assert.equal(await p.text("#st-btn"), "Stop");
        assert.equal(await p.text("#s-req"), "11");
      });
    });
  }

  it("starts with zeros, a dash for the rate and the stopped look until the first answer", async () => {
    await withPage({ GetConfig: [{ hold: true }] }, async (p) => {
      for (const id of ["s-req", "s-tok", "s-comp", "s-tot", "s-tr"]) assert.equal(await p.text("#" + id), "0", id);
      assert.equal(await p.text("#s-rate"), "–");
      assert.equal(await p.text("#st-label"), "Stopped");
      assert.equal(await p.text("#st-btn"), "Start");
      assert.equal(await p.page.locator("#st-dot").evaluate((e) => getComputedStyle(e).backgroundColor), colors.bad);
    }, { waitLoad: false });
  });
});

describe("loading", () => {
  it("reads settings, then autostart, then statistics, one after the other, and listens to stats", async () => {
    await withPage({ GetConfig: [{ hold: true }] }, async (p) => {
      await p.waitCall("GetConfig");
      await p.settle();
      assert.deepEqual(await p.callOrder(), ["GetConfig"], "nothing else before the settings arrive");
      assert.deepEqual(await p.page.evaluate(() => window.__rt.subscriptions), ["stats"]);
      await p.release("GetConfig", { result: defaultConfig() });
      await p.waitCall("GetStats");
      await p.settle();
      assert.deepEqual(await p.callOrder(), ["GetConfig", "GetDefaults", "AutostartEnabled", "GetStats"]);
      for (const c of await p.calls()) assert.deepEqual(c.args, [], c.name);
    }, { waitLoad: false });
  });

  const field = (p, id) => p.page.locator("#" + id).evaluate((e) => (e.type === "checkbox" ? e.checked : e.value));
  const cases = [
    {
      what: "notify null, stripReasoning and the numbers missing",
      cfg: { notify: null },
      want: { notify: true, "k-strip": true, "k-thr": "", "k-every": "", "k-sum": "", "k-ctx": "", "k-fid": "high" },
    },
    {
      what: "notify missing, stripReasoning null, numbers null",
      cfg: { notify: undefined, stripReasoning: null, compressThreshold: null, contextWindow: null },
      want: { notify: true, "k-strip": true, "k-thr": "", "k-ctx": "" },
    },
    {
      what: "both switches false, every number set, compact",
      cfg: {
        notify: false, stripReasoning: false, compressThreshold: 40000, compressEvery: 3,
        summaryMaxTokens: 1500, contextWindow: 32768, fidelity: "compact",
      },
      want: {
        notify: false, "k-strip": false, "k-thr": "40000", "k-every": "3", "k-sum": "1500",
        "k-ctx": "32768", "k-fid": "compact",
      },
    },
    {
      what: "zeros kept, fidelity that is not exactly compact",
      cfg: { notify: true, stripReasoning: true, compressThreshold: 0, contextWindow: 0, fidelity: "Compact" },
      want: { notify: true, "k-strip": true, "k-thr": "0", "k-ctx": "0", "k-fid": "high" },
    },
    {
      what: "fidelity high",
      cfg: { fidelity: "high" },
      want: { "k-fid": "high" },
    },
    { what: "stablePrefix missing", cfg: {}, want: { "k-stable": false } },
    { what: "stablePrefix true", cfg: { stablePrefix: true }, want: { "k-stable": true } },
    { what: "stablePrefix not a boolean true", cfg: { stablePrefix: "true" }, want: { "k-stable": false } },
    { what: "sessionStore missing", cfg: {}, want: { "k-store": "" } },
    { what: "sessionStore set", cfg: { sessionStore: "redis://:pw@cache:6379/2" }, want: { "k-store": "redis://:pw@cache:6379/2" } },
  ];
  for (const c of cases) {
    it(`fills the fields: ${c.what}`, async () => {
      await withPage(cfgWith(c.cfg), async (p) => {
        for (const [id, want] of Object.entries(c.want)) assert.equal(await field(p, id), want, id);
      });
    });
  }

  it("shows the placeholders of empty number fields", async () => {
    await withPage({}, async (p) => {
      const ph = await p.page.evaluate(() =>
        ["k-thr", "k-every", "k-sum", "k-ctx"].map((id) => document.getElementById(id).placeholder));
      assert.deepEqual(ph, ["50000", "5", "2000", "auto (off)"]);
    });
  });

  // The numbers are the program's, for the fidelity chosen; none of the page's own.
  const placeholders = (p) => p.page.evaluate(() => ({
    fields: ["k-thr", "k-every", "k-sum", "k-ctx"].map((id) => document.getElementById(id).placeholder),
    hint: document.getElementById("k-defaults").hidden ? null : document.getElementById("k-defaults").textContent,
  }));
  const odd = {
    high: { compressThreshold: 48000, compressEvery: 4, summaryMaxTokens: 1900, keepLast: 7, pruneAbove: 5000, pruneKeep: 1000 },
    compact: { compressThreshold: 47000, compressEvery: 3, summaryMaxTokens: 1100, keepLast: 3, pruneAbove: 2400, pruneKeep: 300 },
  };
  const defaultCases = [
    {
      what: "high, then compact chosen",
      script: { GetDefaults: [{ result: odd }] },
      before: ["48000", "4", "1900", "auto (off)"],
      after: ["47000", "3", "1100", "auto (off)"],
      hint: "Leave empty to use the built-in defaults (48000 / 4 / 1900), matching upstream Zemtra's compression " +
        "thresholds. Compact fidelity squeezes harder (prune window 2400/300, keep-last 3, summary default 1100) " +
        "at some fidelity cost.",
    },
    {
      what: "compact loaded, then high chosen",
      script: { ...cfgWith({ fidelity: "compact" }), GetDefaults: [{ result: odd }] },
      before: ["47000", "3", "1100", "auto (off)"],
      after: ["48000", "4", "1900", "auto (off)"],
      select: "high",
    },
    {
      what: "no answer: no numbers and no hint",
      script: { GetDefaults: [{ error: "unknown operation" }] },
      before: ["", "", "", "auto (off)"],
      after: ["", "", "", "auto (off)"],
      hint: null,
    },
    {
      what: "an answer without both profiles counts as none",
      script: { GetDefaults: [{ result: { high: odd.high } }] },
      before: ["", "", "", "auto (off)"],
      after: ["", "", "", "auto (off)"],
      hint: null,
    },
  ];
  for (const c of defaultCases) {
    it(`shows the program's defaults: ${c.what}`, async () => {
      await withPage(c.script, async (p) => {
        const first = await placeholders(p);
        assert.deepEqual(first.fields, c.before);
        if (c.hint !== undefined) assert.equal(first.hint, c.hint);
        await p.page.click("#adv summary");
        await p.page.selectOption("#k-fid", c.select || "compact");
        assert.deepEqual((await placeholders(p)).fields, c.after);
      });
    });
  }

  const lists = [
    {
      what: "one row per upstream in the order they arrive, default preferred",
      ups: { alpha: "http://a:1", default: "http://d:2", zeta: "http://z:3" },
      rows: [["alpha", "http://a:1"], ["default", "http://d:2"], ["zeta", "http://z:3"]],
      selected: "default",
    },
    {
      what: "without a default the first entry is selected",
      ups: { lan: "http://l:1", box: "http://b:2" },
      rows: [["lan", "http://l:1"], ["box", "http://b:2"]],
      selected: "lan",
    },
  ];
  for (const c of lists) {
    it(`builds the rows and the test list: ${c.what}`, async () => {
      await withPage(cfgWith({ upstreams: c.ups }), async (p) => {
        assert.deepEqual((await p.upRows()).map((r) => [r.name, r.url]), c.rows);
        const opts = await p.options("#t-up");
        assert.deepEqual(opts.values, c.rows.map((r) => r[0]));
        assert.deepEqual(opts.texts, c.rows.map((r) => r[0]));
        assert.equal(opts.selected, c.selected);
      });
    });
  }

  const hints = [
    [{ host: "0.0.0.0", port: 5100 }, "http://127.0.0.1:5100/v1"],
    [{ host: "192.168.1.20", port: 6000 }, "http://192.168.1.20:6000/v1"],
    [{ host: "localhost", port: 1 }, "http://localhost:1/v1"],
  ];
  for (const [listener, want] of hints) {
    it(`writes the listen hint ${want} and the listener fields`, async () => {
      await withPage(cfgWith(listener), async (p) => {
        assert.equal(await p.text("#listen-hint"), want);
        assert.equal(await p.value("#host"), listener.host);
        assert.equal(await p.value("#port"), String(listener.port));
        assert.equal(await p.color("#listen-hint"), colors.accent);
      });
    });
  }

  const autostart = [
    ["enabled", { result: true }, true],
    ["disabled", { result: false }, false],
    ["a failed query, silently", { error: "registry unreadable" }, false],
  ];
  for (const [what, step, ticked] of autostart) {
    it(`ticks autostart from the shell: ${what}`, async () => {
      await withPage({ AutostartEnabled: [step] }, async (p) => {
        assert.equal(await p.page.isChecked("#autostart"), ticked);
        assert.equal((await p.toast()).shown, false);
        assert.deepEqual(await p.callOrder(), ["GetConfig", "GetDefaults", "AutostartEnabled", "GetStats"]);
      });
    });
  }
});

describe("save", () => {
  const base = {
    host: "0.0.0.0", port: 5100, upstreams: { ...twoUpstreams }, notify: true,
    compressThreshold: null, compressEvery: null, summaryMaxTokens: null, fidelity: "",
    stripReasoning: true, contextWindow: null,
  };

  async function setRows(p, rows) {
    await p.page.evaluate(() => document.querySelectorAll("#ups .up-del").forEach((b) => b.click()));
    for (const [name, url] of rows) {
      await p.page.click("#add-up");
      await p.page.locator("#ups .up-row .up-name").last().fill(name);
      await p.page.locator("#ups .up-row .up-url").last().fill(url);
    }
  }

  const cases = [
    {
      what: "the settings as loaded",
      edit: async () => {},
      want: base,
    },
    {
      what: "host trimmed, numbers cut to their leading integer, empty numbers null",
      edit: async (p) => {
        await p.page.fill("#host", "  127.0.0.1  ");
        await p.page.click("#adv summary");
        await p.page.fill("#k-thr", "");
        await p.page.fill("#k-every", "12.9");
        await p.page.fill("#k-sum", "1e3");
        await p.page.fill("#k-ctx", "-3");
        await p.page.fill("#port", "6000.7");
      },
      want: { ...base, host: "127.0.0.1", port: 6000, compressEvery: 12, summaryMaxTokens: 1, contextWindow: -3 },
    },
    {
      what: "zero kept as a number",
      edit: async (p) => {
        await p.page.click("#adv summary");
        await p.page.fill("#k-thr", "0");
      },
      want: { ...base, compressThreshold: 0 },
    },
    {
      what: "a session store is sent trimmed",
      edit: async (p) => {
        await p.page.click("#adv summary");
        await p.page.fill("#k-store", "  redis://127.0.0.1:6379/1 ");
      },
      want: { ...base, sessionStore: "redis://127.0.0.1:6379/1" },
    },
    {
      what: "a session store emptied is left out",
      cfg: { sessionStore: "redis://127.0.0.1:6379" },
      edit: async (p) => {
        await p.page.click("#adv summary");
        await p.page.fill("#k-store", "   ");
      },
      want: base,
    },
    {
      what: "duplicate names keep the lower row, empty names dropped, names and URLs trimmed",
      edit: (p) => setRows(p, [
        ["default", "http://d:1"],
        [" dup ", " http://first:1 "],
        ["dup", "http://second:2"],
        ["", "http://nameless:3"],
        ["   ", "http://blank:4"],
        ["nourl", "  "],
      ]),
      want: { ...base, upstreams: { default: "http://d:1", dup: "http://second:2", nourl: "" } },
    },
    {
      what: "compact fidelity, both switches off",
      edit: async (p) => {
        await p.page.click("#adv summary");
        await p.page.selectOption("#k-fid", "compact");
        await p.page.uncheck("#notify");
        await p.page.uncheck("#k-strip");
      },
      want: { ...base, fidelity: "compact", notify: false, stripReasoning: false },
    },
    {
      what: "high fidelity loaded from compact is sent as the empty text",
      cfg: { fidelity: "compact" },
      edit: async (p) => {
        await p.page.click("#adv summary");
        await p.page.selectOption("#k-fid", "high");
      },
      want: { ...base, fidelity: "" },
    },
    {
      what: "a removed row is gone",
      edit: (p) => p.page.locator("#ups .up-del").nth(1).click(),
      want: { ...base, upstreams: { default: twoUpstreams.default } },
    },
    {
      what: "the prompt-cache switch on adds stablePrefix",
      edit: async (p) => {
        await p.page.click("#adv summary");
        await p.page.check("#k-stable");
      },
      want: { ...base, stablePrefix: true },
    },
    {
      what: "the prompt-cache switch turned off leaves stablePrefix out",
      cfg: { stablePrefix: true },
      edit: async (p) => {
        await p.page.click("#adv summary");
        await p.page.uncheck("#k-stable");
      },
      want: base,
    },
  ];
  for (const c of cases) {
    it(`sends the record: ${c.what}`, async () => {
      await withPage(cfgWith({ upstreams: twoUpstreams, ...(c.cfg || {}) }), async (p) => {
        await c.edit(p);
        await p.page.click("#save");
        await p.waitCall("SaveConfig");
        const [call] = await p.calls("SaveConfig");
        assert.deepEqual(call.args, [c.want]);
      });
    });
  }

  it("sends null for an empty port and shows the service's refusal as a failure", async () => {
    const refusal = "port must be between 1 and 65535";
    await withPage({ SaveConfig: [{ error: refusal }] }, async (p) => {
      await p.page.fill("#port", "");
      await p.page.click("#save");
      await p.waitCall("SaveConfig");
      await p.settle();
      assert.equal((await p.calls("SaveConfig"))[0].args[0].port, null);
      assert.deepEqual(await p.toast(), { text: "RuntimeError: " + refusal, shown: true, border: colors.bad });
      assert.equal(await p.text("#listen-hint"), "http://127.0.0.1:5100/v1", "hint stays on the last good settings");
    });
  });

  it("after a successful save: the strip, the listen hint and the test list follow the record, nothing is reloaded", async () => {
    await withPage(cfgWith({ upstreams: twoUpstreams }), async (p) => {
      await p.page.selectOption("#t-up", "local");
      await p.page.fill("#host", "10.1.2.3");
      await p.page.fill("#port", "6001");
      await p.page.click("#add-up");
      await p.page.locator("#ups .up-name").last().fill("added");
      assert.deepEqual((await p.options("#t-up")).values, ["default", "local"], "list waits for the save");

      await p.page.click("#save");
      await p.waitCall("SaveConfig");
      await p.settle();
      assert.deepEqual(await p.toast(), { text: "Settings saved", shown: true, border: colors.border });
      assert.equal(await p.text("#listen-hint"), "http://10.1.2.3:6001/v1");
      const opts = await p.options("#t-up");
      assert.deepEqual(opts.values, ["default", "local", "added"]);
      assert.equal(opts.selected, "local");
      assert.equal(await p.value("#host"), "10.1.2.3");
      assert.deepEqual(await p.callOrder(), ["GetConfig", "GetDefaults", "AutostartEnabled", "GetStats", "SaveConfig"]);
    });
  });

  it("after a failed save the test list keeps the names of the last good settings", async () => {
    await withPage({ ...cfgWith({ upstreams: twoUpstreams }), SaveConfig: [{ error: "disk full" }] }, async (p) => {
      await p.page.locator("#ups .up-name").nth(1).fill("renamed");
      await p.page.click("#save");
      await p.waitCall("SaveConfig");
      await p.settle();
      assert.deepEqual((await p.options("#t-up")).values, ["default", "local"]);
      assert.equal((await p.toast()).text, "RuntimeError: disk full");
    });
  });

  it("shows each save's outcome: a later strip replaces the earlier one and keeps it up its full time", async () => {
    await withPage({ SaveConfig: [{ error: "bad" }, { result: null }] }, async (p) => {
      await p.page.clock.install();
      await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1000);
      // Timers are the clock's now: a round trip to the page lets the answered call finish.
      await p.page.click("#save");
      await p.page.evaluate(() => 0);
      assert.deepEqual(await p.toast(), { text: "RuntimeError: bad", shown: true, border: colors.bad });
      await p.page.clock.runFor(2000);
      await p.page.click("#save");
      await p.page.evaluate(() => 0);
      assert.equal(await p.page.evaluate(() => window.__rt.count("SaveConfig")), 2);
      assert.deepEqual(await p.toast(), { text: "Settings saved", shown: true, border: colors.border });
      await p.page.clock.runFor(2000);
      assert.equal((await p.toast()).shown, true, "the first strip's hide was cancelled");
      await p.page.clock.runFor(599);
      assert.equal((await p.toast()).shown, true);
      await p.page.clock.runFor(2);
      assert.equal((await p.toast()).shown, false, "hidden 2600 ms after it was shown");
    }, { fresh: true });
  });
});

describe("start and stop", () => {
  it("saves unsaved edits silently before Start, then starts and redraws", async () => {
    const script = { GetStats: [{ result: stoppedStats() }, { result: runningStats({ addr: "0.0.0.0:5101" }) }] };
    await withPage(script, async (p) => {
      await p.page.fill("#port", "5101");
      await p.page.click("#st-btn");
      await p.waitCall("GetStats", 2);
      await p.settle();
      assert.deepEqual(await p.callOrder(),
        ["GetConfig", "GetDefaults", "AutostartEnabled", "GetStats", "SaveConfig", "StartServer", "GetStats"]);
      assert.equal((await p.calls("SaveConfig"))[0].args[0].port, 5101);
      assert.equal((await p.toast()).shown, false, "no strip for a silent save");
      assert.equal(await p.text("#st-label"), "Running on 0.0.0.0:5101");
      assert.equal(await p.text("#st-btn"), "Stop");
      assert.equal(await p.text("#listen-hint"), "http://127.0.0.1:5101/v1");
    });
  });

  it("shows a failed silent save and still starts the proxy", async () => {
    const script = {
      SaveConfig: [{ error: "port must be between 1 and 65535" }],
      GetStats: [{ result: stoppedStats() }, { result: runningStats() }],
    };
    await withPage(script, async (p) => {
      await p.page.fill("#port", "");
      await p.page.click("#st-btn");
      await p.waitCall("GetStats", 2);
      await p.settle();
      assert.deepEqual((await p.callOrder()).slice(4), ["SaveConfig", "StartServer", "GetStats"]);
      assert.deepEqual(await p.toast(),
        { text: "RuntimeError: port must be between 1 and 65535", shown: true, border: colors.bad });
      assert.equal(await p.text("#st-btn"), "Stop");
    });
  });

  it("stops with the next click right after Start, before any stats event", async () => {
    const script = { GetStats: [{ result: stoppedStats() }, { result: runningStats() }, { result: stoppedStats() }] };
    await withPage(script, async (p) => {
      await p.page.click("#st-btn");
      await p.waitCall("GetStats", 2);
      await p.settle();
      assert.equal(await p.text("#st-btn"), "Stop");
      await p.page.click("#st-btn");
      await p.waitCall("GetStats", 3);
      await p.settle();
      assert.deepEqual((await p.callOrder()).slice(4),
        ["SaveConfig", "StartServer", "GetStats", "StopServer", "GetStats"], "no save before Stop");
      assert.equal(await p.text("#st-btn"), "Start");
      assert.equal(await p.text("#st-label"), "Stopped");
    });
  });

  it("stops without saving when the proxy runs at load, or a stats event says it runs", async () => {
    await withPage({ GetStats: [{ result: runningStats() }] }, async (p) => {
      await p.page.click("#st-btn");
      await p.waitCall("GetStats", 2);
      assert.deepEqual((await p.callOrder()).slice(4), ["StopServer", "GetStats"]);
    });
    await withPage({}, async (p) => {
      await p.emitStats(runningStats());
      await p.page.click("#st-btn");
      await p.waitCall("GetStats", 2);
      assert.deepEqual((await p.callOrder()).slice(4), ["StopServer", "GetStats"]);
    });
  });

  it("starts what the click asked for even when a stats event arrives during the silent save", async () => {
    await withPage({ SaveConfig: [{ hold: true }], GetStats: [{ result: stoppedStats() }, { result: runningStats() }] },
      async (p) => {
        await p.page.click("#st-btn");
        await p.waitCall("SaveConfig");
        await p.emitStats(runningStats());
        await p.release("SaveConfig", { result: null });
        await p.waitCall("GetStats", 2);
        assert.deepEqual((await p.callOrder()).slice(4), ["SaveConfig", "StartServer", "GetStats"]);
      });
  });

  it("starts without a save when the settings were never read", async () => {
    await withPage({ GetConfig: [{ error: "no settings" }], GetStats: [{ result: stoppedStats() }, { result: runningStats() }] },
      async (p) => {
        assert.equal((await p.toast()).text, "RuntimeError: no settings");
        await p.page.click("#st-btn");
        await p.waitCall("GetStats", 2);
        assert.deepEqual((await p.callOrder()).slice(4), ["StartServer", "GetStats"]);
      });
  });

  const failures = [
    {
      what: "a refused start is shown and the card stays stopped",
      script: { StartServer: [{ error: "port 5100 is already in use — another Zemtra Proxy (check the system tray) or another app is listening there. Change the port in Listener settings." }] },
      calls: ["SaveConfig", "StartServer"],
      strip: "RuntimeError: port 5100 is already in use — another Zemtra Proxy (check the system tray) or another app is listening there. Change the port in Listener settings.",
    },
    {
      what: "a failed statistics read after the start is shown",
      script: { GetStats: [{ result: stoppedStats() }, { error: "stats gone" }] },
      calls: ["SaveConfig", "StartServer", "GetStats"],
      strip: "RuntimeError: stats gone",
    },
  ];
  for (const c of failures) {
    it(c.what, async () => {
      await withPage(c.script, async (p) => {
        await p.page.click("#st-btn");
        await p.waitCall(c.calls.at(-1));
        await p.settle();
        assert.deepEqual((await p.callOrder()).slice(4), c.calls);
        assert.deepEqual(await p.toast(), { text: c.strip, shown: true, border: colors.bad });
        assert.equal(await p.text("#st-btn"), "Start");
      });
    });
  }
});

describe("upstream rows", () => {
  it("tests a blank URL as typed, disabled while it runs, and shows the failure", async () => {
    await withPage({ TestUpstream: [{ hold: true }] }, async (p) => {
      const row = p.page.locator("#ups .up-row").first();
      await row.locator(".up-url").fill("   ");
      await row.locator(".up-test").click();
      await p.waitCall("TestUpstream");
      assert.equal(await row.locator(".up-test").isDisabled(), true);
      assert.equal(await row.locator(".inline-res").textContent(), "…");
      assert.equal(await row.locator(".inline-res").evaluate((e) => getComputedStyle(e).color), colors.text);
      assert.deepEqual((await p.calls("TestUpstream"))[0].args, ["   "]);

      await p.release("TestUpstream", { result: { ok: false, status: 0, latencyMs: 0, models: [], error: "empty URL" } });
      assert.equal(await row.locator(".inline-res").textContent(), "✗ empty URL");
      assert.equal(await row.locator(".inline-res").evaluate((e) => getComputedStyle(e).color), colors.bad);
      assert.equal(await row.locator(".up-test").isDisabled(), false);
    });
  });

  const results = [
    [{ ok: true, status: 200, latencyMs: 42, models: ["a", "b", "c"], error: "" }, "✓ 3 models · 42 ms", colors.good],
    [{ ok: true, status: 200, latencyMs: 1, models: [], error: "" }, "✓ 0 models · 1 ms", colors.good],
    [{ ok: false, status: 0, latencyMs: 3, models: [], error: "" }, "✗ unreachable", colors.bad],
    [{ ok: false, status: 0, latencyMs: 9, models: [], error: "HTTP 404: not here" }, "✗ HTTP 404: not here", colors.bad],
  ];
  for (const [result, line, color] of results) {
    it(`shows a Test result as ${line}`, async () => {
      await withPage({ TestUpstream: [{ result }] }, async (p) => {
        const row = p.page.locator("#ups .up-row").first();
        await row.locator(".up-test").click();
        await p.waitCall("TestUpstream");
        await p.settle();
        assert.equal(await row.locator(".inline-res").textContent(), line);
        assert.equal(await row.locator(".inline-res").evaluate((e) => getComputedStyle(e).color), color);
      });
    });
  }

  it("runs a row's Test on Enter in its name or URL field, once while it runs", async () => {
    await withPage({ ...cfgWith({ upstreams: twoUpstreams }), TestUpstream: [{ hold: true }] }, async (p) => {
      const second = p.page.locator("#ups .up-row").nth(1);
      await second.locator(".up-url").press("Enter");
      await p.waitCall("TestUpstream");
      await second.locator(".up-name").press("Enter");
      await p.settle();
      assert.equal((await p.calls("TestUpstream")).length, 1, "no second test while one runs");
      await p.release("TestUpstream", { result: { ok: true, status: 200, latencyMs: 2, models: ["x"], error: "" } });
      await second.locator(".up-name").press("Enter");
      await p.waitCall("TestUpstream", 2);
      const args = (await p.calls("TestUpstream")).map((c) => c.args);
      assert.deepEqual(args, [[twoUpstreams.local], [twoUpstreams.local]]);
      assert.deepEqual((await p.upRows()).map((r) => r.result), ["", "…"]);
    });
  });

  it("adds a row with an empty name and the loopback URL start, focused, not yet in the test list", async () => {
    await withPage({}, async (p) => {
      await p.page.click("#add-up");
      const rows = await p.upRows();
      assert.deepEqual(rows.at(-1), { name: "", url: "http://127.0.0.1:", result: "" });
      assert.equal(await p.page.evaluate(() => document.activeElement.className), "up-name");
      assert.deepEqual((await p.options("#t-up")).values, ["default"]);
    });
  });

  it("removes a row from the page only, and keeps the keyboard on the next remove button", async () => {
    await withPage(cfgWith({ upstreams: twoUpstreams }), async (p) => {
      await p.page.locator("#ups .up-del").first().focus();
      await p.page.keyboard.press("Enter");
      assert.deepEqual((await p.upRows()).map((r) => r.name), ["local"]);
      assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains("up-del")), true);
      assert.equal(await p.page.evaluate(() => document.activeElement.closest(".up-row").querySelector(".up-name").value), "local");
      await p.page.keyboard.press("Enter");
      assert.deepEqual(await p.upRows(), []);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), "add-up");
      assert.deepEqual((await p.options("#t-up")).values, ["default", "local"], "until saved");
      assert.equal(await p.page.evaluate(() => window.__rt.count("SaveConfig")), 0);
    });
  });
});

describe("test message", () => {
  it("stays hidden until the first Send, then sends the selected row's URL directly", async () => {
    await withPage({ ...cfgWith({ upstreams: twoUpstreams }), SendTestMessage: [{ hold: true }] }, async (p) => {
      assert.equal(await p.page.isHidden("#msg-out"), true);
      await p.page.click("#t-send");
      await p.waitCall("SendTestMessage");
      assert.equal(await p.page.isVisible("#msg-out"), true);
      assert.equal(await p.text("#msg-out"), "…");
      assert.equal(await p.page.isDisabled("#t-send"), true);
      assert.deepEqual((await p.calls("SendTestMessage"))[0].args, ["default", twoUpstreams.default, false]);
      await p.release("SendTestMessage", {
        result: { ok: true, reply: "pong", model: "qwen3", latencyMs: 321, error: "", viaProxy: false },
      });
      assert.equal(await p.text("#msg-out"), "✓ pong\n— model qwen3, direct, 321 ms");
      assert.equal(await p.color("#msg-out"), colors.text);
      assert.equal(await p.page.isDisabled("#t-send"), false);
      const look = await p.page.locator("#msg-out").evaluate((e) => {
        const s = getComputedStyle(e);
        return [s.whiteSpace, s.fontSize, s.fontFamily];
      });
      assert.deepEqual(look, ["pre-wrap", "12px", "Consolas, monospace"]);
    });
  });

  it("names the way by the toggle as it stands when the answer arrives", async () => {
    await withPage({ SendTestMessage: [{ hold: true }] }, async (p) => {
      await p.page.click("#via-proxy");
      await p.page.click("#t-send");
      await p.waitCall("SendTestMessage");
      assert.equal((await p.calls("SendTestMessage"))[0].args[2], true);
      await p.page.click("#via-direct");
      await p.release("SendTestMessage", {
        result: { ok: true, reply: "pong", model: "m", latencyMs: 5, error: "", viaProxy: true },
      });
      assert.equal(await p.text("#msg-out"), "✓ pong\n— model m, direct, 5 ms");
    });
  });

  it("marks the selected way of the toggle", async () => {
    await withPage({}, async (p) => {
      const state = () => p.page.evaluate(() => ["via-direct", "via-proxy"].map((id) => {
        const b = document.getElementById(id);
        return [b.getAttribute("aria-pressed"), getComputedStyle(b).backgroundColor];
      }));
      const selected = "rgb(12, 90, 135)";
      const plain = "rgb(50, 50, 50)";
      assert.deepEqual(await state(), [["true", selected], ["false", plain]]);
      await p.page.click("#via-proxy");
      await p.page.mouse.move(0, 0);
      assert.deepEqual(await state(), [["false", plain], ["true", selected]]);
    });
  });

  it("sends the old name of a renamed, unsaved row with no URL and shows the service's answer", async () => {
    const answer = { ok: false, reply: "", model: "", latencyMs: 0, error: "no URL configured for local", viaProxy: false };
    await withPage({ ...cfgWith({ upstreams: twoUpstreams }), SendTestMessage: [{ result: answer }] }, async (p) => {
      await p.page.selectOption("#t-up", "local");
      await p.page.locator("#ups .up-name").nth(1).fill("lan");
      await p.page.click("#t-send");
      await p.waitCall("SendTestMessage");
      await p.settle();
      assert.deepEqual((await p.calls("SendTestMessage"))[0].args, ["local", "", false]);
      assert.equal(await p.text("#msg-out"), "✗ no URL configured for local");
      assert.equal(await p.color("#msg-out"), colors.bad);
    });
  });

  it("sends the edited URL of the selected row, trimmed, before any save", async () => {
    await withPage(cfgWith({ upstreams: twoUpstreams }), async (p) => {
      await p.page.selectOption("#t-up", "local");
      await p.page.locator("#ups .up-url").nth(1).fill("  http://10.0.0.9:9000/v1  ");
      await p.page.click("#t-send");
      await p.waitCall("SendTestMessage");
      assert.deepEqual((await p.calls("SendTestMessage"))[0].args, ["local", "http://10.0.0.9:9000/v1", false]);
    });
  });

  it("sends an empty name and URL when the list is empty", async () => {
    await withPage(cfgWith({ upstreams: {} }), async (p) => {
      await p.page.click("#t-send");
      await p.waitCall("SendTestMessage");
      assert.deepEqual((await p.calls("SendTestMessage"))[0].args, ["", "", false]);
    });
  });

  const outputs = [
    [{ ok: true, reply: "", model: "m", latencyMs: 4, error: "", viaProxy: false }, "✓ (empty reply)\n— model m, direct, 4 ms", colors.text],
    [{ ok: false, reply: "", model: "m", latencyMs: 0, error: "HTTP 401: key needed", viaProxy: false }, "✗ HTTP 401: key needed", colors.bad],
    [{ ok: false, reply: "", model: "", latencyMs: 0, error: "", viaProxy: false }, "✗ (empty reply)", colors.bad],
    [{ ok: true, reply: "line one\nline two", model: "m", latencyMs: 8, error: "", viaProxy: false }, "✓ line one\nline two\n— model m, direct, 8 ms", colors.text],
  ];
  for (const [result, text, color] of outputs) {
    it(`writes the Send outcome ${JSON.stringify(text)}`, async () => {
      await withPage({ SendTestMessage: [{ result }] }, async (p) => {
        await p.page.click("#t-send");
        await p.waitCall("SendTestMessage");
        await p.settle();
        assert.equal(await p.text("#msg-out"), text);
        assert.equal(await p.color("#msg-out"), color);
      });
    });
  }
});

describe("autostart and the folder button", () => {
  const cases = [
    { what: "enabled", start: false, step: { result: null }, after: true, strip: ["Will start at login", colors.border] },
    { what: "disabled", start: true, step: { result: null }, after: false, strip: ["Autostart disabled", colors.border] },
    { what: "a failed enable flips back", start: false, step: { error: "access denied" }, after: false, strip: ["RuntimeError: access denied", colors.bad] },
    { what: "a failed disable flips back", start: true, step: { error: "access denied" }, after: true, strip: ["RuntimeError: access denied", colors.bad] },
  ];
  for (const c of cases) {
    it(`switches login autostart: ${c.what}`, async () => {
      await withPage({ AutostartEnabled: [{ result: c.start }], SetAutostart: [c.step] }, async (p) => {
        await p.page.click("#autostart");
        await p.waitCall("SetAutostart");
        await p.settle();
        assert.deepEqual((await p.calls("SetAutostart"))[0].args, [!c.start]);
        assert.equal(await p.page.isChecked("#autostart"), c.after);
        const t = await p.toast();
        assert.deepEqual([t.text, t.border], c.strip);
      });
    });
  }

  const platforms = [
    ["Windows", "windows", "Windows", "Start with Windows", "Show config.json in Explorer", "Will start with Windows"],
    ["other systems", undefined, "System", "Start at login", "Show config.json in the file manager", "Will start at login"],
  ];
  for (const [what, platform, card, label, tip, strip] of platforms) {
    it(`names the system's own autostart and file browser on ${what}`, async () => {
      await withPage({}, async (p) => {
        assert.equal(await p.text("#win-title"), card);
        assert.equal(await p.text("#autostart-text"), label);
        assert.equal(await p.page.getAttribute("#open-cfg", "title"), tip);
        assert.equal(await p.page.getAttribute("#open-cfg", "aria-label"), tip);
        await p.page.click("#autostart");
        await p.waitCall("SetAutostart");
        await p.settle();
        assert.equal((await p.toast()).text, strip);
      }, { platform });
    });
  }

  it("opens the settings folder and shows nothing, also when the call fails", async () => {
    for (const step of [{ result: null }, { error: "no file browser" }]) {
      await withPage({ OpenConfigFolder: [step] }, async (p) => {
        await p.page.click("#open-cfg");
        await p.waitCall("OpenConfigFolder");
        await p.settle();
        assert.deepEqual((await p.calls("OpenConfigFolder"))[0].args, []);
        assert.equal((await p.toast()).shown, false);
      });
    }
  });
});

describe("hostile text", () => {
  // From JSON text: in an object literal "__proto__" would set the prototype, not a member.
  const hostile = JSON.parse(JSON.stringify({
    default: "http://127.0.0.1:8888/\"><img src=x onerror=alert(1)>",
    "\"><script>alert(1)</script>": "http://h:1/?a=1&b=<b>bold</b>",
    "a&amp;b 'q'": "javascript:alert('x')",
    "<i>tag</i>": "http://h:2/&lt;",
    proto: "http://proto:3",
  }).replace('"proto"', '"__proto__"'));
  const count = (p) => p.page.evaluate(() => document.querySelectorAll("*").length);

  it("shows names and URLs as typed, changes no structure, and saves them back unchanged", async () => {
    await withPage(cfgWith({ upstreams: hostile }), async (p) => {
      const rows = await p.upRows();
      assert.deepEqual(rows.map((r) => [r.name, r.url]).sort(), Object.entries(hostile).sort());
      assert.deepEqual((await p.options("#t-up")).texts.slice().sort(), Object.keys(hostile).sort());
      const injected = await p.page.evaluate(() =>
        document.querySelectorAll("img, script:not([src]), i, #ups b").length);
      assert.equal(injected, 0);
      const before = await count(p);
      await p.page.click("#save");
      await p.waitCall("SaveConfig");
      await p.settle();
      assert.equal(await count(p), before, "the save rebuilt the list with as many elements");
      const record = (await p.calls("SaveConfig"))[0].args[0];
      assert.deepEqual(Object.entries(record.upstreams).sort(), Object.entries(hostile).sort());
      // By hand: playwright's own selectOption cannot name an option "__proto__".
      await p.page.evaluate(() => { document.getElementById("t-up").value = "__proto__"; });
      assert.equal(await p.page.inputValue("#t-up"), "__proto__");
      await p.page.click("#t-send");
      await p.waitCall("SendTestMessage");
      assert.deepEqual((await p.calls("SendTestMessage"))[0].args, ["__proto__", "http://proto:3", false]);
    });
  });

  it("writes texts from the service as text: strip, Test line, Send output, status label", async () => {
    const markup = "<img src=x onerror=alert(2)><b>x</b>&amp;";
    const script = {
      SaveConfig: [{ error: markup }],
      TestUpstream: [{ result: { ok: false, status: 0, latencyMs: 0, models: [], error: markup } }],
      SendTestMessage: [{ result: { ok: true, reply: markup, model: markup, latencyMs: 1, error: "", viaProxy: false } }],
    };
    await withPage(script, async (p) => {
      const before = await count(p);
      await p.page.click("#save");
      await p.page.locator(".up-test").first().click();
      await p.page.click("#t-send");
      await p.emitStats(runningStats({ addr: markup }));
      await p.waitCall("SendTestMessage");
      await p.settle();
      assert.equal(await count(p), before);
      assert.equal((await p.toast()).text, "RuntimeError: " + markup);
      assert.equal((await p.upRows())[0].result, "✗ " + markup);
      assert.equal(await p.text("#msg-out"), `✓ ${markup}\n— model ${markup}, direct, 1 ms`);
      assert.equal(await p.text("#st-label"), "Running on " + markup);
    });
  });
});

describe("look and use", () => {
  it("has every element, text and label of the page", async () => {
    await withPage({}, async (p) => {
      const got = await p.page.evaluate(() => {
        const t = (sel) => document.querySelector(sel)?.textContent;
        const cap = (id) => document.getElementById(id).nextElementSibling.textContent;
        const labelFor = (id) => [...document.querySelectorAll("label")]
          .filter((l) => l.control && l.control.id === id).map((l) => l.textContent.trim());
        return {
          title: document.title,
          h1: t("h1"),
          sub: t(".sub"),
          captions: ["s-req", "s-tok", "s-comp", "s-rate", "s-tot", "s-tr"].map(cap),
          cards: [...document.querySelectorAll(".card h2")].map((h) => h.textContent),
          labels: ["host", "port", "k-fid", "k-thr", "k-every", "k-sum", "k-ctx", "notify", "k-strip", "k-stable", "k-store", "autostart"].map(labelFor),
          fid: [...document.getElementById("k-fid").options].map((o) => [o.value, o.textContent]),
          buttons: ["st-btn", "add-up", "via-direct", "via-proxy", "t-send", "save", "open-cfg"].map((id) => t("#" + id)),
          listenHint: document.getElementById("listen-hint").parentElement.textContent,
          upsHint: document.getElementById("add-up").closest(".card").querySelector(".hint").textContent,
          upsHintBold: document.getElementById("add-up").closest(".card").querySelector(".hint b").textContent,
          sendHint: document.getElementById("t-send").previousElementSibling.textContent,
          advanced: [t("#adv summary"), document.getElementById("adv").open],
          footer: t("footer"),
          spellcheck: ["host"].map((id) => document.getElementById(id).spellcheck),
          port: [document.getElementById("port").type, document.getElementById("port").min, document.getElementById("port").max],
          toastHidden: getComputedStyle(document.getElementById("toast")).visibility,
          // Drawn, not a glyph a machine's fonts may lack; its name is the button's label.
          folder: [...document.querySelectorAll("#open-cfg svg")].map((g) => [
            g.getAttribute("aria-hidden"), g.getBoundingClientRect().width, g.getBoundingClientRect().height]),
        };
      });
      assert.deepEqual(got, {
        title: "Zemtra Proxy",
        h1: "⚡ Zemtra Proxy",
        sub: "Zemtra for local AI servers",
        captions: ["requests", "est. tokens saved", "compressions", "tokens / sec", "total tokens seen", "tokens saved / seen"],
        cards: ["Listener", "AI destinations (upstreams)", "Test message", "Behaviour", "LLM compression", "Several proxies", "System"],
        labels: [
          ["Host"], ["Port"], ["Fidelity"], ["Threshold\u00a0tokens"], ["Re-compress\u00a0every"],
          ["Summary\u00a0max\u00a0tokens"], ["Context\u00a0window"],
          ["Inject compression notice into replies"], ["Strip old thinking traces from history"],
          ["Keep the server's prompt cache (compress in steps)"], ["Session\u00a0store"],
          ["Start at login (hidden to tray)"],
        ],
        fid: [["high", "High — lossless-biased (default)"], ["compact", "Compact — squeeze harder"]],
        buttons: ["Start", "+ Add upstream", "Direct", "Through proxy", "Send", "Save settings", ""],
        listenHint: "Point your harness at http://127.0.0.1:5100/v1",
        upsHint: "The row named default serves /v1/…; others serve /<name>/v1/…",
        upsHintBold: "default",
        sendHint: "Uses the first model the destination lists — no setup needed.",
        advanced: ["Advanced", false],
        footer: "Zemtra Proxy 1.0",
        spellcheck: [false],
        port: ["number", "1", "65535"],
        toastHidden: "hidden",
        folder: [["true", 16, 16]],
      });
      const row = await p.page.locator("#ups .up-row").first().evaluate((r) => [...r.children].map((c) => [
        c.tagName, c.className, c.textContent, c.title, c.spellcheck, c.getAttribute("aria-label"),
      ]));
      assert.deepEqual(row, [
        ["INPUT", "up-name", "", "", false, "Upstream name"],
        ["INPUT", "up-url", "", "", false, "Upstream base URL"],
        ["BUTTON", "up-test", "Test", "", true, null],
        ["BUTTON", "xbtn up-del", "✕", "Remove", true, "Remove"],
        ["DIV", "inline-res", "", "", true, null],
      ]);
    });
  });

  it("follows the colours, fonts and sizes of the look", async () => {
    await withPage({}, async (p) => {
      await p.page.click("#adv summary");
      await p.page.mouse.move(0, 0);
      const checks = [
        ["body", "backgroundColor", "rgb(32, 32, 32)"],
        ["body", "color", "rgb(243, 243, 243)"],
        ["body", "fontSize", "13.5px"],
        ["body", "fontFamily", "\"Segoe UI Variable Text\", \"Segoe UI\", system-ui, sans-serif"],
        ["h1", "fontFamily", "\"Segoe UI Variable Display\", \"Segoe UI\", sans-serif"],
        ["h1", "fontSize", "20px"],
        ["h1", "fontWeight", "600"],
        [".sub", "fontSize", "11.5px"],
        [".sub", "color", "rgb(160, 160, 160)"],
        [".card", "backgroundColor", "rgb(43, 43, 43)"],
        [".card", "borderTopColor", "rgb(61, 61, 61)"],
        [".card", "borderTopWidth", "1px"],
        [".card", "borderTopLeftRadius", "8px"],
        [".card", "paddingTop", "14px"],
        [".card", "marginBottom", "14px"],
        [".card h2", "fontSize", "13px"],
        [".card h2", "fontWeight", "600"],
        ["#host", "backgroundColor", "rgb(50, 50, 50)"],
        ["#host", "borderTopLeftRadius", "5px"],
        ["#add-up", "backgroundColor", "rgb(50, 50, 50)"],
        ["#add-up", "borderTopColor", "rgb(61, 61, 61)"],
        ["#save", "backgroundColor", "rgb(12, 90, 135)"],
        ["#st-btn", "backgroundColor", "rgb(12, 90, 135)"],
        [".tile", "borderTopLeftRadius", "6px"],
        [".tile", "backgroundColor", "rgb(50, 50, 50)"],
        [".tile .num", "fontSize", "16px"],
        [".tile .num", "fontWeight", "600"],
        [".tile .cap", "fontSize", "11px"],
        [".tile .cap", "color", "rgb(160, 160, 160)"],
        ["label[for=host]", "fontSize", "11.5px"],
        ["label[for=host]", "color", "rgb(160, 160, 160)"],
        [".hint", "fontSize", "11.5px"],
        ["#port", "width", "84px"],
        ["#st-dot", "width", "9px"],
        ["#st-dot", "height", "9px"],
        ["#st-dot", "borderTopLeftRadius", "50%"],
        ["#autostart", "width", "36px"],
        ["#autostart", "height", "18px"],
        ["#notify", "borderTopColor", "rgb(96, 205, 255)"],
        ["#notify", "backgroundColor", "rgb(96, 205, 255)"],
        [".page", "maxWidth", "560px"],
        [".page", "paddingLeft", "16px"],
        [".page", "paddingBottom", "24px"],
        [".row", "columnGap", "8px"],
        [".row", "flexWrap", "wrap"],
        ["#toast", "bottom", "22px"],
        ["#toast", "maxWidth", "90%"],
        ["#toast", "backgroundColor", "rgb(65, 65, 65)"],
        ["#toast", "transitionDuration", "0.25s, 0s"],
        ["footer", "textAlign", "center"],
      ];
      const got = await p.page.evaluate((list) => list.map(([sel, prop]) =>
        [sel, prop, getComputedStyle(document.querySelector(sel))[prop]]), checks);
      assert.deepEqual(got, checks);
      const widths = await p.page.evaluate(() => ({
        tUp: document.getElementById("t-up").getBoundingClientRect().width,
        tiles: [...document.querySelectorAll(".tile")].map((t) => Math.round(t.getBoundingClientRect().width)),
        shadow: getComputedStyle(document.getElementById("toast")).boxShadow,
        save: document.getElementById("save").getBoundingClientRect().width,
        saveRow: document.querySelector(".save-row").getBoundingClientRect().width,
        openCfg: document.getElementById("open-cfg").getBoundingClientRect().width,
      }));
      assert.ok(widths.tUp >= 130, `t-up is ${widths.tUp}px wide`);
      assert.equal(new Set(widths.tiles).size, 1, `tiles share a row equally: ${widths.tiles}`);
      assert.notEqual(widths.shadow, "none");
      assert.ok(widths.save + widths.openCfg + 8 >= widths.saveRow - 1, "Save fills its row");
      const disabled = await p.page.evaluate(() => {
        const b = document.getElementById("t-send");
        b.disabled = true;
        const o = getComputedStyle(b).opacity;
        b.disabled = false;
        return o;
      });
      assert.equal(disabled, "0.5");
    });
  });

  it("reaches every control by keyboard with an accent focus ring, and works them", async () => {
    await withPage(cfgWith({ upstreams: twoUpstreams }), async (p) => {
      const seen = [];
      const ringless = [];
      await p.page.evaluate(() => document.activeElement.blur());
      for (let i = 0; i < 60; i++) {
        await p.page.keyboard.press("Tab");
        const f = await p.page.evaluate(() => {
          const e = document.activeElement;
          if (!e || e === document.body) return null;
          const s = getComputedStyle(e);
          return {
            key: e.id || (e.tagName === "SUMMARY" ? "summary" : e.className),
            ring: s.outlineStyle !== "none" && s.outlineColor === "rgb(96, 205, 255)" && parseFloat(s.outlineWidth) >= 2,
          };
        });
        if (!f) break;
        if (seen.includes(f.key) && f.key === "st-btn") break;
        seen.push(f.key);
        if (!f.ring) ringless.push(f.key);
        if (f.key === "summary") await p.page.keyboard.press("Enter");  // open Advanced on the way
      }
      const rowKeys = ["up-name", "up-url", "up-test", "xbtn up-del"];
      assert.deepEqual(seen, [
        "st-btn", "host", "port", ...rowKeys, ...rowKeys, "add-up", "t-up", "via-direct", "via-proxy",
        "t-send", "summary", "notify", "k-fid", "k-thr", "k-every", "k-sum", "k-ctx", "k-strip",
        "k-stable", "k-store", "autostart", "save", "open-cfg",
      ]);
      assert.deepEqual(ringless, []);

      await p.page.focus("#k-strip");
      await p.page.keyboard.press("Space");
      assert.equal(await p.page.isChecked("#k-strip"), false);
      await p.page.focus("#via-proxy");
      await p.page.keyboard.press("Enter");
      await p.page.focus("#t-send");
      await p.page.keyboard.press("Enter");
      await p.waitCall("SendTestMessage");
      assert.equal((await p.calls("SendTestMessage"))[0].args[2], true);
      await p.page.focus("#save");
      await p.page.keyboard.press("Enter");
      await p.waitCall("SaveConfig");
      assert.equal((await p.calls("SaveConfig"))[0].args[0].stripReasoning, false);
    });
  });

  for (const zoom of [1.25, 1.5]) {
    it(`stays whole at ${zoom * 100} % zoom in the 500 x 780 window`, async () => {
      const viewport = { width: Math.floor(500 / zoom), height: Math.floor(780 / zoom) };
      await withPage(cfgWith({ upstreams: twoUpstreams }), async (p) => {
        await p.page.click("#adv summary");
        await p.page.click("#t-send");
        await p.waitCall("SendTestMessage");
        await p.emitStats(runningStats({ requests: 123456, saved_est_tokens: 98765, total_tokens: 1234567, tokens_per_sec: 88.8 }));
        const layout = await p.page.evaluate(() => {
          const root = document.documentElement;
          const cut = [];
          for (const e of document.querySelectorAll("main *")) {
            const r = e.getBoundingClientRect();
            if (r.width === 0 && r.height === 0) continue;
            if (r.left < -0.5 || r.right > root.clientWidth + 0.5) cut.push(`${e.tagName}#${e.id}.${e.className} ${r.left}..${r.right}`);
            if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === "visible" &&
                !["INPUT", "SELECT"].includes(e.tagName)) cut.push(`${e.tagName}#${e.id}.${e.className} overflows its box`);
          }
          for (const row of document.querySelectorAll(".up-row")) {
            const [name, url, test, del] = [...row.children].map((c) => c.getBoundingClientRect().top);
            if (test !== del) cut.push("a row's Test and remove buttons are on different lines");
            if (name !== url) cut.push("a row's name and URL fields are on different lines");
          }
          return {
            horizontal: root.scrollWidth - root.clientWidth,
            scrolls: root.scrollHeight > root.clientHeight,
            cut,
          };
        });
        assert.equal(layout.horizontal, 0, "no sideways scrolling");
        assert.deepEqual(layout.cut, []);
        assert.equal(layout.scrolls, true, "the page scrolls to what does not fit");
        await p.page.evaluate(() => window.scrollTo(0, 0));
        await shot(p, `zoom-${zoom * 100}-top`, { fullPage: false });
        await p.page.locator("footer").scrollIntoViewIfNeeded();
        assert.equal(await p.page.locator("#open-cfg").isVisible(), true);
        await p.page.click("#open-cfg");
        await p.waitCall("OpenConfigFolder");
        await shot(p, `zoom-${zoom * 100}-bottom`, { fullPage: false });
      }, { viewport, scale: zoom });
    });
  }

  it("charts the last hour's tokens seen and saved, a minute a bar, from the stats events", async () => {
    const minute = 60 * 1000;
    await withPage({}, async (p) => {
      const bars = (cls) => p.page.locator("#hour-chart rect." + cls).evaluateAll((rs) =>
        rs.map((r) => ({ x: Number(r.getAttribute("x")), h: Number(r.getAttribute("height")) })));
      const label = () => p.page.locator("#hour-chart").getAttribute("aria-label");
      // At load the counters stood at 0; none has grown yet.
      assert.deepEqual(await bars("seen"), []);
      assert.equal(await p.text("#hour-peak"), "");

      await p.page.clock.fastForward(10 * minute + 30000);
      await p.emitStats(runningStats({ total_tokens: 6000, saved_est_tokens: 1000 }));
      await p.page.clock.fastForward(20 * minute);
      await p.emitStats(runningStats({ total_tokens: 18000, saved_est_tokens: 4000 }));
      // 20 minutes ago 6000 seen, 1000 saved; in the last minute 12000 and 3000.
      let seen = await bars("seen");
      let saved = await bars("saved");
      assert.deepEqual(seen.map((b) => b.x), [391, 591]);
      assert.deepEqual(saved.map((b) => b.x), [394, 594]);
      assert.equal(seen[1].h, 62, "the peak fills the chart");
      assert.ok(Math.abs(seen[0].h - 31) < 0.01 && Math.abs(saved[1].h - 15.5) < 0.01, JSON.stringify(seen));
      assert.equal(await p.text("#hour-peak"), "peak 12k / min");
      assert.equal(await label(), "Last hour: 18k tokens seen, 4000 saved");
      await shot(p, "hour-chart");
      await p.page.emulateMedia({ colorScheme: "light" });
      await shot(p, "hour-chart-light");

      // An hour on, the first minutes have gone; the rest moved left.
      await p.page.clock.fastForward(45 * minute);
      await p.emitStats(runningStats({ total_tokens: 18500, saved_est_tokens: 4000 }));
      seen = await bars("seen");
      saved = await bars("saved");
      assert.deepEqual(seen.map((b) => b.x), [141, 591]);
      assert.deepEqual(saved.map((b) => b.x), [144]);
      assert.equal(await label(), "Last hour: 12.5k tokens seen, 3000 saved");
    }, { fresh: true, clock: new Date("2026-05-04T10:00:00Z") });
  });

  it("takes the screenshots: at load, Advanced open, after a failed save", async () => {
    const script = {
      ...cfgWith({ upstreams: twoUpstreams }),
      GetStats: [{ result: runningStats({ requests: 1234, saved_est_tokens: 56789, compressions: 12, total_tokens: 234567, tokens_per_sec: 42.25 }) }],
      SaveConfig: [{ error: "upstream \"local\" has bad URL \"127.0.0.1:11434\" (check config.json)" }],
    };
    await withPage(script, async (p) => {
      await shot(p, "load");
      await p.page.click("#adv summary");
      await p.page.mouse.move(0, 0);
      await shot(p, "advanced");
      await p.page.locator("#ups .up-url").nth(1).fill("127.0.0.1:11434");
      await p.page.click("#save");
      await p.waitCall("SaveConfig");
      await p.page.waitForTimeout(400);  // the strip's slide
      await shot(p, "failed-save", { fullPage: false });
      const box = await p.page.locator("#toast").boundingBox();
      assert.ok(box.y + box.height <= 780 - 22 + 0.5, "the strip sits above the bottom edge");
    });
  });
});
