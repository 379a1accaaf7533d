// Shows whether the Kesto application answers a ping, through the background's client.

const api = globalThis.browser ?? globalThis.chrome;
const status = document.getElementById('status');
const help = document.getElementById('help');

export async function ping() {
  status.className = '';
  status.textContent = 'Asking the application…';
  help.hidden = true;
  const result = await api.runtime.sendMessage({ kesto: 'send', type: 'ping' });
  if (result.ok) {
    const { app, version } = result.answer.payload ?? {};
    status.className = 'ok';
    status.textContent = `The application answers: ${app ?? 'unknown'} ${version ?? ''}`.trim();
  } else {
    status.className = 'failed';
    status.textContent = result.error.message;
    // The browser tells an extension little about why; the doctor follows the whole chain.
    help.hidden = false;
  }
  return status.textContent;
}

document.getElementById('ping').addEventListener('click', ping);
ping();
