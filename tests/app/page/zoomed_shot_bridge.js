// A stand-in app for pictures of the page at 200 % zoom (scripts/screenshot): answers every call at once
// with the data of the view named in the address (?view=pairing, main or dialog; the dialog is the
// main view asking to unpair).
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
    GetSyncStatus: { isRunning: false, lastSyncStatus: "success", itemsSynced: 20412 },
    SyncNow: { triggered: true },
    SaveConfig: null,
    CheckForUpdates: null,
  };
  window.brenvaultBridge = {
    call(name) {
      return name in answers ? Promise.resolve(answers[name]) : Promise.reject(new Error("not in this picture"));
    },
  };
  if (view === "dialog") {
    window.addEventListener("load", () => setTimeout(() => document.getElementById("unpair").click(), 1000));
  }
})();
