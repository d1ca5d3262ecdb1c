// The app's operations as methods: window.brenvault.App.GetConfig() and so on, each a promise.
(() => {
  "use strict";
  const operations = ["ShowWindow", "HideWindow", "Quit", "GetConfig", "SaveConfig", "IsPaired", "InitPairing",
                      "PollPairingStatus", "Unpair", "TestTallyConnection", "SyncNow", "GetSyncStatus",
                      "CheckForUpdates"];
  const app = {};
  for (const name of operations) app[name] = (...args) => window.brenvaultBridge.call(name, args);
  window.brenvault = Object.freeze({ App: Object.freeze(app) });
})();
