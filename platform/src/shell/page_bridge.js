// The page's side of the command bridge, injected at document start into the top frame of the
// application's own pages. It defines window.__KIVO_BRIDGE__, which the front end's command client
// wraps: invoke, callbacks, event listeners, ordered channels, resource handles and asset URLs.
// Native answers arrive as {"ok": value} or {"error": value}; the promise resolves or rejects with
// the value itself. Native pushes (events, channel messages) arrive through __run as JSON text.
(() => {
  "use strict";
  if (window.__KIVO_BRIDGE__ || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.kivo;
  if (!handler) return;

  const callbacks = new Map();
  let nextCallback = 1;
  // event name -> (event id -> callback number)
  const listeners = new Map();

  function transformCallback(callback, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      if (callback) callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function run(id, text) {
    const callback = callbacks.get(id);
    if (callback) callback(JSON.parse(text));
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // A byte payload, or a call given request headers, is posted to the app scheme's reserved
  // path; its reply is JSON ({"ok"} or {"error"}) or raw bytes, which resolve as an ArrayBuffer.
  async function invokeRaw(cmd, args, headers) {
    const bytes = isBytes(args);
    const sent = new Headers(headers ?? {});
    if (!bytes) sent.set("Content-Type", "application/json");
    const response = await fetch(new URL("/__kivo_invoke/" + cmd, location.href), {
      method: "POST",
      headers: sent,
      body: bytes ? args : JSON.stringify(args ?? {}),
    });
    if (response.status === 203) {
      return response.arrayBuffer();
    }
    const reply = await response.json();
    if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
    return reply.ok;
  }

  async function invoke(cmd, args = {}, options) {
    if (isBytes(args) || (options && options.headers)) return invokeRaw(cmd, args, options && options.headers);
    const text = await handler.postMessage(JSON.stringify({ cmd, payload: args ?? {} }));
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
    if (cmd === "plugin:event|listen" && args && typeof reply.ok === "number") {
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event).set(reply.ok, args.handler);
    }
    return reply.ok;
  }

  function unregisterListener(event, eventId) {
    const ofEvent = listeners.get(event);
    if (!ofEvent) return;
    const callback = ofEvent.get(eventId);
    ofEvent.delete(eventId);
    if (ofEvent.size === 0) listeners.delete(event);
    if (callback !== undefined) unregisterCallback(callback);
  }

  // Messages are delivered in index order whatever order they arrive in; the closing message
  // releases the callback once every earlier message has been delivered.
  class Channel {
    #onmessage = () => {};
    #nextIndex = 0;
    #early = new Map();
    #endIndex = undefined;
    id;

    constructor(onmessage) {
      if (onmessage) this.#onmessage = onmessage;
      this.id = transformCallback((data) => {
        const index = data.index;
        if (Object.prototype.hasOwnProperty.call(data, "end")) {
          if (index === this.#nextIndex) unregisterCallback(this.id);
          else this.#endIndex = index;
          return;
        }
        if (index !== this.#nextIndex) {
          this.#early.set(index, data.message);
          return;
        }
        this.#deliver(data.message);
        while (this.#early.has(this.#nextIndex)) {
          const message = this.#early.get(this.#nextIndex);
          this.#early.delete(this.#nextIndex);
          this.#deliver(message);
        }
        if (this.#endIndex !== undefined && this.#endIndex === this.#nextIndex) unregisterCallback(this.id);
      });
    }

    #deliver(message) {
      this.#nextIndex += 1;
      this.#onmessage(message);
    }

    set onmessage(handler) {
      this.#onmessage = handler;
    }

    get onmessage() {
      return this.#onmessage;
    }

    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  class Resource {
    #rid;

    constructor(rid) {
      this.#rid = rid;
    }

    get rid() {
      return this.#rid;
    }

    async close() {
      return invoke("plugin:resources|close", { rid: this.#rid });
    }
  }

  function convertFileSrc(path, protocol = "asset") {
    return protocol + "://localhost/" + encodeURIComponent(path);
  }

  Object.defineProperty(window, "__KIVO_BRIDGE__", {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      unregisterListener,
      convertFileSrc,
      Channel,
      Resource,
      __run: run,
    }),
    writable: false,
    configurable: false,
  });
})();
