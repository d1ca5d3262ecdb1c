// The connector window: pairing, the Tally address, syncs and their outcome, support diagnostics.
"use strict";
(() => {
  const App = window.brenvault.App;
  const PAIRING_POLL_MS = 3000;
  const PAIRING_WATCH_MS = 3000;
  const STATUS_REFRESH_MS = 60000;
  const SYNC_FIRST_CHECK_MS = 3000;
  const SYNC_CHECK_MS = 5000;
  const SYNC_MAX_CHECKS = 24;
  const ACTIVITY_LOG_CAP = 20;
  const PAIRING_LOG_CAP = 10;
  const DIAGNOSTICS_MS = 2 * 60 * 60 * 1000;
  const CATEGORY_NAMES = {
    groups: "groups", ledgers: "ledgers", stock: "stock items", vouchers: "vouchers",
    outstanding: "outstanding bills", profitAndLoss: "profit and loss", import: "waiting for the cloud’s import",
  };

  const state = {
    config: {},
    pollToken: null,
    view: "pairing",
    pairingPoll: null,
    statusRefresh: null,
    pairingWatch: null,
    dialog: null,
  };
  const $ = (id) => document.getElementById(id);

  const errorText = (error) => (error instanceof Error ? error.message : String(error));
  // "What failed: why." as one sentence.
  const because = (what, error) => `${what}: ${sentence(errorText(error)) || "no reason given."}`;
  const two = (n) => String(n).padStart(2, "0");
  const clock = (d) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  const grouped = (n) => Math.trunc(n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  const plural = (n, one, many) => `${grouped(n)} ${n === 1 ? one : many}`;
  const MONTH_SECONDS = 30 * 24 * 3600;
  const wholeNumber = (value) => typeof value === "number" && Number.isFinite(value) && Number.isInteger(value);

  function addLog(list, cap, message, kind) {
    const entry = document.createElement("li");
    entry.className = kind;
    entry.textContent = `[${clock(new Date())}] ${message}`;
    list.prepend(entry);
    while (list.children.length > cap) list.lastElementChild.remove();
  }
  const pairingLog = (message, kind) => addLog($("pairing-log"), PAIRING_LOG_CAP, message, kind);
  const activityLog = (message, kind) => addLog($("activity-log"), ACTIVITY_LOG_CAP, message, kind);

  // A busy button stays focusable (a disabled one drops the keyboard's focus to the page): it says it
  // is unavailable and ignores clicks until it is free again.
  const setBusy = (button, busy) => button.setAttribute("aria-disabled", busy ? "true" : "false");
  const isBusy = (button) => button.getAttribute("aria-disabled") === "true";

  // The page behind an open dialog can be neither read nor reached.
  const setBackgroundInert = (inert) => {
    for (const part of document.querySelectorAll("body > header, body > main, body > footer")) part.inert = inert;
  };

  // ---- confirmation dialog ----
  function setUpDialog() {
    const overlay = $("dialog-overlay");
    $("dialog-confirm").addEventListener("click", () => answerDialog(true));
    $("dialog-cancel").addEventListener("click", () => answerDialog(false));
    overlay.addEventListener("click", (event) => { if (event.target === overlay) answerDialog(false); });
    document.addEventListener("keydown", (event) => {
      if (!state.dialog) return;
      if (event.key === "Escape") {
        event.preventDefault();
        answerDialog(false);
      } else if (event.key === "Tab") {
        // Keeps the focus on the dialog's two buttons while it is open.
        event.preventDefault();
        const cancel = $("dialog-cancel");
        const confirm = $("dialog-confirm");
        (document.activeElement === confirm ? cancel : confirm).focus();
      }
    });
  }

  function answerDialog(yes, returnFocus = true) {
    const open = state.dialog;
    if (!open) return;
    state.dialog = null;
    $("dialog-overlay").hidden = true;
    setBackgroundInert(false);
    if (returnFocus && open.returnFocus && typeof open.returnFocus.focus === "function") open.returnFocus.focus();
    open.resolve(yes);
  }

  function confirmDialog({ title, message, confirmLabel = "Confirm", cancelLabel = "Cancel" }) {
    answerDialog(false);
    return new Promise((resolve) => {
      state.dialog = { resolve, returnFocus: document.activeElement };
      $("dialog-title").textContent = title;
      $("dialog-message").textContent = message;
      $("dialog-confirm").textContent = confirmLabel;
      $("dialog-cancel").textContent = cancelLabel;
      $("dialog-overlay").hidden = false;
      setBackgroundInert(true);
      // The safe answer first: Enter right after the dialog opens must not do the irreversible thing.
      $("dialog-cancel").focus();
    });
  }

  // ---- views ----
  function showConnectorId() {
    if (state.config && state.config.connectorId) $("connector-id").textContent = "ID: " + state.config.connectorId;
  }

  // A view that replaces the one holding the focus takes the focus to its heading, so the keyboard
  // and a screen reader start there instead of at the top of the page.
  function moveFocusInto(view, heading) {
    const focused = document.activeElement;
    if (focused && focused !== document.body && !view.contains(focused)) $(heading).focus();
  }

  function showPairingView() {
    stopStatusRefresh();
    state.view = "pairing";
    // A question about the paired connector (Unpair?) means nothing once it is no longer paired: it is
    // answered no, and the focus goes to the view that replaced it rather than to a hidden button.
    const askedAboutMainView = state.dialog !== null;
    answerDialog(false, false);
    $("main-view").hidden = true;
    $("pairing-view").hidden = false;
    if (askedAboutMainView) $("pairing-heading").focus();
    else moveFocusInto($("pairing-view"), "pairing-heading");
  }

  function showMainView() {
    stopPairingPoll();
    state.view = "main";
    const hadFocus = $("pairing-view").contains(document.activeElement);
    $("pairing-view").hidden = true;
    $("main-view").hidden = false;
    if (hadFocus) $("main-heading").focus();
    showConnectorId();
    $("tally-host").value = state.config.tallyHost || "localhost";
    $("tally-port").value = state.config.tallyPort || 9000;
    refreshDiagnostics();
    refreshLastSync();
    startStatusRefresh();
    activityLog("Ready.", "info");
    // Update notices and last run's failures are there when the view opens, not a minute later.
    refreshSyncStatus();
    testConnection();
  }

  // ---- start check and pairing-state watch ----
  async function startCheck() {
    try {
      state.config = (await App.GetConfig()) || {};
      showConnectorId();
      if (await App.IsPaired()) {
        showMainView();
      } else {
        showPairingView();
        startPairing();
      }
    } catch (error) {
      pairingLog(because("The connector’s settings could not be read", error), "error");
    }
  }

  async function checkPairedState() {
    try {
      const paired = await App.IsPaired();
      if (!paired && state.view === "main") {
        showPairingView();
        if (!state.pairingPoll) {
          pairingLog("This connector was unpaired. Enter the new code in the phone app to pair it again.", "info");
          startPairing();
        }
      } else if (paired && state.view === "pairing") {
        state.config = (await App.GetConfig()) || {};
        if (state.view === "pairing") showMainView();
      }
    } catch (error) {
      console.error("Pairing state check failed:", error);
    }
  }

  function startPairingWatch() {
    state.pairingWatch = setInterval(checkPairedState, PAIRING_WATCH_MS);
    window.addEventListener("focus", checkPairedState);
  }

  // ---- pairing ----
  function setPairingStatus(text, busy, isError) {
    $("pairing-status-text").textContent = text;
    $("pairing-spinner").hidden = !busy;
    $("pairing-status").classList.toggle("error", Boolean(isError));
  }

  async function startPairing() {
    pairingLog("Getting a pairing code…", "info");
    $("pairing-code").textContent = "------";
    setPairingStatus("Generating code…", true, false);
    try {
      const answer = await App.InitPairing();
      if (state.view !== "pairing") return;
      $("pairing-code").textContent = answer.pairing_code;
      state.pollToken = answer.poll_token;
      $("restore-badge").hidden = !answer.restore_mode;
      pairingLog(`Your pairing code is ${answer.pairing_code}.`, "success");
      setPairingStatus("Waiting for pairing…", true, false);
      startPairingPoll();
    } catch (error) {
      pairingLog(because("No pairing code could be had", error), "error");
      setPairingStatus("Failed to generate code", false, true);
    }
  }

  function startPairingPoll() {
    stopPairingPoll();
    const timer = setInterval(() => pollPairing(timer), PAIRING_POLL_MS);
    state.pairingPoll = timer;
  }

  function stopPairingPoll() {
    if (state.pairingPoll) clearInterval(state.pairingPoll);
    state.pairingPoll = null;
  }

  async function pollPairing(timer) {
    const token = state.pollToken;
    try {
      const answer = await App.PollPairingStatus(token);
      // An answer for a poll that a newer code or a claim already replaced is stale.
      if (state.pairingPoll !== timer || state.pollToken !== token) return;
      if (answer.status === "CLAIMED") {
        pairingLog("Paired. This connector now syncs to your account.", "success");
        stopPairingPoll();
        state.config = (await App.GetConfig()) || {};
        showMainView();
      } else if (answer.status === "EXPIRED") {
        pairingLog("The code expired. Select Refresh Code for a new one.", "error");
        setPairingStatus("Code expired – select Refresh Code", false, true);
        stopPairingPoll();
      }
    } catch (error) {
      console.error("Pairing poll failed:", error);
    }
  }

  // ---- main view ----
  // The state in a word or two, and beside it, when something is wrong, what to do about it.
  function setTallyState(text, kind, advice = "") {
    const element = $("tally-state");
    element.textContent = text;
    element.className = "state " + kind;
    $("tally-advice").textContent = advice;
    $("tally-advice").hidden = advice === "";
  }

  // The field says what is wrong with it, to the eye and to a screen reader, where the user is.
  function showPortError(message) {
    const field = $("tally-port");
    const error = $("tally-port-error");
    error.textContent = message;
    error.hidden = !message;
    field.setAttribute("aria-invalid", message ? "true" : "false");
    if (message) field.setAttribute("aria-describedby", "tally-port-error");
    else field.removeAttribute("aria-describedby");
  }

  async function testConnection() {
    const host = $("tally-host").value.trim();
    const portText = $("tally-port").value.trim();
    const port = Number(portText);
    const badPort = !/^\d+$/.test(portText) || port < 1 || port > 65535;
    showPortError(badPort ? "Port must be a whole number from 1 to 65535" : "");
    if (badPort) {
      activityLog("Port must be a whole number from 1 to 65535", "error");
      $("tally-port").focus();
      return;
    }
    activityLog(`Testing ${host}:${port}…`, "info");
    setTallyState("Connecting…", "pending");
    try {
      await App.SaveConfig({ tallyHost: host, tallyPort: port });
    } catch (error) {
      // No test without the new address: say why, rather than leave "Connecting…" standing.
      setTallyState("Error", "error");
      activityLog(because("The Tally address could not be saved", error), "error");
      return;
    }
    state.config.tallyHost = host;
    state.config.tallyPort = port;
    try {
      if (await App.TestTallyConnection()) {
        setTallyState("Connected", "ok");
        activityLog(`Tally answers at ${host}:${port}.`, "success");
      } else {
        const advice = `Tally does not answer at ${host}:${port}. Check that Tally is running with a company open, ` +
                       `that its HTTP server is enabled on port ${port}, and that the address is right.`;
        setTallyState("Not answering", "error", advice);
        activityLog(advice, "error");
      }
    } catch (error) {
      setTallyState("Error", "error", because("The connection test failed", error));
      activityLog(because("The connection test failed", error), "error");
    }
  }

  // "Never" is not a success: only a time is drawn in the success colour.
  function showLastSync(text) {
    $("last-sync").textContent = text;
    $("last-sync").classList.toggle("never", text === "Never");
  }

  function refreshLastSync() {
    const at = state.config.lastSyncAt;
    if (!at) return;
    const when = new Date(at);
    if (Number.isNaN(when.getTime())) return;
    const minutes = Math.floor((Date.now() - when.getTime()) / 60000);
    const hours = Math.floor(minutes / 60);
    let text;
    if (minutes < 1) text = "Just now";
    else if (minutes < 60) text = minutes + "m ago";
    else if (hours < 24) text = hours + "h ago";
    else text = when.toLocaleDateString();
    showLastSync(text);
  }

  function diagnosticsUntil() {
    const until = state.config.diagnosticLoggingUntil;
    if (!until) return null;
    const when = new Date(until);
    return !Number.isNaN(when.getTime()) && when.getTime() > Date.now() ? when : null;
  }

  function refreshDiagnostics() {
    const until = diagnosticsUntil();
    $("diagnostics").textContent = until ? "Disable Support Diagnostics" : "Enable Support Diagnostics";
    const line = $("diagnostics-state");
    line.textContent = until ? `Debug logging until ${two(until.getHours())}:${two(until.getMinutes())}` : "Normal logging";
    line.classList.toggle("active", Boolean(until));
  }

  async function toggleDiagnostics() {
    const button = $("diagnostics");
    const value = diagnosticsUntil() ? "" : new Date(Date.now() + DIAGNOSTICS_MS).toISOString();
    if (isBusy(button)) return;
    setBusy(button, true);
    try {
      await App.SaveConfig({ diagnosticLoggingUntil: value });
      state.config.diagnosticLoggingUntil = value;
      refreshDiagnostics();
      activityLog(value ? "Support diagnostics are on for 2 hours." : "Support diagnostics are off.", "info");
    } catch (error) {
      activityLog(because("Support diagnostics could not be changed", error), "error");
      refreshDiagnostics();
    } finally {
      setBusy(button, false);
    }
  }

  async function refreshStatus() {
    try {
      const config = (await App.GetConfig()) || {};
      state.config.lastSyncAt = config.lastSyncAt;
      state.config.lastSyncStatus = config.lastSyncStatus;
      state.config.diagnosticLoggingUntil = config.diagnosticLoggingUntil;
      refreshLastSync();
      refreshDiagnostics();
    } catch (error) {
      console.error("Status refresh failed:", error);
    }
    // While a sync runs its own checks read the status (and this with it).
    if (!isBusy($("sync-now"))) await refreshSyncStatus();
  }

  async function refreshSyncStatus() {
    try {
      const status = await App.GetSyncStatus();
      if (!status) return;
      showUpdateNotes(status);
      if (!status.isRunning) showCompanyFailures(status.tally);
    } catch (error) {
      console.error("Sync status unavailable:", error);
    }
  }

  // Each company the last run could not read, by name, with what to do about it.
  function showCompanyFailures(accesses) {
    const list = $("company-failures");
    const failed = Array.isArray(accesses) ? accesses.filter((a) => a && a.scope === "failed") : [];
    list.replaceChildren(...failed.map((access) => {
      const item = document.createElement("li");
      item.textContent = failedCompanyText(access);
      return item;
    }));
    list.hidden = failed.length === 0;
  }

  function showUpdateNotes(status) {
    showPackageUpdate(status.packageUpdate);
    // A release that is not signed by the release key is never installed; the reason is the check's.
    const refused = $("refused-release");
    refused.hidden = !status.refusedRelease;
    refused.textContent = status.refusedRelease ? `An offered update was not installed: ${status.refusedRelease}.` : "";
    const signature = $("release-signature");
    signature.hidden = !status.releaseSignedBy;
    signature.textContent = status.releaseSignedBy ? `This release is signed by the release key ${status.releaseSignedBy}.` : "";
    // A build made for testing trusts a key of its own checkout too: it says so, where a user looks.
    $("test-build").hidden = !status.testBuild;
  }

  // An install the package manager owns is updated by the administrator with it, not by the app.
  function showPackageUpdate(version) {
    const note = $("package-update");
    note.hidden = !version;
    if (!version) return;
    $("package-update-text").textContent = `Version ${version} is available. An administrator installs it with this command:`;
  }

  // The clipboard where the engine gives one; else the command is selected for Ctrl+C.
  async function copyCommand() {
    const button = $("copy-command");
    const command = $("update-command").textContent;
    try {
      await navigator.clipboard.writeText(command);
      button.textContent = "Copied";
    } catch (error) {
      const range = document.createRange();
      range.selectNodeContents($("update-command"));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      button.textContent = "Selected: press Ctrl+C";
    }
  }

  function startStatusRefresh() {
    stopStatusRefresh();
    state.statusRefresh = setInterval(refreshStatus, STATUS_REFRESH_MS);
  }

  function stopStatusRefresh() {
    if (state.statusRefresh) clearInterval(state.statusRefresh);
    state.statusRefresh = null;
  }

  // ---- sync ----
  function restoreSyncButton() {
    const button = $("sync-now");
    button.textContent = "Sync Now";
    setBusy(button, false);
    showProgress(null);
  }

  function timeLeftText(seconds) {
    if (seconds < 60) return "less than a minute left";
    const minutes = Math.round(seconds / 60);
    if (minutes < 90) return `about ${minutes} min left`;
    return `about ${Math.floor(minutes / 60)} h ${minutes % 60} min left`;
  }

  // The share done, when the status gives a sane one: a whole count of a positive total.
  function shareDone(progress) {
    const { done, total, secondsLeft } = progress;
    if (!wholeNumber(done) || !wholeNumber(total) || total <= 0 || done < 0 || done > total) return null;
    const left = wholeNumber(secondsLeft) && secondsLeft >= 0 && secondsLeft <= MONTH_SECONDS ? secondsLeft : null;
    return { done, total, percent: Math.floor((done * 100) / total), left };
  }

  function showProgress(progress) {
    const bar = $("sync-bar");
    const text = $("sync-progress-text");
    if (!progress || typeof progress !== "object" || !progress.companyCount) {
      bar.hidden = true;
      text.textContent = "";
      return;
    }
    const category = CATEGORY_NAMES[progress.category] || progress.category || "";
    const company = progress.company ? ` (${progress.company})` : "";
    let line = `Company ${progress.companyIndex} of ${progress.companyCount}${company}` + (category ? `: ${category}` : "");
    const share = shareDone(progress);
    bar.hidden = !share;
    if (share) {
      bar.setAttribute("aria-valuenow", String(share.percent));
      bar.setAttribute("aria-valuetext", `${share.percent}%`);
      $("sync-bar-fill").style.width = `${share.percent}%`;
      line += `, ${grouped(share.done)} of ${grouped(share.total)}`;
      if (share.left !== null) line += ` – ${timeLeftText(share.left)}`;
    }
    text.textContent = line;
  }

  async function syncNow() {
    const button = $("sync-now");
    if (isBusy(button)) return;
    setBusy(button, true);
    button.textContent = "Syncing…";
    activityLog("Starting a sync…", "info");
    let answer;
    try {
      answer = await App.SyncNow();
    } catch (error) {
      activityLog(because("The sync could not be started", error), "error");
      restoreSyncButton();
      return;
    }
    if (answer && answer.error) {
      activityLog(because("The sync could not be started", answer.error), "error");
      restoreSyncButton();
    } else if (answer && answer.triggered) {
      activityLog("The sync has started.", "info");
      waitForSync();
    } else {
      activityLog("The service did not start a sync.", "error");
      restoreSyncButton();
    }
  }

  // A first sync of a big company runs for tens of minutes: the page follows it while the service
  // says it runs. Only checks that get no answer count, so a service that stopped answering is not
  // waited for without end.
  function waitForSync() {
    let unanswered = 0;
    const check = async () => {
      let status = null;
      try {
        status = await App.GetSyncStatus();
      } catch (error) {
        console.error("Sync status check failed:", error);
      }
      if (status) {
        unanswered = 0;
        showUpdateNotes(status);
        if (!status.isRunning) {
          finishSync(status);
          return;
        }
        showProgress(status.progress);
      } else if (++unanswered >= SYNC_MAX_CHECKS) {
        activityLog("The service stopped answering during the sync. The sync goes on by itself; its outcome shows here once the service answers.", "error");
        restoreSyncButton();
        return;
      }
      setTimeout(check, SYNC_CHECK_MS);
    };
    setTimeout(check, SYNC_FIRST_CHECK_MS);
  }

  // A company the run could not read: its name, why, and what to do.
  function failedCompanyText(access) {
    const reason = access.reason ? ` ${sentence(access.reason)}` : "";
    const advice = access.advice ? ` ${sentence(access.advice)}` : "";
    return `${access.company} could not be read, and nothing was changed for it.${reason}${advice}`;
  }

  // A text the service words, as a sentence: a capital first, a full stop last.
  function sentence(text) {
    const trimmed = String(text).trim();
    if (trimmed === "") return "";
    const capital = trimmed[0].toUpperCase() + trimmed.slice(1);
    return /[.!?]$/.test(capital) ? capital : capital + ".";
  }

  // What the run asked of Tally for each company, in sentences.
  function tallyAccessText(access) {
    const name = access.company;
    const items = wholeNumber(access.items) ? access.items : 0;
    const why = access.reason ? ` (${access.reason.replace(/_/g, " ")})` : "";
    switch (access.scope) {
      case "failed":
        return failedCompanyText(access);
      case "probed_only":
        return `Nothing had changed in Tally for ${name}.`;
      case "changes":
        return items === 0 ? `Checked ${name}: nothing to send.` : `Sent ${plural(items, "change", "changes")} for ${name}.`;
      case "full_voucher_scan":
        return `Checked every voucher of ${name}${why} and sent ${plural(items, "change", "changes")}.`;
      default:
        return `Read ${name} whole from Tally${why} and sent ${plural(items, "record", "records")}.`;
    }
  }

  function finishSync(status) {
    const accesses = Array.isArray(status.tally) ? status.tally : [];
    if (status.lastSyncStatus === "success") {
      showLastSync("Just now");
      const items = wholeNumber(status.itemsSynced) ? status.itemsSynced : 0;
      activityLog(`The sync finished: ${plural(items, "record", "records")} sent.`, "success");
      for (const access of accesses) {
        activityLog(tallyAccessText(access), access.scope === "failed" ? "error" : "info");
      }
      state.config.lastSyncAt = status.lastSyncAt;
    } else if (status.lastSyncStatus === "error") {
      activityLog("The sync failed. " + sentence(status.lastError || "The service gave no reason."), "error");
      for (const access of accesses) {
        if (access.scope === "failed") activityLog(tallyAccessText(access), "error");
      }
    }
    showCompanyFailures(accesses);
    restoreSyncButton();
  }

  // ---- unpair ----
  async function unpair() {
    const yes = await confirmDialog({
      title: "Unpair this connector?",
      message: "You will need to pair again from your phone before this device can sync.",
      confirmLabel: "Unpair",
    });
    if (!yes) return;
    try {
      await App.Unpair();
      state.config = (await App.GetConfig()) || {};
    } catch (error) {
      activityLog(because("The connector could not be unpaired", error), "error");
      return;
    }
    showPairingView();
    startPairing();
    pairingLog("Unpaired. Enter the new code in the phone app to pair again.", "info");
  }

  function setUpControls() {
    $("refresh-code").addEventListener("click", () => startPairing());
    $("test-connection").addEventListener("click", () => testConnection());
    // Enter in either field tests the address, as the button does.
    for (const field of ["tally-host", "tally-port"]) {
      $(field).addEventListener("keydown", (event) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        testConnection();
      });
    }
    $("sync-now").addEventListener("click", () => syncNow());
    $("copy-command").addEventListener("click", () => copyCommand());
    $("diagnostics").addEventListener("click", () => toggleDiagnostics());
    $("unpair").addEventListener("click", () => unpair());
    // As the tray's Quit: the program ends, the service syncs on.
    $("quit").addEventListener("click", () => App.Quit().catch((error) => console.error("Quit failed:", error)));
  }

  setUpDialog();
  setUpControls();
  startCheck();
  startPairingWatch();
})();
