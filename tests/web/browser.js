// browser.js - drives headless Chromium through the page for the web tests:
// serves the web folder on 127.0.0.1 (a small static server of its own),
// opens the page on virtual time paused at a given clock value, steps it a
// number of frames with '.', takes a screenshot of the canvas, ends the run
// with a key and keeps the trace of the run.
//
//   node tests/web/browser.js --chromium PATH --web DIR --out DIR --at MS
//        [--steps K] [--end escape|half] [--scale N]
//
// --end escape presses Escape; half holds the half-shutter (Space) and
// resumes with P. Writes OUT/screenshot.png (the canvas, N device pixels a
// frame pixel), OUT/trace.jsonl and OUT/run.json ({rc, t, presents} of the
// frame in the screenshot).
// Talks the DevTools protocol over node's own WebSocket; nothing is
// downloaded. Exit status 0, or 1 after a message on stderr.
'use strict';
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

// Node 20 keeps its WebSocket behind a flag; newer ones have it anyway.
if (typeof WebSocket === 'undefined' && !process.env.KV_BROWSER_REEXEC) {
  const r = spawnSync(process.execPath, ['--experimental-websocket', ...process.argv.slice(1)],
                      { stdio: 'inherit', env: { ...process.env, KV_BROWSER_REEXEC: '1' } });
  process.exit(r.status === null ? 1 : r.status);
}

function fail(msg) {
  console.error('browser.js: ' + msg);
  process.exit(1);
}

const opt = { scale: '2', steps: '0', end: 'escape' };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (i + 1 >= process.argv.length)
    fail('option --' + name + ' needs a value');
  opt[name] = process.argv[i + 1];
}
for (const need of ['chromium', 'web', 'out', 'at'])
  if (!opt[need])
    fail('--' + need + ' is required');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm',
                '.txt': 'text/plain' };

// Files of the web folder only; anything else is 404.
function serve(root) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(root, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(path.resolve(root) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function launch(profile) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--user-data-dir=' + profile, '--remote-debugging-port=0', '--remote-allow-origins=*',
                '--force-device-scale-factor=1', '--window-size=1600,1200', '--mute-audio',
                // The page's own timers pace the run: never throttle them.
                '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
                '--disable-backgrounding-occluded-windows',
                '--autoplay-policy=no-user-gesture-required', 'about:blank'];
  if (process.getuid && process.getuid() === 0)
    args.unshift('--no-sandbox');
  const proc = spawn(opt.chromium, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let err = '';
    proc.stderr.on('data', (d) => {
      err += d;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(err);
      if (m)
        resolve({ proc, ws: m[1] });
    });
    proc.on('exit', (code) => reject(new Error('chromium exited with ' + code + ': ' + err.slice(-2000))));
  });
}

// One DevTools connection: send(method, params) resolves to the result.
function devtools(url) {
  const ws = new WebSocket(url);
  let next = 1;
  const waiting = new Map();
  ws.onmessage = (e) => {
    const msg = JSON.parse(e.data);
    const w = waiting.get(msg.id);
    if (!w)
      return;
    waiting.delete(msg.id);
    if (msg.error)
      w.reject(new Error(JSON.stringify(msg.error)));
    else
      w.resolve(msg.result);
  };
  return new Promise((resolve, reject) => {
    ws.onerror = () => reject(new Error('cannot connect to ' + url));
    ws.onopen = () => resolve({
      send(method, params = {}, sessionId) {
        const id = next++;
        ws.send(JSON.stringify({ id, method, params, sessionId }));
        return new Promise((res, rej) => waiting.set(id, { resolve: res, reject: rej }));
      },
      close() { ws.close(); },
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const server = await serve(path.resolve(opt.web));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-chromium-'));
  let browser = null;
  try {
    browser = await launch(profile);
    const cdp = await devtools(browser.ws);
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const page = (m, p) => cdp.send(m, p, sessionId);
    const value = async (expr) => {
      const r = await page('Runtime.evaluate', { expression: expr, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails)
        throw new Error(expr + ': ' + JSON.stringify(r.exceptionDetails));
      return r.result.value;
    };
    // Waits until the page's run is in one of `states`, for up to a minute.
    const until = async (states) => {
      for (let i = 0; i < 600; i++) {
        const run = await value('window.kvRun && JSON.stringify(window.kvRun)');
        const r = run ? JSON.parse(run) : null;
        if (r && states.includes(r.state))
          return r;
        await sleep(100);
      }
      throw new Error('the page never reached ' + states.join(' or '));
    };

    await page('Page.enable');
    await page('Page.bringToFront');
    const port = server.address().port;
    const url = 'http://127.0.0.1:' + port + '/index.html?virtual=1&trace=1&scale=' + opt.scale +
                '&pause-at=' + opt.at;
    await page('Page.navigate', { url });
    const paused = await until(['paused', 'done']);
    if (paused.state !== 'paused')
      throw new Error('the run ended before --at ' + opt.at + ' (rc ' + paused.rc + ')');
    const key = async (k, code, types = ['keyDown', 'keyUp']) => {
      for (const type of types)
        await page('Input.dispatchKeyEvent', { type, key: k, code, text: type === 'keyDown' && k.length === 1 ? k : undefined });
    };
    // Each '.' runs the module to its next present and pauses again there.
    let shown = paused;
    for (let i = 0; i < Number(opt.steps); i++) {
      await key('.', 'Period');
      for (let j = 0; j < 600; j++) {
        const now = JSON.parse(await value('JSON.stringify(window.kvRun)'));
        if (now.state === 'paused' && now.presents > shown.presents) {
          shown = now;
          break;
        }
        if (j === 599)
          throw new Error("'.' did not step to the next frame");
        await sleep(50);
      }
    }
    // Two animation frames: the paused picture is painted.
    await value('new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))');
    const rect = await value('(() => { const b = document.getElementById("screen").getBoundingClientRect();' +
                             ' return {x: b.left, y: b.top, width: b.width, height: b.height}; })()');
    const shot = await page('Page.captureScreenshot', { format: 'png', clip: { ...rect, scale: 1 } });
    fs.mkdirSync(opt.out, { recursive: true });
    fs.writeFileSync(path.join(opt.out, 'screenshot.png'), Buffer.from(shot.data, 'base64'));

    if (opt.end === 'half') {
      await key(' ', 'Space', ['keyDown']);
      await key('p', 'KeyP');
    } else {
      await key('Escape', 'Escape');
    }
    const done = await until(['done']);
    fs.writeFileSync(path.join(opt.out, 'trace.jsonl'), done.trace || '');
    fs.writeFileSync(path.join(opt.out, 'run.json'),
                     JSON.stringify({ rc: done.rc, t: shown.t, presents: shown.presents }) + '\n');
    await cdp.send('Browser.close').catch(() => {});
    cdp.close();
  } finally {
    // Chromium closes itself on Browser.close; the signal is for a failure
    // before that. Its profile goes once it has exited.
    if (browser && browser.proc.exitCode === null) {
      const exited = new Promise((r) => browser.proc.once('exit', r));
      if (!(await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]))) {
        browser.proc.kill();
        await Promise.race([exited, sleep(5000)]);
      }
    }
    server.close();
    try {
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (e) {
      console.error('browser.js: note: profile ' + profile + ' left behind: ' + e.message);
    }
  }
}

main().then(() => process.exit(0), (e) => fail(e.message));
