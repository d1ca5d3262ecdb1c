// Runs the Windows bridge (bridge/ipc.js) and the app's operations (bridge/runtime.js) against the
// stub and writes the outcome into #results for the test program to read from the dumped page.
(async () => {
  "use strict";
  const results = [];
  const check = (name, ok, detail) => results.push({ name, ok: Boolean(ok), detail: String(detail ?? "") });
  const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
  const App = window.brenvault && window.brenvault.App;
  const webview = window.chrome && window.chrome.webview;
  try {
    if (!webview) {
      const outcome = await settle(App.GetConfig());
      check("no bridge: the call fails with a clear error",
            outcome.error instanceof Error && outcome.error.message === "The app bridge is not available",
            outcome.error && outcome.error.message);
    } else {
      // The host answers by operation: a value, an error, an empty answer; Hold waits for Release.
      const held = [];
      webview.host = (message) => {
        const { id, name, args } = message;
        if (name === "GetConfig") webview.answer({ id, ok: true, result: { tallyPort: 9000, args } });
        else if (name === "SaveConfig") webview.answer({ id, ok: false, error: "cannot save: disk full" });
        else if (name === "Quit") webview.answer({ id, ok: true });
        else if (name === "IsPaired") webview.answer({ id, ok: true, result: null });
        else if (name === "SyncNow") held.push(id);
        else if (name === "GetSyncStatus") webview.answer({ id, ok: false });
      };

      const config = await settle(App.GetConfig("a", 2));
      check("a value comes back", config.value && config.value.tallyPort === 9000, JSON.stringify(config.value));
      check("the arguments travel as an array", JSON.stringify(config.value && config.value.args) === '["a",2]',
            JSON.stringify(config.value && config.value.args));
      const sent = webview.sent[webview.sent.length - 1];
      check("one message per call: {id, name, args}",
            typeof sent.id === "number" && sent.name === "GetConfig" && Array.isArray(sent.args),
            JSON.stringify(sent));

      const save = await settle(App.SaveConfig({}));
      check("an error answer rejects with its text",
            save.error instanceof Error && save.error.message === "cannot save: disk full", save.error);
      const quit = await settle(App.Quit());
      check("an empty answer resolves to undefined", "value" in quit && quit.value === undefined, quit.value);
      const paired = await settle(App.IsPaired());
      check("a null result stays null", "value" in paired && paired.value === null, paired.value);
      const status = await settle(App.GetSyncStatus());
      check("an error answer without text still rejects", status.error instanceof Error, status.error);

      // Answers in another order than the calls settle the right calls.
      const first = App.SyncNow();
      const second = App.SyncNow();
      await new Promise((resolve) => setTimeout(resolve, 10));
      check("both held calls were sent", held.length === 2, held.length);
      webview.answer({ id: held[1], ok: true, result: "second" });
      webview.answer({ id: held[0], ok: true, result: "first" });
      const [a, b] = await Promise.all([first, second]);
      check("answers out of order reach their own calls", a === "first" && b === "second", a + "," + b);

      // Stray messages are ignored: unknown ids, answers already given, anything not an answer.
      webview.answer({ id: 999, ok: true, result: "stray" });
      webview.answer({ id: held[0], ok: true, result: "again" });
      webview.answer("just text");
      webview.answer(null);
      const after = await settle(App.GetConfig());
      check("stray messages change nothing", after.value && after.value.tallyPort === 9000, JSON.stringify(after));

      webview.failNext = true;
      const refused = await settle(App.GetConfig());
      check("a refused postMessage rejects the call",
            refused.error instanceof Error && refused.error.message === "the host is gone", refused.error);
      const operations = Object.keys(App);
      check("every operation is there and the object is frozen",
            operations.length === 13 && Object.isFrozen(App) && Object.isFrozen(window.brenvault),
            operations.join(","));
    }
  } catch (failure) {
    check("no exception", false, failure && failure.stack);
  }
  document.getElementById("results").textContent = JSON.stringify({ done: true, results });
})();
