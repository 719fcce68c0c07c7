/*
 * Holds the JavaScript through which console pages talk to the shell, as string literals gathered
 * in one ordered array. The core script creates window.__TOLM__ with invoke, which sends a command
 * and settles its promise from the reply, and a registry of listeners by event name and id. Each
 * module script fetches that object, returns at once if it is missing, and adds one frozen
 * property whose functions go through invoke or the event registry. The core therefore has to run
 * before the others.
 */
#include "desktop/config/global_scripts.h"

namespace tolm::desktop::config {
namespace {

// The framework's global object. Commands travel as one JSON text to the script-message handler, whose reply is
// {"ok":true,"value":…} or {"ok":false,"error":…}; events arrive through __deliver. A press on an element that
// carries the drag-region attribute moves the window, a double press toggles maximise.
constexpr std::string_view kCore = R"JS((() => {
  if (window.__TOLM__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolm;
  const invoke = (cmd, args = {}) => {
    if (!channel) return Promise.reject('the shell is not reachable from this page');
    return channel.postMessage(JSON.stringify({ cmd, args })).then((reply) => {
      const r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  };
  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => { const m = listeners.get(event); if (m) m.delete(id); });
  };
  const once = (event, handler) => {
    let stop = () => {};
    const p = listen(event, (e) => { stop(); handler(e); });
    return p.then((unlisten) => (stop = unlisten));
  };
  const deliver = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const fn of [...m.values()]) {
      try { fn({ event, payload }); } catch (err) { console.error(err); }
    }
  };
  const api = {};
  const define = (name, value) =>
    Object.defineProperty(api, name, { value: Object.freeze(value), enumerable: true });
  define('core', { invoke });
  define('event', {
    listen, once,
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
  });
  define('window', {
    startDragging: () => invoke('plugin:window|start_dragging'),
    toggleMaximize: () => invoke('plugin:window|internal_toggle_maximize'),
    setBadgeCount: (count) => invoke('plugin:window|set_badge_count', { value: count ?? null }),
  });
  define('app', {
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
  });
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.defineProperty(window, '__TOLM__', { value: api });
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-tolm-drag-region')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging')
      .catch((err) => console.error(err));
  }, true);
})();
)JS";

// defineProperty without further flags leaves the property neither writable nor configurable, and
// freeze fixes its members, so page code can replace neither. The module scripts below follow the
// same pattern.
constexpr std::string_view kAutostart = R"JS((() => {
  const t = window.__TOLM__;
  if (!t) return;
  const invoke = t.core.invoke;
  Object.defineProperty(t, 'autostart', { enumerable: true, value: Object.freeze({
    isEnabled: () => invoke('plugin:autostart|is_enabled'),
    enable: () => invoke('plugin:autostart|enable'),
    disable: () => invoke('plugin:autostart|disable'),
  }) });
})();
)JS";

// The page property is deepLink, while commands and the module key use deep-link. onOpenUrl sends
// no command: it registers a local listener, passes the handler just the payload, and returns a
// promise of the function that removes the listener.
constexpr std::string_view kDeepLink = R"JS((() => {
  const t = window.__TOLM__;
  if (!t) return;
  const invoke = t.core.invoke;
  Object.defineProperty(t, 'deepLink', { enumerable: true, value: Object.freeze({
    getCurrent: () => invoke('plugin:deep-link|get_current'),
    isRegistered: (protocol) => invoke('plugin:deep-link|is_registered', { protocol }),
    onOpenUrl: (handler) => t.event.listen('deep-link://new-url', (e) => handler(e.payload)),
  }) });
})();
)JS";

// open and save nest their options under one key, but message spreads them beside the text:
// message('Hi', {title: 'T'}) sends message and title side by side. As the spread comes last, an
// options member named message would win over the first argument.
constexpr std::string_view kDialog = R"JS((() => {
  const t = window.__TOLM__;
  if (!t) return;
  const invoke = t.core.invoke;
  Object.defineProperty(t, 'dialog', { enumerable: true, value: Object.freeze({
    open: (options = {}) => invoke('plugin:dialog|open', { options }),
    save: (options = {}) => invoke('plugin:dialog|save', { options }),
    message: (message, options = {}) => invoke('plugin:dialog|message', { message, ...options }),
  }) });
})();
)JS";

constexpr std::string_view kLog = R"JS((() => {
  const t = window.__TOLM__;
  if (!t) return;
  const invoke = t.core.invoke;
  const log = (level, message, options = {}) =>
    invoke('plugin:log|log', { level, message, location: options.location ?? null, file: options.file ?? null,
                               line: options.line ?? null, column: options.column ?? null,
                               keyValues: options.keyValues ?? null });
  Object.defineProperty(t, 'log', { enumerable: true, value: Object.freeze({
    log,
    trace: (m, o) => log(1, m, o), debug: (m, o) => log(2, m, o), info: (m, o) => log(3, m, o),
    warn: (m, o) => log(4, m, o), error: (m, o) => log(5, m, o),
  }) });
})();
)JS";

// A plain string is shorthand for a title: sendNotification('Done') sends the options {title:
// 'Done'}, while an object passes through unchanged.
constexpr std::string_view kNotification = R"JS((() => {
  const t = window.__TOLM__;
  if (!t) return;
  const invoke = t.core.invoke;
  Object.defineProperty(t, 'notification', { enumerable: true, value: Object.freeze({
    isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => invoke('plugin:notification|request_permission'),
    sendNotification: (options) =>
      invoke('plugin:notification|notify', { options: typeof options === 'string' ? { title: options } : options }),
  }) });
})();
)JS";

// The path is handed over as given, under the argument name path; the returned promise settles
// with the shell's reply.
constexpr std::string_view kShell = R"JS((() => {
  const t = window.__TOLM__;
  if (!t) return;
  const invoke = t.core.invoke;
  Object.defineProperty(t, 'shell', { enumerable: true, value: Object.freeze({
    open: (path) => invoke('plugin:shell|open', { path }),
  }) });
})();
)JS";

// Both functions take no arguments, so invoke falls back to its default and sends an empty args
// object.
constexpr std::string_view kUpdater = R"JS((() => {
  const t = window.__TOLM__;
  if (!t) return;
  const invoke = t.core.invoke;
  Object.defineProperty(t, 'updater', { enumerable: true, value: Object.freeze({
    check: () => invoke('plugin:updater|check'),
    downloadAndInstall: () => invoke('plugin:updater|download_and_install'),
  }) });
})();
)JS";

// The order is part of the contract: core stands first because the other scripts need its object.
// The array type fixes the length at 8, so a ninth script needs a change in the header; a shorter
// list would compile and leave empty entries at the end.
const GlobalScripts kScripts = {{
    {"core", kCore},
    {"autostart", kAutostart},
    {"deep-link", kDeepLink},
    {"dialog", kDialog},
    {"log", kLog},
    {"notification", kNotification},
    {"shell", kShell},
    {"updater", kUpdater},
}};

}  // namespace

// Refers to static data, so the pointer that build_app_context stores in the context stays valid
// while the program runs.
const GlobalScripts& global_scripts() { return kScripts; }

}  // namespace tolm::desktop::config
