// The page's way to the app on Windows: each call is one web message {id, name, args} through
// WebView2's chrome.webview; the app answers with a message {id, ok, result} or {id, ok, error}
// that settles the call's promise. An answer without "result" is the app's empty answer.
(() => {
  "use strict";
  const webview = window.chrome && window.chrome.webview;
  const pending = new Map();
  let nextId = 1;
  if (webview) {
    webview.addEventListener("message", (event) => {
      const reply = event.data;
      if (!reply || typeof reply !== "object" || !pending.has(reply.id)) return;
      const call = pending.get(reply.id);
      pending.delete(reply.id);
      if (reply.ok === true) {
        call.resolve(Object.prototype.hasOwnProperty.call(reply, "result") ? reply.result : undefined);
      } else {
        call.reject(new Error(typeof reply.error === "string" ? reply.error : "The app gave no answer"));
      }
    });
  }
  window.brenvaultBridge = {
    call(name, args) {
      if (!webview) return Promise.reject(new Error("The app bridge is not available"));
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          webview.postMessage({ id, name, args });
        } catch (failure) {
          pending.delete(id);
          reject(new Error(failure instanceof Error ? failure.message : String(failure)));
        }
      });
    },
  };
})();
