// Stands in for the app's bridge while the real page runs in the real engine: it records the page's
// calls, answers them from the scenario named in the address (index.html?scenario=NAME), drives
// time with fake timers and a fake clock, and reports the scenario's outcome to the test program
// through the window's message handler.
(() => {
  "use strict";
  const realSetTimeout = window.setTimeout.bind(window);
  const realTimers = {
    setTimeout: window.setTimeout, setInterval: window.setInterval,
    clearTimeout: window.clearTimeout, clearInterval: window.clearInterval,
  };
  const RealDate = window.Date;
  // WebKitGTK's window hears the outcome through its message handler; headless Chromium (WebView2's
  // engine) leaves it in the page, where its DOM dump shows it.
  const handler = window.webkit ? window.webkit.messageHandlers.brenvault : null;
  const report = (outcome) => {
    if (handler) {
      handler.postMessage("__result\n" + JSON.stringify(outcome));
      return;
    }
    const pre = document.createElement("pre");
    pre.id = "__result";
    pre.textContent = JSON.stringify(outcome);
    document.body.append(pre);
  };

  // ---- fake time ----
  let now = RealDate.parse("2026-05-01T10:00:00.000Z");
  const timers = new Map();
  let nextTimer = 1;
  const addTimer = (fn, ms, every, args) => {
    const id = nextTimer++;
    timers.set(id, { fn, at: now + Math.max(0, Number(ms) || 0), every, args });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => addTimer(fn, ms, 0, args);
  window.setInterval = (fn, ms, ...args) => addTimer(fn, ms, Math.max(1, Number(ms) || 0), args);
  window.clearTimeout = (id) => timers.delete(id);
  window.clearInterval = (id) => timers.delete(id);
  class FakeDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(now);
      else super(...args);
    }
    static now() { return now; }
  }
  window.Date = FakeDate;

  // The fake app answers through promises, so settling microtasks is enough between timers; a real
  // task turn at the end lets the engine run anything else it queued (events, rendering).
  async function settle() {
    for (let i = 0; i < 50; i++) await null;
  }
  async function flush() {
    await settle();
    await new Promise((resolve) => realSetTimeout(resolve, 0));
    await settle();
  }
  async function advance(ms) {
    const end = now + ms;
    for (;;) {
      let due = null;
      for (const [id, timer] of timers) {
        if (timer.at <= end && (!due || timer.at < due.timer.at)) due = { id, timer };
      }
      if (!due) break;
      now = due.timer.at;
      if (due.timer.every) due.timer.at += due.timer.every;
      else timers.delete(due.id);
      due.timer.fn(...due.timer.args);
      await settle();
    }
    now = end;
    await flush();
  }

  // ---- fake app ----
  const calls = [];
  const answers = {};
  const deferred = () => {
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
    return { promise, resolve, reject };
  };
  window.brenvaultBridge = {
    call(name, args) {
      calls.push({ name, args });
      const answer = answers[name];
      if (!answer) return Promise.reject(new Error("no answer scripted for " + name));
      try {
        return Promise.resolve(answer(...args)).then((value) => (value === undefined ? null : JSON.parse(JSON.stringify(value))));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
  };

  // ---- helpers for the scenarios ----
  const failures = [];
  const $ = (id) => document.getElementById(id);
  const t = {
    advance,
    flush,
    deferred,
    calls: (name) => calls.filter((call) => call.name === name),
    text: (id) => $(id).textContent,
    visible: (id) => $(id).getClientRects().length > 0,
    busy: (id) => $(id).getAttribute("aria-disabled") === "true",
    logs: (id) => Array.from($(id).children).map((entry) => ({ text: entry.textContent.replace(/^\[\d\d:\d\d:\d\d\] /, ""), kind: entry.className })),
    click: async (id) => { $(id).click(); await flush(); },
    key: async (key) => {
      const target = document.activeElement || document.body;
      target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      await flush();
    },
    expect(condition, message) { if (!condition) failures.push(message); },
    equal(actual, expected, message) {
      if (JSON.stringify(actual) !== JSON.stringify(expected)) {
        failures.push(`${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
      }
    },
    hasLog(id, text, kind) {
      const found = t.logs(id).some((entry) => entry.text === text && (!kind || entry.kind === kind));
      if (!found) failures.push(`${id} lacks "${text}"${kind ? ` (${kind})` : ""}: ${JSON.stringify(t.logs(id))}`);
    },
    now: () => now,
    // Runs the accessibility checker (WCAG 2.1 A and AA rules) over what is shown now and records
    // each violation with the elements it found. The checker keeps its own time: real timers while
    // it runs.
    async checkAccessibility(what) {
      if (!window.axe) {
        await new Promise((resolve, reject) => {
          const script = document.createElement("script");
          script.src = "axe.js";
          script.onload = resolve;
          script.onerror = () => reject(new Error("axe.js did not load"));
          document.head.append(script);
        });
      }
      const faked = { setTimeout: window.setTimeout, setInterval: window.setInterval,
                      clearTimeout: window.clearTimeout, clearInterval: window.clearInterval };
      Object.assign(window, realTimers);
      try {
        const results = await window.axe.run(document, {
          runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
        });
        for (const violation of results.violations) {
          failures.push(`${what}: ${violation.id} (${violation.impact}): ` +
                        violation.nodes.map((node) => node.target.join(" ")).join(", "));
        }
        t.expect(results.passes.length > 10, what + ": the checker ran its rules");
      } finally {
        Object.assign(window, faked);
      }
    },
  };

  const PAIRED = { connectorId: "vm-ABC123", tallyHost: "tally.local", tallyPort: 9001, lastSyncStatus: "never" };
  const UNPAIRED = { connectorId: "vm-ABC123", tallyHost: "", tallyPort: 0, lastSyncStatus: "never" };
  const code = (n) => ({ pairing_code: "CODE" + n, poll_token: "token-" + n, expires_in: 600, restore_mode: false });

  function paired(config = PAIRED) {
    answers.GetConfig = () => config;
    answers.IsPaired = () => true;
    answers.SaveConfig = () => null;
    answers.TestTallyConnection = () => true;
  }
  // A sync starts and is still running at every check.
  function syncRunsOn() {
    answers.SyncNow = () => ({ triggered: true });
    answers.GetSyncStatus = () => ({ isRunning: true, lastSyncStatus: "never", itemsSynced: 0 });
  }
  // Paired, with what unpairing asks for next: new codes, none claimed.
  function pairedUntilUnpaired() {
    paired();
    answers.Unpair = () => null;
    let n = 0;
    answers.InitPairing = () => code(++n);
    answers.PollPairingStatus = () => ({ status: "PENDING" });
  }
  function unpaired() {
    answers.GetConfig = () => UNPAIRED;
    answers.IsPaired = () => false;
    let n = 0;
    answers.InitPairing = () => code(++n);
    answers.PollPairingStatus = () => ({ status: "PENDING" });
  }

  // Zoomed in, no word of a button, heading, label or state may be broken across lines, and none may
  // run out of its box: each word is one box on one line.
  function expectWordsWhole(zoom) {
    const selector = "button, h1, h2, h3, label, .state, .badge, .last-sync-label, .subtitle";
    for (const element of document.querySelectorAll(selector)) {
      if (element.getClientRects().length === 0) continue;
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const match of node.textContent.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          const lines = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
          t.expect(lines.size <= 1, `zoom ${zoom}: "${match[0]}" in #${element.id || element.tagName} is broken across lines`);
        }
      }
      t.expect(element.scrollWidth <= element.clientWidth + 1 || element.clientWidth === 0,
               `zoom ${zoom}: the text of #${element.id || element.tagName} runs out of it`);
      const card = element.closest(".card, .dialog");
      if (card) {
        const a = element.getBoundingClientRect();
        const b = card.getBoundingClientRect();
        t.expect(a.left >= b.left - 0.5 && a.right <= b.right + 0.5,
                 `zoom ${zoom}: #${element.id || element.tagName} runs out of its card ` +
                 `(${Math.round(a.left)}–${Math.round(a.right)} in ${Math.round(b.left)}–${Math.round(b.right)})`);
      }
    }
  }

  // The zooms a layout scenario draws at: CSS zoom on the page, 1.25 and 2 unless the address names
  // others. 300 % is the window itself made 133 CSS pixels wide by the test (?zooms=1): the engine then
  // lays out and queries containers as it does for a user at 300 %, which CSS zoom does not emulate.
  const zoomsToDraw = () => {
    const named = new URLSearchParams(window.location.search).get("zooms");
    if (named === "1") {
      t.expect(document.documentElement.clientWidth <= 140,
               `the window for 300 % is ${document.documentElement.clientWidth} CSS pixels wide, not 133`);
    }
    return (named || "1.25,2").split(",");
  };

  // What sticks out past the window's right edge, for a message that says where to look.
  function widest() {
    const edge = document.documentElement.clientWidth;
    return Array.from(document.querySelectorAll("body *"))
      .filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().right > edge + 1)
      .slice(-3).map((e) => `${e.id || e.className || e.tagName}:${Math.round(e.getBoundingClientRect().right)}`)
      .join(", ");
  }

  // Each scenario: setup runs before the page's script, run after it loaded.
  const scenarios = {
    pairing_claimed: {
      setup() {
        unpaired();
        let polls = 0;
        answers.PollPairingStatus = () => {
          if (++polls < 2) return { status: "PENDING" };
          // The claim stores the credentials: from now on the app reports paired.
          answers.IsPaired = () => true;
          return { status: "CLAIMED" };
        };
        answers.SaveConfig = () => null;
        answers.TestTallyConnection = () => true;
      },
      async run() {
        await flush();
        t.equal(t.text("connector-id"), "ID: vm-ABC123", "connector id");
        t.equal(t.text("pairing-code"), "CODE1", "code shown");
        t.equal(t.text("pairing-status-text"), "Waiting for pairing…", "status");
        t.hasLog("pairing-log", "Your pairing code is CODE1.", "success");
        t.equal(t.calls("PollPairingStatus").length, 0, "no poll before 3 s");
        answers.IsPaired = () => false;
        await advance(3000);
        t.equal(t.calls("PollPairingStatus").map((c) => c.args), [["token-1"]], "first poll with the token");
        answers.GetConfig = () => PAIRED;
        await advance(3000);
        t.hasLog("pairing-log", "Paired. This connector now syncs to your account.", "success");
        t.expect(t.visible("main-view") && !t.visible("pairing-view"), "main view after the claim");
        t.hasLog("activity-log", "Ready.", "info");
        t.equal(t.calls("SaveConfig").map((c) => c.args), [[{ tallyHost: "tally.local", tallyPort: 9001 }]], "test saves the address");
        t.equal(t.text("tally-state"), "Connected", "connection state");
        t.hasLog("activity-log", "Tally answers at tally.local:9001.", "success");
        const pollsAtClaim = t.calls("PollPairingStatus").length;
        await advance(9000);
        t.equal(t.calls("PollPairingStatus").length, pollsAtClaim, "polling stopped after the claim");
      },
    },
    pairing_expired: {
      setup() {
        unpaired();
        answers.InitPairing = () => ({ ...code(1), restore_mode: true });
        answers.PollPairingStatus = () => ({ status: "EXPIRED" });
      },
      async run() {
        await flush();
        t.expect(t.visible("restore-badge"), "restore badge shown");
        await advance(3000);
        t.equal(t.text("pairing-status-text"), "Code expired – select Refresh Code", "expired status");
        t.expect(!t.visible("pairing-spinner"), "no spinner once expired");
        t.hasLog("pairing-log", "The code expired. Select Refresh Code for a new one.", "error");
        await advance(30000);
        t.equal(t.calls("PollPairingStatus").length, 1, "polling stopped");
        t.equal(t.text("pairing-status-text"), "Code expired – select Refresh Code", "status stays");
      },
    },
    pairing_init_fails: {
      setup() {
        unpaired();
        answers.InitPairing = () => { throw new Error("HTTP 503"); };
      },
      async run() {
        await flush();
        t.equal(t.text("pairing-status-text"), "Failed to generate code", "status");
        t.hasLog("pairing-log", "No pairing code could be had: HTTP 503.", "error");
        t.equal(t.text("pairing-code"), "------", "no code");
      },
    },
    init_error: {
      setup() { answers.GetConfig = () => { throw new Error("disk on fire"); }; },
      async run() {
        await flush();
        t.hasLog("pairing-log", "The connector’s settings could not be read: Disk on fire.", "error");
      },
    },
    two_quick_refreshes: {
      setup() {
        unpaired();
        const pending = [];
        let n = 0;
        answers.InitPairing = () => {
          n += 1;
          if (n === 1) return code(1);
          const answer = deferred();
          pending.push({ answer, n });
          return answer.promise;
        };
        t.pending = pending;
      },
      async run() {
        await flush();
        await t.click("refresh-code");
        await t.click("refresh-code");
        t.equal(t.calls("InitPairing").length, 3, "two more attempts");
        // The second press's answer arrives first, the first press's last.
        t.pending[1].answer.resolve(code(t.pending[1].n));
        await flush();
        t.pending[0].answer.resolve(code(t.pending[0].n));
        await flush();
        await advance(3000);
        t.equal(t.calls("PollPairingStatus").map((c) => c.args[0]), ["token-2"], "one poll, last answer's token");
        await advance(3000);
        t.equal(t.calls("PollPairingStatus").map((c) => c.args[0]), ["token-2", "token-2"], "still one poll");
        t.equal(t.text("pairing-code"), "CODE2", "code of the last answer");
      },
    },
    // Unpaired elsewhere (brenvault-cli unpair, the cloud): said as what happened, once.
    unpaired_elsewhere: {
      setup() {
        paired();
        let n = 0;
        answers.InitPairing = () => code(++n);
        answers.PollPairingStatus = () => ({ status: "PENDING" });
      },
      async run() {
        await flush();
        t.expect(t.visible("main-view"), "starts paired");
        answers.IsPaired = () => false;
        await advance(3000);
        t.expect(t.visible("pairing-view") && !t.visible("main-view"), "pairing view after the watch");
        t.hasLog("pairing-log", "This connector was unpaired. Enter the new code in the phone app to pair it again.", "info");
        t.equal(t.calls("InitPairing").length, 1, "a new attempt");
        t.equal(t.text("pairing-code"), "CODE1", "new code shown");
        await advance(3000);
        t.equal(t.logs("pairing-log").filter((e) => e.text.startsWith("This connector was unpaired")).length, 1, "said once");
      },
    },
    connection_paths: {
      setup() { paired(); },
      async run() {
        await flush();
        const cases = [
          { answer: () => true, state: "Connected", log: ["Tally answers at 10.0.0.5:9002.", "success"], advice: "" },
          { answer: () => false, state: "Not answering",
            advice: "Tally does not answer at 10.0.0.5:9002. Check that Tally is running with a company open, " +
                    "that its HTTP server is enabled on port 9002, and that the address is right.",
            log: ["Tally does not answer at 10.0.0.5:9002. Check that Tally is running with a company open, " +
                  "that its HTTP server is enabled on port 9002, and that the address is right.", "error"] },
          { answer: () => { throw new Error("HTTP request failed: refused"); }, state: "Error",
            advice: "The connection test failed: HTTP request failed: refused.",
            log: ["The connection test failed: HTTP request failed: refused.", "error"] },
        ];
        for (const c of cases) {
          answers.TestTallyConnection = c.answer;
          $("tally-host").value = "10.0.0.5";
          $("tally-port").value = "9002";
          await t.click("test-connection");
          t.equal(t.text("tally-state"), c.state, "state for " + c.state);
          t.equal(t.visible("tally-advice") ? t.text("tally-advice") : "", c.advice, "advice beside " + c.state);
          t.hasLog("activity-log", c.log[0], c.log[1]);
          t.hasLog("activity-log", "Testing 10.0.0.5:9002…", "info");
        }
        t.equal(t.calls("SaveConfig").pop().args, [{ tallyHost: "10.0.0.5", tallyPort: 9002 }], "saved as a number");
        // The save fails (the service is down): no test, and the page says why.
        answers.SaveConfig = () => { throw new Error("HTTP request failed: refused"); };
        const tests = t.calls("TestTallyConnection").length;
        await t.click("test-connection");
        t.equal(t.text("tally-state"), "Error", "the failed save shows as an error");
        t.hasLog("activity-log", "The Tally address could not be saved: HTTP request failed: refused.", "error");
        t.equal(t.calls("TestTallyConnection").length, tests, "no test after a failed save");
      },
    },
    sync_success: {
      setup() {
        paired();
        answers.SyncNow = () => ({ triggered: true });
        let checks = 0;
        answers.GetSyncStatus = () => {
          checks += 1;
          if (checks < 3) {
            return { isRunning: true, lastSyncStatus: "never", itemsSynced: 0,
                     progress: { companyIndex: 2, companyCount: 3, company: "Acme", category: "vouchers" } };
          }
          return { isRunning: false, lastSyncStatus: "success", itemsSynced: 42, lastSyncAt: "2026-05-01T10:00:10Z" };
        };
      },
      async run() {
        await flush();
        await t.click("sync-now");
        t.expect(t.busy("sync-now"), "button unavailable while syncing");
        t.equal(t.text("sync-now"), "Syncing…", "button text");
        t.hasLog("activity-log", "The sync has started.", "info");
        const atOpen = t.calls("GetSyncStatus").length;
        await advance(2999);
        t.equal(t.calls("GetSyncStatus").length, atOpen, "first check after 3 s");
        await advance(1);
        t.equal(t.calls("GetSyncStatus").length, atOpen + 1, "first check");
        t.equal(t.text("sync-progress-text"), "Company 2 of 3 (Acme): vouchers", "progress shown");
        t.expect(!t.visible("sync-bar"), "no bar without a total");
        await advance(5000);
        t.equal(t.calls("GetSyncStatus").length, atOpen + 2, "second check 5 s later");
        await advance(5000);
        t.hasLog("activity-log", "The sync finished: 42 records sent.", "success");
        t.equal(t.text("last-sync"), "Just now", "last sync");
        t.expect(!$("last-sync").classList.contains("never"), "a time is drawn as a success");
        t.expect(!t.busy("sync-now") && t.text("sync-now") === "Sync Now", "button restored");
        t.equal(t.text("sync-progress-text"), "", "progress cleared");
        // The status refresh takes the last sync over from the file and counts its age.
        answers.GetConfig = () => ({ ...PAIRED, lastSyncAt: "2026-05-01T10:00:00Z", lastSyncStatus: "success" });
        await advance(180000);
        t.equal(t.text("last-sync"), "3m ago", "age counts on");
      },
    },
    sync_failures: {
      setup() { paired(); },
      async run() {
        await flush();
        const cases = [
          { answer: () => ({ triggered: false, error: "HTTP request failed: refused" }),
            log: "The sync could not be started: HTTP request failed: refused." },
          { answer: () => ({ triggered: false }), log: "The service did not start a sync." },
          { answer: () => { throw new Error("bridge down"); }, log: "The sync could not be started: Bridge down." },
        ];
        for (const c of cases) {
          answers.SyncNow = c.answer;
          await t.click("sync-now");
          t.hasLog("activity-log", c.log, "error");
          t.expect(!t.busy("sync-now") && t.text("sync-now") === "Sync Now", "restored at once after " + c.log);
        }
        answers.SyncNow = () => ({ triggered: true });
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "error", lastError: "", itemsSynced: 0 });
        await t.click("sync-now");
        await advance(3000);
        t.hasLog("activity-log", "The sync failed. The service gave no reason.", "error");
        t.equal(t.text("last-sync"), "Never", "last sync unchanged");
      },
    },
    // A first sync runs for tens of minutes: the page follows it as long as the service says it runs,
    // and gives up only on a service that stopped answering.
    sync_too_long: {
      setup() {
        paired();
        syncRunsOn();
      },
      async run() {
        await flush();
        await t.click("sync-now");
        const atStart = t.calls("GetSyncStatus").length;
        await advance(3000 + 60 * 5000);
        t.equal(t.calls("GetSyncStatus").length, atStart + 61, "checked every 5 s for five minutes");
        t.expect(t.busy("sync-now"), "still following the running sync");
        t.equal(t.logs("activity-log").filter((entry) => entry.kind === "error"), [], "a long sync is no error");
        answers.GetSyncStatus = () => { throw new Error("service down"); };
        await advance(23 * 5000);
        t.expect(t.busy("sync-now"), "23 unanswered checks: still waiting");
        await advance(5000);
        t.hasLog("activity-log", "The service stopped answering during the sync. The sync goes on by itself; " +
                 "its outcome shows here once the service answers.", "error");
        t.expect(!t.busy("sync-now"), "button restored");
        const calls = t.calls("GetSyncStatus").length;
        await advance(60000);
        // The sync's checks have stopped; what remains is the page's status refresh, once a minute.
        t.expect(t.calls("GetSyncStatus").length <= calls + 1, "no more of the sync's checks");
      },
    },
    // The share of a first sync's vouchers: a bar and the time left where the status gives sane
    // numbers, no bar (and never NaN or a negative time) where it does not.
    sync_progress_bar: {
      setup() {
        paired();
        answers.SyncNow = () => ({ triggered: true });
      },
      async run() {
        await flush();
        const base = { companyIndex: 1, companyCount: 1, company: "Sharma Traders", category: "vouchers" };
        const cases = [
          [{}, null, "Company 1 of 1 (Sharma Traders): vouchers"],
          [{ done: 41200, total: 100000, secondsLeft: 190 }, 41,
           "Company 1 of 1 (Sharma Traders): vouchers, 41,200 of 100,000 – about 3 min left"],
          [{ done: 0, total: 100000 }, 0, "Company 1 of 1 (Sharma Traders): vouchers, 0 of 100,000"],
          [{ done: 100000, total: 100000, secondsLeft: 0 }, 100,
           "Company 1 of 1 (Sharma Traders): vouchers, 100,000 of 100,000 – less than a minute left"],
          [{ done: 5, total: 0, secondsLeft: 10 }, null, "Company 1 of 1 (Sharma Traders): vouchers"],
          [{ done: 50, total: 10 }, null, "Company 1 of 1 (Sharma Traders): vouchers"],
          [{ done: "5", total: "10" }, null, "Company 1 of 1 (Sharma Traders): vouchers"],
          [{ done: 10, total: 100, secondsLeft: -30 }, 10, "Company 1 of 1 (Sharma Traders): vouchers, 10 of 100"],
          [{ done: 10, total: 100, secondsLeft: 1e12 }, 10, "Company 1 of 1 (Sharma Traders): vouchers, 10 of 100"],
          [{ done: 1.5, total: 100 }, null, "Company 1 of 1 (Sharma Traders): vouchers"],
        ];
        let at = 0;
        answers.GetSyncStatus = () => ({ isRunning: true, lastSyncStatus: "never", itemsSynced: 0,
                                         progress: { ...base, ...cases[at][0] } });
        await t.click("sync-now");
        await advance(3000);
        for (at = 0; at < cases.length; at++) {
          const [, percent, text] = cases[at];
          await advance(5000);
          const what = JSON.stringify(cases[at][0]);
          t.equal(t.text("sync-progress-text"), text, "text for " + what);
          t.equal(t.visible("sync-bar"), percent !== null, "bar for " + what);
          if (percent !== null) {
            t.equal($("sync-bar").getAttribute("aria-valuenow"), String(percent), "share for " + what);
            t.equal($("sync-bar-fill").style.width, `${percent}%`, "fill for " + what);
          }
          t.expect(!/NaN|-\d/.test(t.text("sync-progress")), "no NaN or negative number for " + what);
        }
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "success", itemsSynced: 3 });
        await advance(5000);
        t.expect(!t.visible("sync-bar") && t.text("sync-progress-text") === "", "done: the bar is gone");
      },
    },
    // The last run's failed companies by name, with what to do, from the moment the view opens.
    company_failures: {
      setup() {
        paired();
        answers.GetSyncStatus = () => ({
          isRunning: false, lastSyncStatus: "success", itemsSynced: 12,
          tally: [{ company: "Sharma Traders", scope: "changes", items: 12 },
                  { company: "Gupta Textiles", scope: "failed", items: 0,
                    reason: "the company \u201cGupta Textiles\u201d is not open in Tally",
                    advice: "Open the company in Tally; the next sync reads it again." }],
        });
      },
      async run() {
        await flush();
        t.expect(t.visible("company-failures"), "failures listed at open");
        t.equal(Array.from($("company-failures").children).map((li) => li.textContent),
                ["Gupta Textiles could not be read, and nothing was changed for it. The company \u201cGupta Textiles\u201d " +
                 "is not open in Tally. Open the company in Tally; the next sync reads it again."], "by name, with what to do");
        answers.SyncNow = () => ({ triggered: true });
        await t.click("sync-now");
        await advance(3000);
        t.hasLog("activity-log", "Sent 12 changes for Sharma Traders.", "info");
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "success", itemsSynced: 1,
                                         tally: [{ company: "Gupta Textiles", scope: "changes", items: 1 }] });
        await t.click("sync-now");
        await advance(3000);
        t.hasLog("activity-log", "Sent 1 change for Gupta Textiles.", "info");
        t.expect(!t.visible("company-failures"), "gone once the company was read");
      },
    },
    log_caps: {
      setup() {
        unpaired();
        answers.TestTallyConnection = () => true;
        answers.SaveConfig = () => null;
      },
      async run() {
        await flush();
        for (let i = 0; i < 8; i++) await t.click("refresh-code");
        t.equal($("pairing-log").children.length, 10, "pairing log capped at 10");
        t.hasLog("pairing-log", "Your pairing code is CODE9.", "success");
        t.expect(t.logs("pairing-log")[0].text === "Your pairing code is CODE9.", "newest first");
        answers.IsPaired = () => true;
        answers.GetConfig = () => PAIRED;
        await advance(3000);
        t.expect(t.visible("main-view"), "paired by the watch");
        for (let i = 0; i < 15; i++) await t.click("test-connection");
        t.equal($("activity-log").children.length, 20, "activity log capped at 20");
        t.equal(t.logs("activity-log")[0].text, "Tally answers at tally.local:9001.", "newest first");
      },
    },
    diagnostics: {
      setup() { paired({ ...PAIRED, diagnosticLoggingUntil: "" }); },
      async run() {
        await flush();
        t.equal(t.text("diagnostics"), "Enable Support Diagnostics", "off at first");
        t.equal(t.text("diagnostics-state"), "Normal logging", "normal");
        await t.click("diagnostics");
        const saved = t.calls("SaveConfig").pop().args[0];
        t.equal(saved, { diagnosticLoggingUntil: "2026-05-01T12:00:00.000Z" }, "two hours, ISO with milliseconds");
        t.equal(t.text("diagnostics"), "Disable Support Diagnostics", "on");
        const end = new Date("2026-05-01T12:00:00.000Z");
        const hhmm = String(end.getHours()).padStart(2, "0") + ":" + String(end.getMinutes()).padStart(2, "0");
        t.equal(t.text("diagnostics-state"), "Debug logging until " + hhmm, "until, local time");
        t.hasLog("activity-log", "Support diagnostics are on for 2 hours.", "info");
        // The window ends: the next status refresh shows normal logging again.
        answers.GetConfig = () => ({ ...PAIRED, diagnosticLoggingUntil: "2026-05-01T12:00:00.000Z" });
        await advance(2 * 60 * 60 * 1000 + 60000);
        t.equal(t.text("diagnostics-state"), "Normal logging", "normal after the end");
        answers.SaveConfig = () => { throw new Error("HTTP request failed: refused"); };
        await t.click("diagnostics");
        t.hasLog("activity-log", "Support diagnostics could not be changed: HTTP request failed: refused.", "error");
        t.equal(t.text("diagnostics"), "Enable Support Diagnostics", "unchanged after a failure");
        t.expect(!t.busy("diagnostics"), "available again");
        answers.SaveConfig = () => null;
        await t.click("diagnostics");
        await t.click("diagnostics");
        t.equal(t.calls("SaveConfig").pop().args[0], { diagnosticLoggingUntil: "" }, "off saves empty");
        t.hasLog("activity-log", "Support diagnostics are off.", "info");
      },
    },
    // What the keyboard and a screen reader get: logs that take the focus and carry their heading's
    // name, a busy button that keeps the focus, a bad port marked on its field, decoration unread.
    keyboard_and_names: {
      setup() {
        paired();
        syncRunsOn();
      },
      async run() {
        await flush();
        const logs = Array.from(document.querySelectorAll("[role=log]"));
        t.equal(logs.length, 2, "two logs");
        for (const log of logs) {
          t.equal(log.tabIndex, 0, "a log takes the focus");
          const heading = $(log.getAttribute("aria-labelledby"));
          t.expect(heading && heading.tagName === "H2" && heading.textContent.length > 0, "a log is named by its heading");
        }
        t.equal(document.querySelector(".badge.ok [aria-hidden=true]").textContent, "●", "the dot is not read");
        t.expect(!document.querySelector(".pairing-code[aria-label]"), "the code is read, not a label instead of it");

        $("sync-now").focus();
        await t.click("sync-now");
        t.expect(document.activeElement === $("sync-now"), "the focus stays on Sync Now");
        t.expect(t.busy("sync-now"), "Sync Now says it is busy");
        await t.click("sync-now");
        t.equal(t.calls("SyncNow").length, 1, "a busy Sync Now ignores a click");

        $("tally-port").value = "70000";
        await t.click("test-connection");
        t.equal($("tally-port").getAttribute("aria-invalid"), "true", "a bad port is marked on its field");
        $("tally-port").value = "9001";
        await t.click("test-connection");
        t.equal($("tally-port").getAttribute("aria-invalid"), "false", "a good port is not");
      },
    },
    // Zoomed to 200 % and 300 % in a 400-pixel window: nothing scrolls sideways at 200 %, the dialog's
    // buttons stay inside its card, and a dialog taller than the window scrolls instead of being cut off.
    zoomed: {
      setup() {
        paired();
        answers.Unpair = () => null;
        answers.GetSyncStatus = () => ({
          isRunning: false, lastSyncStatus: "success", itemsSynced: 1, packageUpdate: "1.1.0",
          tally: [{ company: "Gupta Textiles", scope: "failed", items: 0, reason: "the company is not open in Tally",
                    advice: "Open the company in Tally; the next sync reads it again." }],
        });
      },
      async run() {
        await flush();
        const root = document.documentElement;
        const inside = (inner, outer) => {
          const a = inner.getBoundingClientRect();
          const b = outer.getBoundingClientRect();
          return a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
        };
        // 125 % leaves the 400-pixel window 320 CSS pixels, 200 % 200 and 300 % 133.
        for (const zoom of zoomsToDraw()) {
          root.style.zoom = zoom;
          await flush();
          // Down to 133 CSS pixels nothing scrolls sideways and no word is broken.
          t.expect(root.scrollWidth <= root.clientWidth + 1,
                   `zoom ${zoom}: the page scrolls sideways (${root.scrollWidth} > ${root.clientWidth}: ${widest()})`);
          expectWordsWhole(zoom);
          // Each field at least as wide as its label's text and what it holds, and the two apart.
          const host = $("tally-host").getBoundingClientRect();
          const port = $("tally-port").getBoundingClientRect();
          for (const id of ["tally-host", "tally-port"]) {
            const field = $(id);
            const label = document.querySelector(`label[for="${id}"]`);
            const labelText = document.createRange();
            labelText.selectNodeContents(label);
            // 300 % of the 400-pixel window leaves 133 CSS pixels: four characters are the floor there.
            const needed = Math.max(labelText.getBoundingClientRect().width, 4 * 14);
            t.expect(field.getBoundingClientRect().width >= needed,
                     `zoom ${zoom}: ${id} is ${field.getBoundingClientRect().width} px, narrower than ${needed}`);
          }
          const apart = host.right <= port.left + 0.5 || port.bottom <= host.top + 0.5 || host.bottom <= port.top + 0.5;
          t.expect(apart, `zoom ${zoom}: host and port overlap`);
          $("unpair").focus();
          await t.click("unpair");
          const dialog = document.querySelector(".dialog");
          for (const button of dialog.querySelectorAll("button")) {
            t.expect(inside(button, dialog), `zoom ${zoom}: ${button.id} spills out of the dialog`);
          }
          expectWordsWhole(zoom + " (dialog)");
          const overlay = $("dialog-overlay");
          // The focused button may have scrolled the overlay; scrolled back, the dialog's top shows.
          overlay.scrollTop = 0;
          t.expect(dialog.getBoundingClientRect().top >= overlay.getBoundingClientRect().top - 0.5,
                   `zoom ${zoom}: the dialog's top is cut off`);
          t.expect(overlay.scrollHeight <= overlay.clientHeight || getComputedStyle(overlay).overflowY === "auto",
                   `zoom ${zoom}: a tall dialog cannot be scrolled`);
          await t.click("dialog-cancel");
        }
        root.style.zoom = "";
      },
    },
    accessibility_pairing: {
      setup() { unpaired(); },
      async run() {
        await flush();
        await t.checkAccessibility("pairing view");
      },
    },
    accessibility_main: {
      setup() {
        paired();
        answers.Unpair = () => null;
        answers.GetSyncStatus = () => ({
          isRunning: false, lastSyncStatus: "success", itemsSynced: 1, packageUpdate: "1.1.0",
          tally: [{ company: "Gupta Textiles", scope: "failed", items: 0, reason: "the company is not open in Tally",
                    advice: "Open the company in Tally; the next sync reads it again." }],
        });
      },
      async run() {
        await flush();
        t.expect(t.visible("package-update") && t.visible("company-failures"), "notices shown");
        await t.checkAccessibility("main view");
        answers.SyncNow = () => ({ triggered: true });
        answers.GetSyncStatus = () => ({ isRunning: true, lastSyncStatus: "never", itemsSynced: 0,
          progress: { companyIndex: 1, companyCount: 1, company: "Acme", category: "vouchers",
                      done: 10, total: 40, secondsLeft: 90 } });
        await t.click("sync-now");
        await advance(3000);
        t.expect(t.visible("sync-bar"), "progress bar shown");
        await t.checkAccessibility("main view with a sync's progress");
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "success", itemsSynced: 1 });
        await advance(5000);
        $("unpair").focus();
        await t.click("unpair");
        t.expect(t.visible("dialog-overlay"), "dialog open");
        await t.checkAccessibility("unpair dialog");
      },
    },
    unpair_dialog: {
      setup() { pairedUntilUnpaired(); },
      async run() {
        await flush();
        $("unpair").focus();
        await t.click("unpair");
        t.expect(t.visible("dialog-overlay"), "dialog open");
        t.equal(t.text("dialog-title"), "Unpair this connector?", "title");
        t.equal(t.text("dialog-confirm"), "Unpair", "confirm label");
        t.expect(document.activeElement === $("dialog-cancel"), "the safe answer is focused first");
        t.expect(document.querySelector("main").inert && document.querySelector("header").inert &&
                 document.querySelector("footer").inert, "the page behind the dialog is inert");
        await t.key("Tab");
        t.expect(document.activeElement === $("dialog-confirm"), "tab moves to unpair");
        await t.key("Tab");
        t.expect(document.activeElement === $("dialog-cancel"), "tab stays in the dialog");
        await t.key("Escape");
        t.expect(!t.visible("dialog-overlay"), "escape closes");
        t.expect(document.activeElement === $("unpair"), "focus returns");
        t.expect(!document.querySelector("main").inert, "the page is reachable again");
        await t.click("unpair");
        $("dialog-overlay").dispatchEvent(new MouseEvent("click", { bubbles: true }));
        await flush();
        t.expect(!t.visible("dialog-overlay"), "overlay click closes");
        await t.click("unpair");
        $("dialog-message").dispatchEvent(new MouseEvent("click", { bubbles: true }));
        await flush();
        t.expect(t.visible("dialog-overlay"), "a click inside the card keeps it open");
        await t.click("dialog-cancel");
        t.equal(t.calls("Unpair").length, 0, "no unpair on no");
        t.expect(t.visible("main-view"), "still paired");
        await t.click("unpair");
        answers.IsPaired = () => false;
        answers.GetConfig = () => UNPAIRED;
        await t.click("dialog-confirm");
        t.equal(t.calls("Unpair").length, 1, "unpaired");
        t.expect(t.visible("pairing-view"), "pairing view");
        t.expect(document.activeElement === $("pairing-heading"), "focus moves to the new view's heading");
        t.hasLog("pairing-log", "Unpaired. Enter the new code in the phone app to pair again.", "info");
        t.equal(t.text("pairing-code"), "CODE1", "new code");
        await advance(3000);
        t.equal(t.logs("pairing-log").filter((e) => e.text.startsWith("This connector was unpaired")).length, 0,
                "the watch does not report the user's own unpair as one made elsewhere");
      },
    },
    // The service unpairs while the user reads "Unpair this connector?": the question goes with the
    // view it was about, the focus goes to the pairing view, and nothing answers it afterwards.
    unpair_while_dialog_open: {
      setup() { pairedUntilUnpaired(); },
      async run() {
        await flush();
        $("unpair").focus();
        await t.click("unpair");
        t.expect(t.visible("dialog-overlay"), "dialog open");
        answers.IsPaired = () => false;
        answers.GetConfig = () => UNPAIRED;
        await advance(3000);
        t.expect(t.visible("pairing-view") && !t.visible("main-view"), "pairing view after the service unpaired");
        t.expect(!t.visible("dialog-overlay"), "the stale question is gone");
        t.expect(document.activeElement === $("pairing-heading"), "focus on the pairing view, not the page's body");
        t.expect(!document.querySelector("main").inert, "nothing left inert");
        t.equal(t.calls("InitPairing").length, 1, "one pairing");
        await t.key("Escape");
        await t.key("Enter");
        await t.click("dialog-confirm");
        t.equal(t.calls("InitPairing").length, 1, "no second pairing replaces the code being read");
        t.equal(t.calls("Unpair").length, 0, "nothing unpaired by the page");
        t.equal(t.text("pairing-code"), "CODE1", "the first code stays");
      },
    },
    // A bad port is described by the field itself; Enter in a field tests, as the button does.
    port_field: {
      setup() { paired({ ...PAIRED, lastSyncAt: "" }); },
      async run() {
        await flush();
        t.expect($("last-sync").classList.contains("never"), "\"Never\" is not drawn as a success");
        t.expect(getComputedStyle($("last-sync")).color !== "rgb(74, 222, 128)", "\"Never\" is not in the success green");
        t.equal(getComputedStyle($("tally-port")).colorScheme, "dark", "the field's own parts drawn dark");
        const saves = t.calls("SaveConfig").length;
        $("tally-port").value = "70000";
        $("tally-port").focus();
        await t.key("Enter");
        const field = $("tally-port");
        t.equal(field.getAttribute("aria-invalid"), "true", "marked");
        const describedBy = field.getAttribute("aria-describedby");
        t.expect(describedBy && $(describedBy), "described by an element");
        t.equal(describedBy && $(describedBy).textContent, "Port must be a whole number from 1 to 65535", "described");
        t.expect(describedBy && t.visible(describedBy), "the description is shown beside the field");
        t.equal(t.calls("SaveConfig").length, saves, "nothing saved");
        $("tally-port").value = "9005";
        await t.key("Enter");
        t.equal(t.calls("SaveConfig").pop().args, [{ tallyHost: "tally.local", tallyPort: 9005 }], "Enter saved and tested");
        t.equal(field.getAttribute("aria-invalid"), "false", "no longer marked");
        t.expect(!field.hasAttribute("aria-describedby") && !t.visible("tally-port-error"), "the description goes");
        $("tally-host").value = "10.1.1.1";
        $("tally-host").focus();
        await t.key("Enter");
        t.equal(t.calls("SaveConfig").pop().args, [{ tallyHost: "10.1.1.1", tallyPort: 9005 }], "Enter in the host field too");
      },
    },
    // The pairing view zoomed as the main view is: nothing sideways, the code whole.
    zoomed_pairing: {
      setup() { unpaired(); },
      async run() {
        await flush();
        const root = document.documentElement;
        for (const zoom of zoomsToDraw()) {
          root.style.zoom = zoom;
          await flush();
          t.expect(root.scrollWidth <= root.clientWidth + 1,
                   `zoom ${zoom}: the pairing view scrolls sideways (${root.scrollWidth} > ${root.clientWidth}: ${widest()})`);
          const code = $("pairing-code").getBoundingClientRect();
          const card = $("pairing-code").closest(".card").getBoundingClientRect();
          t.expect(code.left >= card.left - 0.5 && code.right <= card.right + 0.5, `zoom ${zoom}: the code spills out`);
          t.equal($("pairing-code").getClientRects().length, 1, `zoom ${zoom}: the code is kept on one line`);
          expectWordsWhole(zoom);
        }
        root.style.zoom = "";
      },
    },
    // An install the package manager owns: the page says a newer release is there and how the
    // administrator installs it.
    package_update: {
      setup() {
        paired();
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "never", itemsSynced: 0,
                                         packageUpdate: "1.1.0" });
      },
      async run() {
        await flush();
        t.expect(t.visible("package-update"), "the newer release is shown when the view opens");
        t.equal(t.text("package-update-text"), "Version 1.1.0 is available. An administrator installs it with " +
                "this command:", "what to do");
        t.equal(t.text("update-command"), "sudo apt update && sudo apt install brenvault brenvault-desktop",
                "the command, whole");
        // The engine may refuse the clipboard to a page: then the command is selected for Ctrl+C.
        let copied = null;
        Object.defineProperty(navigator, "clipboard", { configurable: true,
          value: { writeText: (text) => { copied = text; return Promise.resolve(); } } });
        await t.click("copy-command");
        t.equal(copied, "sudo apt update && sudo apt install brenvault brenvault-desktop", "copied");
        t.equal(t.text("copy-command"), "Copied", "says so");
        Object.defineProperty(navigator, "clipboard", { configurable: true,
          value: { writeText: () => Promise.reject(new Error("not allowed")) } });
        await t.click("copy-command");
        t.equal(window.getSelection().toString(), "sudo apt update && sudo apt install brenvault brenvault-desktop",
                "selected instead");
        // A notice that comes later (after a sync, the minute's refresh) leaves Sync Now where it was.
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "never", itemsSynced: 0 });
        await advance(60000);
        t.expect(!t.visible("package-update"), "gone when the status no longer offers it");
        const before = $("sync-now").getBoundingClientRect().top;
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "never", itemsSynced: 0,
                                         packageUpdate: "1.1.0" });
        await advance(60000);
        t.expect(t.visible("package-update"), "shown again");
        t.equal($("sync-now").getBoundingClientRect().top, before, "Sync Now did not move");
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "never", itemsSynced: 0,
                                         refusedRelease: "1.2.0: the manifest is not signed",
                                         releaseSignedBy: "release-1" });
        await advance(60000);
        t.expect(!t.visible("package-update"), "gone once installed");
        t.equal(t.text("refused-release"), "An offered update was not installed: 1.2.0: the manifest is not signed.",
                "a refused release says why");
        t.equal(t.text("release-signature"), "This release is signed by the release key release-1.",
                "which key signed what is installed");
        t.expect(!t.visible("test-build"), "a release build says nothing of test keys");
        answers.GetSyncStatus = () => ({ isRunning: false, lastSyncStatus: "never", itemsSynced: 0,
                                         testBuild: true });
        await advance(60000);
        t.equal(t.text("test-build"), "Test build: trusts this checkout’s test key.", "a test build says so");
        t.expect(t.visible("test-build"), "where the release notes are");
      },
    },
    // Quit is on the page too, under either view, not only in the tray's menu.
    quit_from_the_page: {
      setup() {
        unpaired();
        answers.Quit = () => null;
      },
      async run() {
        await flush();
        t.expect(t.visible("pairing-view") && t.visible("quit"), "Quit shown with the pairing view");
        await t.click("quit");
        t.equal(t.calls("Quit").length, 1, "the app is asked to quit");
      },
    },
    // The page's own typefaces come with it: served from the app's files and used, whatever the
    // machine has installed.
    typefaces: {
      setup() { paired(); },
      async run() {
        await flush();
        for (const [family, weights] of [["Instrument Sans", [400, 500, 600]], ["DM Mono", [400, 500]]]) {
          for (const weight of weights) {
            const faces = await document.fonts.load(`${weight} 14px "${family}"`, "Acme Traders \u0100");
            t.expect(faces.length >= 1, `${family} ${weight}: no face loaded`);
            for (const face of faces) t.equal(face.status, "loaded", `${family} ${weight} ${face.unicodeRange}`);
          }
        }
        t.expect(getComputedStyle(document.body).fontFamily.startsWith('"Instrument Sans"'), "the page's text face");
        t.expect(getComputedStyle($("connector-id")).fontFamily.startsWith('"DM Mono"'), "the page's figure face");
      },
    },
    // The page's policy: no inline script, nothing from the network, whatever is injected into it.
    content_policy: {
      setup() { paired(); },
      async run() {
        await flush();
        const blocked = [];
        document.addEventListener("securitypolicyviolation", (event) => blocked.push(event.effectiveDirective));
        const inline = document.createElement("script");
        inline.textContent = "window.__inlineRan = true;";
        document.body.appendChild(inline);
        t.expect(window.__inlineRan !== true, "an injected inline script ran");
        try { await fetch("http://127.0.0.1:9/"); } catch (error) { /* refused either way */ }
        const image = new Image();
        image.src = "https://example.invalid/pixel.png";
        document.body.appendChild(image);
        await new Promise((resolve) => realSetTimeout(resolve, 300));
        for (const directive of ["script-src", "connect-src", "img-src"]) {
          t.expect(blocked.some((d) => d.startsWith(directive)), directive + " not enforced: " + JSON.stringify(blocked));
        }
      },
    },
  };

  const name = new URLSearchParams(window.location.search).get("scenario");
  const scenario = scenarios[name];
  if (!scenario) {
    realSetTimeout(() => report({ ok: false, failures: ["unknown scenario " + name], scenarios: Object.keys(scenarios) }), 0);
    return;
  }
  scenario.setup();
  window.addEventListener("DOMContentLoaded", async () => {
    try {
      await scenario.run();
    } catch (failure) {
      failures.push("threw: " + (failure && failure.stack ? failure.stack : String(failure)));
    }
    report({ ok: failures.length === 0, failures });
  });
})();
