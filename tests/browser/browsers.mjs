// Starts Debian's Chromium or Firefox ESR headless with the example extension loaded and gives
// back `evaluate(expression)`, which runs in a page of the extension and returns its JSON value.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { connectCommands } from './remote.mjs';

/// Polls `probe` until it returns something truthy; fails with `what` after `ms`.
export async function waitFor(what, probe, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function findExecutable(names) {
  for (const name of names) {
    for (const dir of (process.env.PATH ?? '/usr/bin:/bin').split(':')) {
      if (existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  return null;
}

/// A child in a process group of its own, so that stopping it also ends the browser's helpers.
function startGroup(program, args, options) {
  const child = spawn(program, args, { ...options, detached: true });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.stderrText = '';
  child.stderr?.on('data', (chunk) => (child.stderrText += chunk));
  child.stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      return; // already gone
    }
    const ended = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
    if (!ended) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // it ended between the two signals
      }
      await exited;
    }
  };
  return child;
}

/// Wraps an expression so that its awaited value comes back as JSON text.
const asJSON = (expression) => `(async () => JSON.stringify(await (${expression})))()`;

export async function startChromium({ program, work, env, extensionDir, extensionId }) {
  const profile = path.join(work, 'chromium-profile');
  const browser = startGroup(
    program,
    [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--no-default-browser-check', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-port=0',
      `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`, 'about:blank',
    ],
    { env, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  try {
    const [port, wsPath] = await waitFor('Chromium to open its DevTools port', async () => {
      const lines = readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n');
      return lines.length >= 2 && lines[1] ? lines : null;
    });
    const cdp = await connectCommands(`ws://127.0.0.1:${port}${wsPath}`);
    const origin = `chrome-extension://${extensionId}/`;
    await waitFor('the extension service worker', async () => {
      const { targetInfos } = await cdp.call('Target.getTargets');
      return targetInfos.some((t) => t.type === 'service_worker' && t.url.startsWith(origin));
    });
    const { targetId } = await cdp.call('Target.createTarget', { url: `${origin}popup.html` });
    const { sessionId } = await cdp.call('Target.attachToTarget', { targetId, flatten: true });
    const evaluate = async (expression) => {
      const reply = await cdp.call(
        'Runtime.evaluate',
        { expression: asJSON(expression), awaitPromise: true, returnByValue: true },
        { sessionId },
      );
      if (reply.exceptionDetails) {
        throw new Error(reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text);
      }
      return JSON.parse(reply.result.value);
    };
    // The new tab shows about:blank first; wait for the extension's own page.
    await waitFor('the extension page', () =>
      evaluate(`location.href.startsWith(${JSON.stringify(origin)}) && document.readyState === 'complete' && !!chrome.runtime?.id`),
    );
    return {
      evaluate,
      stop: async () => {
        cdp.close();
        await browser.stop();
      },
    };
  } catch (error) {
    await browser.stop();
    error.message += `\nChromium said:\n${browser.stderrText.slice(-4000)}`;
    throw error;
  }
}

export async function startFirefox({ program, work, env, extensionDir, extensionId }) {
  const profile = path.join(work, 'firefox-profile');
  mkdirSync(profile, { recursive: true });
  // A fixed internal UUID gives the extension's pages a known address.
  const uuid = '6f1d2a34-5b7c-4d8e-9f01-23456789abcd';
  const prefs = {
    'xpinstall.signatures.required': false,
    'extensions.autoDisableScopes': 0,
    'extensions.enabledScopes': 15,
    'extensions.webextensions.uuids': JSON.stringify({ [extensionId]: uuid }),
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.reportingpolicy.firstRun': false,
    'app.update.disabledForTesting': true,
    'browser.aboutwelcome.enabled': false,
  };
  writeFileSync(
    path.join(profile, 'user.js'),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''),
  );
  const browser = startGroup(
    program,
    // Since Firefox 153 WebDriver may open moz-extension:// pages only with system access allowed.
    ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port', '0', '--remote-allow-system-access',
     'about:blank'],
    { env: { ...env, MOZ_HEADLESS: '1', MOZ_CRASHREPORTER_DISABLE: '1' }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  browser.stdout.on('data', (chunk) => (browser.stderrText += chunk));
  try {
    const url = await waitFor('Firefox to open its WebDriver BiDi port', async () =>
      /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(browser.stderrText)?.[1],
    );
    const bidi = await connectCommands(`${url}/session`);
    await bidi.call('session.new', { capabilities: {} });
    await bidi.call('webExtension.install', { extensionData: { type: 'path', path: extensionDir } });
    const { context } = await bidi.call('browsingContext.create', { type: 'tab' });
    await bidi.call('browsingContext.navigate', { context, url: `moz-extension://${uuid}/popup.html`, wait: 'complete' });
    const evaluate = async (expression) => {
      const reply = await bidi.call('script.evaluate', {
        expression: asJSON(expression),
        target: { context },
        awaitPromise: true,
        resultOwnership: 'none',
      });
      if (reply.type === 'exception') throw new Error(reply.exceptionDetails.text);
      return JSON.parse(reply.result.value);
    };
    return {
      evaluate,
      stop: async () => {
        await bidi.call('session.end').catch(() => {});
        bidi.close();
        await browser.stop();
      },
    };
  } catch (error) {
    await browser.stop();
    error.message += `\nFirefox said:\n${browser.stderrText.slice(-4000)}`;
    throw error;
  }
}

export { startGroup };
