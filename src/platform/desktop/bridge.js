// The page bridge of the desktop window, injected at document start into the top frame of our
// own origin. It defines the frozen object `window.movanithBridge`; a page is in the desktop
// window exactly when that object exists.
//
// Each call posts one JSON text to the script message handler "movanith" and waits for its reply
// text, {"ok": true, "value": ...} or {"ok": false, "error": ...}. The core hands events to
// `window.__movanithDeliver` with one JSON text {"event", "payload", "ids"}.
//
// Page tests may load this file over a stand-in: any `window.webkit.messageHandlers.movanith`
// whose `postMessage(text)` answers a promise of the reply text.
(() => {
  "use strict";
  if (window.top !== window || "movanithBridge" in window) {
    return;
  }
  const channel =
    window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.movanith;
  if (!channel) {
    return;
  }
  const post = channel.postMessage.bind(channel);
  const maxSize = 16 * 1024 * 1024;
  const encoder = new TextEncoder();
  const text = (value) => String(value && value.message !== undefined ? value.message : value);

  const send = (message) => {
    let body;
    try {
      body = JSON.stringify(message);
    } catch (error) {
      return Promise.reject("invalid args for command " + message.cmd + ": " + text(error));
    }
    // A UTF-16 unit takes at most three bytes of UTF-8; measure only when that bound is passed.
    if (body.length * 3 > maxSize && encoder.encode(body).length > maxSize) {
      return Promise.reject("invalid args for command " + message.cmd + ": larger than 16 MiB");
    }
    let sent;
    try {
      sent = Promise.resolve(post(body));
    } catch (error) {
      return Promise.reject("bridge: " + text(error));
    }
    return sent.then(
      (replyText) => {
        let reply;
        try {
          reply = JSON.parse(replyText);
        } catch (error) {
          throw "bridge: the core's reply is not JSON";
        }
        if (reply === null || typeof reply !== "object") {
          throw "bridge: the core's reply is not an object";
        }
        if (reply.ok === true) {
          return reply.value;
        }
        throw reply.error;
      },
      (error) => {
        throw "bridge: " + text(error);
      },
    );
  };

  const toBase64 = (bytes) => {
    let binary = "";
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(binary);
  };

  const invoke = (command, args) => {
    if (typeof command !== "string") {
      return Promise.reject("invoke needs a command name");
    }
    let bytes = null;
    if (args instanceof ArrayBuffer) {
      bytes = new Uint8Array(args);
    } else if (ArrayBuffer.isView(args)) {
      bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    }
    if (bytes !== null) {
      if (bytes.length > maxSize) {
        return Promise.reject("invalid args for command " + command + ": larger than 16 MiB");
      }
      return send({ cmd: command, bytes: toBase64(bytes) });
    }
    return send({ cmd: command, args: args === undefined ? {} : args });
  };

  // Listener id (given by the core) → { event, handler }.
  const handlers = new Map();

  const listen = (event, handler) => {
    if (typeof handler !== "function") {
      return Promise.reject("listen needs a handler function");
    }
    return send({ cmd: "plugin:event|listen", args: { event } }).then((id) => {
      handlers.set(id, { event, handler });
      let listening = true;
      return () => {
        if (!listening) {
          return;
        }
        listening = false;
        handlers.delete(id);
        send({ cmd: "plugin:event|unlisten", args: { event, id } }).catch(() => {});
      };
    });
  };

  const emit = (event, payload) =>
    send({ cmd: "plugin:event|emit", args: { event, payload } }).then(() => undefined);

  const emitTo = (target, event, payload) =>
    send({ cmd: "plugin:event|emit_to", args: { target, event, payload } }).then(() => undefined);

  const assetUrl = (path) =>
    "asset://localhost" + String(path).split("/").map(encodeURIComponent).join("/");

  const deliver = (messageText) => {
    const message = JSON.parse(messageText);
    for (const id of message.ids) {
      const entry = handlers.get(id);
      if (entry === undefined || entry.event !== message.event) {
        continue;
      }
      try {
        entry.handler({ event: message.event, payload: message.payload });
      } catch (error) {
        // A failing listener must not keep the others from their event.
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  Object.defineProperty(window, "__movanithDeliver", { value: deliver });
  Object.defineProperty(window, "movanithBridge", {
    value: Object.freeze({ invoke, listen, emit, emitTo, assetUrl }),
    enumerable: true,
  });
})();
