// The console: a small single-page application over the shell's commands and events, which it reaches through the
// typed bindings module generated from the shell's own registration: no command or event is named here by hand.
import { commands, events } from './bindings.js';

const shell = window.__TOLM__ ?? null;

const texts = {
  pt: {
    title: 'Tolm', api: 'API local', update: 'Atualização', none: 'nenhuma', restart: 'Reiniciar',
    ready: 'Versão {v} pronta', folder: 'Escolher pasta', notify: 'Notificar', link: 'Abrir site',
    autostart: 'Iniciar com o sistema', healthy: 'saudável', degraded: 'degradado', down: 'fora do ar',
    browser: 'Executando fora do aplicativo', cloud: 'Sessão na nuvem', signedIn: 'conectado',
    signedOut: 'não conectado', signOut: 'Sair', unavailable: 'indisponível', preconditions: 'Requisitos do sistema',
    met: 'ok', unmet: 'pendente', repair: 'Reparar', repairFailed: 'O reparo falhou: {v}',
  },
  en: {
    title: 'Tolm', api: 'Local API', update: 'Update', none: 'none', restart: 'Restart',
    ready: 'Version {v} ready', folder: 'Pick folder', notify: 'Notify', link: 'Open website',
    autostart: 'Start with the system', healthy: 'healthy', degraded: 'degraded', down: 'down',
    browser: 'Running outside the app', cloud: 'Cloud session', signedIn: 'signed in', signedOut: 'signed out',
    signOut: 'Sign out', unavailable: 'unavailable', preconditions: 'System requirements', met: 'met',
    unmet: 'not met', repair: 'Repair', repairFailed: 'The repair failed: {v}',
  },
};
const lang = (navigator.language || 'pt').slice(0, 2);
const t = (key, v) => (texts[lang] ?? texts.pt)[key].replace('{v}', v ?? '');

// The cloud session's device token lives in the secret store under this key; its value is never shown or logged.
const deviceTokenKey = 'tolm.cloud.deviceToken';

// A fallible command's failure becomes an error the caller catches.
const unwrap = (result) => {
  if (result.status === 'error') throw new Error(String(result.error));
  return result.data;
};

// In a browser secrets fall back to its storage, under a prefix of their own.
const browserSecret = (key) => 'tolm.native.secret.' + key;

// Host services: inside the shell they use its commands, events and modules; in a browser, plain fallbacks.
const host = shell ? {
  apiBaseUrl: async () => 'http://127.0.0.1:' + (await commands.hostPorts()).apiPort,
  supervision: () => commands.supervisionState(),
  onSupervision: (fn) => events.supervisionChanged.listen((e) => fn(e.payload.state)),
  restartServices: () => commands.retryBoot(),
  pendingUpdate: () => commands.pendingUpdate(),
  onUpdateReady: (fn) => events.updateReady.listen((e) => fn(e.payload.version)),
  restartForUpdate: () => commands.restartForUpdate(),
  titleBar: async () => (await commands.windowChrome()).titleBar,
  pickFolder: (title) => shell.dialog.open({ directory: true, multiple: false, title }),
  notify: async (title, body) => {
    let granted = await shell.notification.isPermissionGranted();
    if (!granted) granted = (await shell.notification.requestPermission()) === 'granted';
    if (granted) await shell.notification.sendNotification({ title, body });
  },
  openExternal: (url) => shell.shell.open(url),
  autostart: shell.autostart,
  setBadge: (count) => shell.window.setBadgeCount(count ?? null),
  secrets: {
    get: async (key) => unwrap(await commands.secretGet(key)),
    set: async (key, value) => { unwrap(await commands.secretSet(key, value)); },
    delete: async (key) => { unwrap(await commands.secretDelete(key)); },
  },
  preconditions: {
    statuses: () => commands.systemPreconditionStatuses(),
    repair: async (id) => { unwrap(await commands.repairSystemPrecondition(id)); },
  },
} : {
  apiBaseUrl: async () => null,
  supervision: async () => ({ kind: 'healthy' }),
  onSupervision: async () => () => {},
  restartServices: async () => location.reload(),
  pendingUpdate: async () => null,
  onUpdateReady: async () => () => {},
  restartForUpdate: async () => {},
  titleBar: async () => 'native',
  pickFolder: async () => null,
  notify: async (title, body) => { if (Notification.permission === 'granted') new Notification(title, { body }); },
  openExternal: async (url) => { window.open(url, '_blank'); },
  autostart: { isEnabled: async () => false, enable: async () => {}, disable: async () => {} },
  setBadge: async (count) => {
    if (!navigator.setAppBadge) return;
    await (count ? navigator.setAppBadge(count) : navigator.clearAppBadge());
  },
  secrets: {
    get: async (key) => localStorage.getItem(browserSecret(key)),
    set: async (key, value) => localStorage.setItem(browserSecret(key), value),
    delete: async (key) => localStorage.removeItem(browserSecret(key)),
  },
  preconditions: { statuses: async () => [], repair: async () => {} },
};

// The cloud session: sign-in happens in the system browser; the device token it leaves is kept as a secret.
const cloudSession = {
  open: (url) => host.openExternal(url),
  deviceToken: () => host.secrets.get(deviceTokenKey),
  forget: () => host.secrets.delete(deviceTokenKey),
};

