// The page's way to the app: one message per call through WebKit's script message handler, whose
// promise settles with the app's answer (JSON text) or its error text.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brenvault;
  window.brenvaultBridge = {
    call(name, args) {
      if (!handler) return Promise.reject(new Error("The app bridge is not available"));
      return handler.postMessage(name + "\n" + JSON.stringify(args)).then(
        (text) => (text === "" ? undefined : JSON.parse(text)),
        (failure) => {
          throw new Error(failure instanceof Error ? failure.message : String(failure));
        });
    },
  };
})();
