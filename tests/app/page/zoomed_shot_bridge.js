// A stand-in app for pictures of the page at 200 % zoom (scripts/screenshot): answers every call at once
// with the data of the view named in the address (?view=pairing, main, dialog or progress; the dialog is
// the main view asking to unpair, the progress a first sync partway through its vouchers).
(() => {
  "use strict";
  const view = new URLSearchParams(location.search).get("view") || "pairing";
  const paired = view !== "pairing";
  const answers = {
    GetConfig: { connectorId: "vm-K7Q2XM", tallyHost: paired ? "192.168.1.20" : "", tallyPort: paired ? 9000 : 0,
                 lastSyncStatus: paired ? "success" : "never", lastSyncTime: "2026-12-17T09:30:00Z" },
    IsPaired: paired,
    InitPairing: { pairing_code: "K7Q2XM", poll_token: "token", expires_in: 600, restore_mode: false },
    PollPairingStatus: { status: "PENDING" },
    TestTallyConnection: true,
    GetSyncStatus: view === "progress"
      ? { isRunning: true, lastSyncStatus: "never", itemsSynced: 0,
          progress: { companyIndex: 1, companyCount: 2, company: "Sharma Traders", category: "vouchers",
                      done: 412000, total: 1000000, secondsLeft: 1260 } }
      : { isRunning: false, lastSyncStatus: "success", itemsSynced: 20412 },
    SyncNow: { triggered: true },
    SaveConfig: null,
    CheckForUpdates: null,
  };
  window.brenvaultBridge = {
    call(name) {
      return name in answers ? Promise.resolve(answers[name]) : Promise.reject(new Error("not in this picture"));
    },
  };
  if (view === "dialog" || view === "progress") {
    const button = view === "dialog" ? "unpair" : "sync-now";
    window.addEventListener("load", () => setTimeout(() => document.getElementById(button).click(), 1000));
  }
})();