// Every console call also reaches the shell's log, at trace (log) to error, with the calling frame's function, file,
// line and column.
function attachLogBridge() {
  if (!shell) return;
  const levels = { log: 1, debug: 2, info: 3, warn: 4, error: 5 };
  for (const [name, level] of Object.entries(levels)) {
    const original = console[name].bind(console);
    console[name] = (...args) => {
      original(...args);
      const message = args.map((a) => (a instanceof Error ? `${a.message}\n${a.stack}` : String(a))).join(' ');
      const frame = (new Error().stack ?? '').split('\n')[1] ?? '';
      const m = /^(?:(.*)@)?(.*):(\d+):(\d+)$/.exec(frame);
      const where = m ? { location: m[1] ?? '', file: m[2], line: Number(m[3]), column: Number(m[4]) } : {};
      shell.log.log(level, message, where).catch(() => {});
    };
  }
}

const el = (tag, attrs = {}, ...children) => {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  node.append(...children);
  return node;
};

async function render() {
  attachLogBridge();
  const apiBase = await host.apiBaseUrl();
  const titleBar = await host.titleBar().catch(() => 'native');

  const state = el('span', { class: 'state' });
  const showState = (s) => {
    state.className = 'state ' + s.kind;
    state.textContent = t(s.kind) + (s.sidecar ? ` (${s.sidecar})` : '');
    // The badge counts the services that need attention: none while healthy.
    host.setBadge(s.kind === 'healthy' ? null : 1).catch((err) => console.warn(String(err)));
  };
  const header = el('header', { class: 'bar', 'data-tolm-drag-region': '' },
    el('div', { class: 'spacer' + (titleBar === 'overlay' ? ' overlay' : ''), 'data-tolm-drag-region': '' }),
    el('h1', { 'data-tolm-drag-region': '' }, t('title')), state);

  const update = el('span', {}, t('none'));
  const restart = el('button', { hidden: '' }, t('restart'));
  restart.addEventListener('click', () => host.restartForUpdate());
  const showUpdate = (v) => { if (v) { update.textContent = t('ready', v); restart.hidden = false; } };

  const autostart = el('input', { type: 'checkbox' });
  autostart.checked = await host.autostart.isEnabled().catch(() => false);
  autostart.addEventListener('change', () => (autostart.checked ? host.autostart.enable() : host.autostart.disable()));

  const folder = el('button', {}, t('folder'));
  const folderPath = el('span', { class: 'muted' });
  folder.addEventListener('click', async () => { folderPath.textContent = (await host.pickFolder(t('folder'))) ?? ''; });
  const notify = el('button', {}, t('notify'));
  notify.addEventListener('click', () => host.notify('Tolm', t('title')));
  const link = el('button', {}, t('link'));
  link.addEventListener('click', () => cloudSession.open('https://tolm.app/'));

  // Whether a device token is kept, never the token itself.
  const session = el('span', { class: 'session' });
  const signOut = el('button', { hidden: '' }, t('signOut'));
  async function showSession() {
    try {
      const signedIn = (await cloudSession.deviceToken()) !== null;
      session.dataset.signedIn = String(signedIn);
      session.textContent = t(signedIn ? 'signedIn' : 'signedOut');
      signOut.hidden = !signedIn;
    } catch (err) {
      session.dataset.signedIn = 'unknown';
      session.textContent = t('unavailable');
      signOut.hidden = true;
      console.warn('cloud session: ' + err.message);
    }
  }
  signOut.addEventListener('click', async () => {
    try {
      await cloudSession.forget();
    } catch (err) {
      console.warn('cloud session: ' + err.message);
    }
    await showSession();
  });
  await showSession();

  const preconditions = el('ul', { class: 'preconditions' });
  const preconditionsCard = el('div', { class: 'card', hidden: '' }, el('h2', {}, t('preconditions')), preconditions);
  const showPreconditions = async () => {
    const statuses = await host.preconditions.statuses().catch(() => []);
    preconditionsCard.hidden = statuses.length === 0;
    preconditions.replaceChildren(...statuses.map((p) => {
      const item = el('li', { 'data-id': p.id }, p.id + ': ' + t(p.satisfied ? 'met' : 'unmet'));
      if (!p.satisfied && p.repair === 'AVAILABLE') {
        const repair = el('button', {}, t('repair'));
        const outcome = el('span', { class: 'outcome' });
        repair.addEventListener('click', async () => {
          repair.disabled = true;
          try {
            await host.preconditions.repair(p.id);
            await showPreconditions();
          } catch (err) {
            outcome.textContent = t('repairFailed', err.message);
            repair.disabled = false;
          }
        });
        item.append(' ', repair, ' ', outcome);
      }
      return item;
    }));
  };
  await showPreconditions();

  const main = el('main', {},
    el('div', { class: 'card' }, el('h2', {}, t('api')), el('code', {}, apiBase ?? t('browser'))),
    el('div', { class: 'card' }, el('h2', {}, t('update')), update, ' ', restart),
    el('div', { class: 'card' }, el('label', {}, autostart, ' ', t('autostart'))),
    el('div', { class: 'card' }, folder, ' ', folderPath, ' ', notify, ' ', link),
    el('div', { class: 'card' }, el('h2', {}, t('cloud')), session, ' ', signOut),
    preconditionsCard);

  showState(await host.supervision());
  await host.onSupervision(showState);
  showUpdate(await host.pendingUpdate());
  await host.onUpdateReady(showUpdate);

  document.getElementById('root').replaceChildren(header, main);
  document.documentElement.dataset.consoleReady = 'true';
  console.debug('console ready, local API at ' + (apiBase ?? t('browser')));
}

render().catch((err) => console.error(err));
