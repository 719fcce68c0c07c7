// The console: a small single-page application over the shell's commands and events, which it reaches through the
// typed bindings module generated from the shell's own registration: no command or event is named here by hand.
import { commands, events } from './bindings.js';

const shell = window.__TOLM__ ?? null;

const texts = {
  pt: {
    title: 'Tolm', api: 'API local', update: 'Atualização', none: 'nenhuma', restart: 'Reiniciar',
    ready: 'Versão {v} pronta', folder: 'Escolher pasta', notify: 'Notificar', link: 'Abrir site',
    autostart: 'Iniciar com o sistema', healthy: 'saudável', degraded: 'degradado', down: 'fora do ar',
    browser: 'Executando fora do aplicativo',
  },
  en: {
    title: 'Tolm', api: 'Local API', update: 'Update', none: 'none', restart: 'Restart',
    ready: 'Version {v} ready', folder: 'Pick folder', notify: 'Notify', link: 'Open website',
    autostart: 'Start with the system', healthy: 'healthy', degraded: 'degraded', down: 'down',
    browser: 'Running outside the app',
  },
};
const lang = (navigator.language || 'pt').slice(0, 2);
const t = (key, v) => (texts[lang] ?? texts.pt)[key].replace('{v}', v ?? '');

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
};

// Every console call also reaches the shell's log, at trace (log) to error, with the calling frame.
function attachLogBridge() {
  if (!shell) return;
  const levels = { log: 1, debug: 2, info: 3, warn: 4, error: 5 };
  for (const [name, level] of Object.entries(levels)) {
    const original = console[name].bind(console);
    console[name] = (...args) => {
      original(...args);
      const message = args.map((a) => (a instanceof Error ? `${a.message}\n${a.stack}` : String(a))).join(' ');
      const frame = (new Error().stack ?? '').split('\n')[1] ?? '';
      const m = /^(.*)@(.*):(\d+):(\d+)$/.exec(frame);
      shell.log.log(level, message, m ? { location: m[1], file: m[2], line: Number(m[3]) } : {}).catch(() => {});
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
  link.addEventListener('click', () => host.openExternal('https://tolm.app/'));

  const main = el('main', {},
    el('div', { class: 'card' }, el('h2', {}, t('api')), el('code', {}, apiBase ?? t('browser'))),
    el('div', { class: 'card' }, el('h2', {}, t('update')), update, ' ', restart),
    el('div', { class: 'card' }, el('label', {}, autostart, ' ', t('autostart'))),
    el('div', { class: 'card' }, folder, ' ', folderPath, ' ', notify, ' ', link));

  showState(await host.supervision());
  await host.onSupervision(showState);
  showUpdate(await host.pendingUpdate());
  await host.onUpdateReady(showUpdate);

  document.getElementById('root').replaceChildren(header, main);
  document.documentElement.dataset.consoleReady = 'true';
}

render().catch((err) => console.error(err));
