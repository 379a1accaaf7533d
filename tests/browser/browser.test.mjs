// The example extension in a real headless browser, through the real KestoHost, to the real
// kesto-demo-app. Usage: node browser.test.mjs with KESTO_BROWSER=chromium|firefox and
// KESTO_BIN_DIR naming the build's bin folder. Exits 77 (skipped) when the browser is absent.
// Linux only: Debian's browsers on PATH, their Linux folders, and the hosts they start found
// through /proc (tests/CMakeLists.txt registers it on Linux alone).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { findExecutable, startChromium, startFirefox, startGroup, waitFor } from './browsers.mjs';

const which = process.env.KESTO_BROWSER;
const binDir = process.env.KESTO_BIN_DIR;
const programs = { chromium: ['chromium', 'chromium-browser'], firefox: ['firefox-esr', 'firefox'] };
if (!programs[which] || !binDir) {
  console.error('set KESTO_BROWSER to chromium or firefox and KESTO_BIN_DIR to the build bin folder');
  process.exit(2);
}
const program = findExecutable(programs[which]);
if (!program) {
  console.log(`SKIPPED: ${programs[which].join(' or ')} is not installed (scripts/setup.sh installs it)`);
  process.exit(77);
}

const extensionDir = path.resolve(fileURLToPath(import.meta.url), '../../../extension');
const manifest = JSON.parse(readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8'));
// Chromium derives the id from the key: the first 128 bits of its SHA-256, in letters a-p.
const chromiumId = [...createHash('sha256').update(Buffer.from(manifest.key, 'base64')).digest('hex').slice(0, 32)]
  .map((c) => String.fromCharCode(97 + parseInt(c, 16)))
  .join('');
const firefoxId = manifest.browser_specific_settings.gecko.id;

const hostPath = realpathSync(path.join(binDir, 'KestoHost'));
const work = mkdtempSync(path.join(os.tmpdir(), `kesto-${which}-`));
const socket = path.join(work, 'kesto.sock');
const home = path.join(work, 'home');
mkdirSync(home);
const env = {
  PATH: process.env.PATH ?? '/usr/bin:/bin',
  HOME: home,
  KESTO_SOCKET: socket,
  KESTO_SUPPORT_DIR: path.join(work, 'support'),
  // The application is started by the test; the host must never try to launch one.
  KESTO_NO_LAUNCH: '',
};

let app;
let browser;

/// The profile folder that a running Firefox has locked (its "lock" link), below either root.
function lockedFirefoxProfile() {
  for (const root of [path.join(home, '.config/mozilla/firefox'), path.join(home, '.mozilla/firefox')]) {
    for (const entry of existsSync(root) ? readdirSync(root) : []) {
      const profile = path.join(root, entry);
      try {
        if (readdirSync(profile).includes('lock')) return profile;
      } catch {
        // not a folder
      }
    }
  }
  return null;
}

/// Starts Firefox as a user does, without naming a profile, until it has opened one.
async function firefoxOwnProfile() {
  const firefox = startGroup(program, ['--headless', 'about:blank'], {
    env: { ...env, MOZ_HEADLESS: '1', MOZ_CRASHREPORTER_DISABLE: '1' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  try {
    return await waitFor('Firefox to open a profile of its own', async () => lockedFirefoxProfile(), 60000);
  } finally {
    await firefox.stop();
  }
}

async function register() {
  const args = ['--host', hostPath];
  if (which === 'chromium') {
    args.push('--extension-id', chromiumId, '--browser', 'chromium', '--user-data-dir', path.join(work, 'chromium-profile'));
  } else {
    // As a user meets it: a Firefox started fresh keeps its profile below ~/.config/mozilla and
    // makes no ~/.mozilla, and kesto-register must find it without being told.
    const profile = await firefoxOwnProfile();
    assert.equal(path.dirname(profile), path.join(home, '.config/mozilla/firefox'));
    assert.equal(existsSync(path.join(home, '.mozilla')), false);
    args.push('--extension-id', firefoxId);
  }
  const register = path.join(binDir, 'kesto-register');
  const said = execFileSync(register, args, { env, encoding: 'utf8' });
  console.log(said.trim());
  execFileSync(register, ['--check', ...args.slice(2)], { env, encoding: 'utf8' });
  if (which === 'firefox') {
    const manifest = path.join(home, '.mozilla/native-messaging-hosts/com.pellatin.kesto.json');
    assert.ok(said.split('\n').includes(`firefox: registered ${manifest}`), said);
    // ~/.mozilla exists now; Firefox must still open the profile it made, not start a new one there.
    assert.equal(path.dirname(await firefoxOwnProfile()), path.join(home, '.config/mozilla/firefox'));
  }
}

/// The KestoHost processes that this browser started: found by their socket in the environment.
function ourHosts() {
  const marker = `KESTO_SOCKET=${socket}\0`;
  return readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      return readlinkSync(`/proc/${pid}/exe`) === hostPath && readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker);
    } catch {
      return false; // gone already, or not ours to read
    }
  });
}

/// Sends one message through the background's client; `payload` is a JavaScript expression.
function send({ via, type, id, payload = 'undefined' }) {
  return browser.evaluate(
    `(globalThis.browser ?? chrome).runtime.sendMessage({kesto: 'send', via: ${JSON.stringify(via)}, ` +
      `type: ${JSON.stringify(type)}, id: ${JSON.stringify(id)}, payload: ${payload}})`,
  );
}

