// Stands in for WebView2's chrome.webview in headless Chromium (WebView2 is Chromium): postMessage
// carries a copy of the message, as JSON, to a host the test scripts; the host's answers arrive as
// "message" events whose data is the answer's parsed JSON, as PostWebMessageAsJson delivers them.
(() => {
  "use strict";
  class FakeWebView extends EventTarget {
    constructor() {
      super();
      this.sent = [];
      this.host = null;  // (message) => void, set by the test
      this.failNext = false;
    }
    postMessage(message) {
      if (this.failNext) {
        this.failNext = false;
        throw new Error("the host is gone");
      }
      const copy = JSON.parse(JSON.stringify(message));
      this.sent.push(copy);
      if (this.host) setTimeout(() => this.host(copy), 0);
    }
    answer(reply) {
      this.dispatchEvent(new MessageEvent("message", { data: JSON.parse(JSON.stringify(reply)) }));
    }
  }
  if (!new URLSearchParams(location.search).has("nobridge")) window.chrome = { webview: new FakeWebView() };
})();
