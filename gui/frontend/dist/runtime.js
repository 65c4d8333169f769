// The desktop program's side of the page: calls to its service by name, and its events.
//   call(name, ...args)  -> Promise of the result; a failure rejects with an Error named
//                           "RuntimeError" whose message is the service's text.
//   on(eventName, cb)    -> cb({name, data}) per event; returns a function that unsubscribes.

const channelScript = "qrc:///qtwebchannel/qwebchannel.js";

let nextId = 1;
const pending = new Map();
const listeners = new Map();

function loadChannelScript() {
  if (typeof globalThis.QWebChannel === "function") return Promise.resolve();
  // qwebchannel.js is a classic script that defines a global; a module import would hide it.
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = channelScript;
    script.onload = () => resolve();
    script.onerror = () => reject(runtimeError("cannot load " + channelScript));
    document.head.appendChild(script);
  });
}

function runtimeError(message) {
  const error = new Error(message);
  error.name = "RuntimeError";
  return error;
}

function parse(json) {
  return json === "" || json === undefined ? null : JSON.parse(json);
}

const bridge = loadChannelScript().then(
  () =>
    new Promise((resolve, reject) => {
      if (typeof qt === "undefined" || !qt.webChannelTransport) {
        reject(runtimeError("the page is not running inside Zemtra Proxy"));
        return;
      }
      new QWebChannel(qt.webChannelTransport, (channel) => {
        const b = channel.objects.bridge;
        b.callDone.connect((id, ok, json, error) => {
          const waiter = pending.get(id);
          if (!waiter) return;
          pending.delete(id);
          if (!ok) {
            waiter.reject(runtimeError(error));
            return;
          }
          let value;
          try {
            value = parse(json);
          } catch (e) {
            waiter.reject(runtimeError("unreadable result: " + e.message));
            return;
          }
          waiter.resolve(value);
        });
        b.event.connect((name, json) => {
          const callbacks = listeners.get(name);
          if (!callbacks || callbacks.size === 0) return;
          const record = { name, data: parse(json) };
          for (const callback of [...callbacks]) {
            try {
              callback(record);
            } catch (e) {
              console.error(e);
            }
          }
        });
        resolve(b);
      });
    }),
);

export function call(name, ...args) {
  return bridge.then(
    (b) =>
      new Promise((resolve, reject) => {
        let argumentsJson;
        try {
          argumentsJson = JSON.stringify(args);
        } catch (e) {
          reject(runtimeError("arguments cannot be sent: " + e.message));
          return;
        }
        const id = nextId++;
        pending.set(id, { resolve, reject });
        b.call(id, String(name), argumentsJson);
      }),
  );
}

export function on(eventName, callback) {
  if (!listeners.has(eventName)) listeners.set(eventName, new Set());
  // A wrapper of our own, so the same callback may be subscribed twice and dropped once.
  const entry = (record) => callback(record);
  listeners.get(eventName).add(entry);
  return () => {
    const callbacks = listeners.get(eventName);
    if (callbacks) callbacks.delete(entry);
  };
}
