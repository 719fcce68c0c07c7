// Runs the generated bindings module against a recording stand-in of the window framework's bridge.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const calls = [];
globalThis.window = {
  __TOLM__: {
    core: {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        if (cmd === 'secret_get' && args.key === 'locked') throw 'the keyring is locked';
        if (cmd === 'secret_set' && args.key === 'broken') throw new TypeError('bridge broke');
        if (cmd === 'host_ports') return { apiPort: 47330, channelPort: 47332 };
        if (cmd === 'secret_get') return 'v';
        return null;
      },
    },
    event: {
      listen: async (event) => { calls.push(['listen', event]); return () => {}; },
      once: async (event) => { calls.push(['once', event]); return () => {}; },
      emit: async (event, payload) => { calls.push(['emit', event, payload]); },
      emitTo: async (target, event, payload) => { calls.push(['emitTo', target, event, payload]); },
    },
  },
};

// The module is an ES module in a .js file; load it as one.
const dir = mkdtempSync(join(tmpdir(), 'bindings-'));
const copy = join(dir, 'bindings.mjs');
copyFileSync(process.argv[2], copy);
const { commands, events } = await import(pathToFileURL(copy));
// Loaded: the copy is no longer needed.
rmSync(dir, { recursive: true, force: true });

assert.deepEqual(Object.keys(commands), [
  'secretGet', 'secretSet', 'secretDelete', 'bootFailures', 'retryBoot', 'releaseDataDirLock', 'hostPorts',
  'supervisionState', 'pendingUpdate', 'restartForUpdate', 'systemPreconditionStatuses', 'repairSystemPrecondition',
  'windowChrome',
]);
assert.deepEqual(Object.keys(events), ['bootFailed', 'supervisionChanged', 'updateReady']);

// Fallible commands resolve to an envelope; an error object of the page's own is thrown on.
assert.deepEqual(await commands.secretGet('k'), { status: 'ok', data: 'v' });
assert.deepEqual(await commands.secretGet('locked'), { status: 'error', error: 'the keyring is locked' });
assert.deepEqual(await commands.secretSet('k', 'x'), { status: 'ok', data: null });
await assert.rejects(commands.secretSet('broken', 'x'), TypeError);
assert.deepEqual(await commands.repairSystemPrecondition('FULL_DISK_ACCESS'), { status: 'ok', data: null });
// The others resolve to their value, or to nothing.
assert.deepEqual(await commands.hostPorts(), { apiPort: 47330, channelPort: 47332 });
assert.equal(await commands.retryBoot(), undefined);
assert.deepEqual(calls.slice(0, 6).map(([cmd, args]) => [cmd, args]), [
  ['secret_get', { key: 'k' }],
  ['secret_get', { key: 'locked' }],
  ['secret_set', { key: 'k', value: 'x' }],
  ['secret_set', { key: 'broken', value: 'x' }],
  ['repair_system_precondition', { id: 'FULL_DISK_ACCESS' }],
  ['host_ports', undefined],
]);

// Events are bound to their names, globally and scoped to a window.
calls.length = 0;
await events.updateReady.listen(() => {});
await events.bootFailed.once(() => {});
await events.supervisionChanged.emit({ state: { kind: 'healthy' } });
await events.bootFailed('boot-error').emit({ failures: [] });
assert.deepEqual(calls, [
  ['listen', 'update-ready'],
  ['once', 'boot-failed'],
  ['emit', 'supervision-changed', { state: { kind: 'healthy' } }],
  ['emitTo', 'boot-error', 'boot-failed', { failures: [] }],
]);
console.log('bindings module: ok');