before(async () => {
  app = startGroup(path.join(binDir, 'kesto-demo-app'), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  await waitFor('kesto-demo-app to listen', async () => app.stderrText.includes('listening on'), 10000);
  await register();
  const start = which === 'chromium' ? startChromium : startFirefox;
  browser = await start({ program, work, env, extensionDir, extensionId: which === 'chromium' ? chromiumId : firefoxId });
});

after(async () => {
  await browser?.stop();
  await app?.stop();
  rmSync(work, { recursive: true, force: true });
});

const channels = ['message', 'port'];
const popupPing = `import(new URL('popup.js', location.href).href).then((popup) => popup.ping())`;

test('the popup shows that the application answers a ping', async () => {
  assert.match(await browser.evaluate(popupPing), /^The application answers: kesto-demo-app \d+\.\d+\.\d+$/);
});

for (const via of channels) {
  test(`${via}: ping is answered with pong`, async () => {
    const result = await send({ via, type: 'ping', id: `ping-${via}` });
    assert.equal(result.ok, true, JSON.stringify(result.error));
    assert.equal(result.answer.type, 'pong');
    assert.equal(result.answer.id, `ping-${via}`);
    assert.equal(result.answer.payload.app, 'kesto-demo-app');
  });

  test(`${via}: a download is handed over and accepted`, async () => {
    const result = await send({
      via, type: 'download.new', id: `download-${via}`,
      payload: `{url: 'https://example.invalid/file.zip', filename: 'file.zip', fileSize: 2048, browser: ${JSON.stringify(which)}}`,
    });
    assert.equal(result.ok, true, JSON.stringify(result.error));
    assert.equal(result.answer.type, 'download.accepted');
    assert.equal(result.answer.id, `download-${via}`);
    assert.equal(typeof result.answer.payload.downloadId, 'string');
  });

  test(`${via}: a media resolve is answered with its qualities`, async () => {
    const result = await send({ via, type: 'media.resolve', id: `media-${via}`, payload: `{url: 'https://example.invalid/watch'}` });
    assert.equal(result.ok, true, JSON.stringify(result.error));
    assert.equal(result.answer.type, 'media.qualities');
    assert.ok(result.answer.payload.qualities.length > 0);
    assert.ok(result.answer.payload.qualities.every((q) => typeof q.id === 'string' && typeof q.selector === 'string'));
  });

  test(`${via}: a message of about 900 KB is relayed`, async () => {
    const result = await send({
      via, type: 'download.new', id: `large-${via}`,
      payload: `{url: 'https://example.invalid/form', method: 'POST', body: 'x'.repeat(900 * 1024)}`,
    });
    assert.equal(result.ok, true, JSON.stringify(result.error));
    assert.equal(result.answer.type, 'download.accepted');
    assert.equal(result.answer.id, `large-${via}`);
  });

  test(`${via}: a message over 1,048,576 bytes is answered app.unreachable`, async () => {
    const result = await send({
      via, type: 'download.new', id: `too-large-${via}`,
      payload: `{url: 'https://example.invalid/form', method: 'POST', body: 'x'.repeat(1048576)}`,
    });
    assert.equal(result.ok, false);
    assert.equal(result.error.name, 'AppUnreachableError');
    assert.equal(result.error.id, `too-large-${via}`);
  });
}

test('port: several messages on one port are answered in order', async () => {
  const order = await browser.evaluate(`(async () => {
    const api = globalThis.browser ?? chrome;
    const order = [];
    await Promise.all([1, 2, 3, 4, 5, 6].map((i) =>
      api.runtime.sendMessage({kesto: 'send', via: 'port', type: i % 2 ? 'ping' : 'app.show', id: 'order-' + i})
        .then((r) => order.push(r.ok ? r.answer.type + ' ' + r.answer.id : 'failed ' + r.error.message))));
    return order;
  })()`);
  assert.deepEqual(order, [
    'pong order-1', 'app.shown order-2', 'pong order-3', 'app.shown order-4', 'pong order-5', 'app.shown order-6',
  ]);
});

test('port: the host process is gone after its port closes', async () => {
  const result = await send({ via: 'port', type: 'ping', id: 'before-close' });
  assert.equal(result.ok, true, JSON.stringify(result.error));
  // sendNativeMessage hosts end on their own; the port's host is the one left.
  await waitFor('exactly the port host to remain', async () => ourHosts().length === 1, 10000);
  await browser.evaluate(`(globalThis.browser ?? chrome).runtime.sendMessage({kesto: 'disconnect'})`);
  await waitFor('the host to exit after the port closed', async () => ourHosts().length === 0, 15000);
});

test('with no application, both channels answer app.unreachable with the request id', async () => {
  await app.stop();
  for (const via of channels) {
    const result = await send({ via, type: 'ping', id: `unreachable-${via}` });
    assert.equal(result.ok, false, `${via}: ${JSON.stringify(result.answer)}`);
    assert.equal(result.error.name, 'AppUnreachableError');
    assert.equal(result.error.id, `unreachable-${via}`);
    assert.equal(result.error.message, 'The Kesto application is not running or could not be reached (app.unreachable)');
  }
  assert.equal(await browser.evaluate(popupPing), 'The Kesto application is not running or could not be reached (app.unreachable)');
  // The popup points to the doctor.
  const help = await browser.evaluate(`(() => { const h = document.getElementById('help'); return h.hidden ? '' : h.textContent; })()`);
  assert.match(help, /kesto-register --check --deep/);
});
