// Helpers of the browser tests: Debian's Chromium driven by playwright-core, the staged media
// set, a loopback stand-in that answers like the request gate (for look and player tests), and
// the real launcher started with stand-in browser and file chooser programs on PATH, and how the
// command-flow tests open the lobby page and read it.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.QUARN_BUILD || path.join(top, 'build/linux');
export const outputDir = path.join(top, 'test-output');

// Finds a program on this process's PATH, before any test puts stand-ins in front of it.
export function which(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      if (fs.statSync(p).isFile()) return p;
    } catch {
      // not here
    }
  }
  return null;
}

const chromiumPath = which('chromium');

// Temporary folders of this test process, removed when it ends.
const temps = [];
process.on('exit', () => {
  for (const t of temps) fs.rmSync(t, { recursive: true, force: true });
});

export function tempDir(prefix = 'quarn-e2e-') {
  const t = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.push(t);
  return t;
}

// The two-character command header value of the build under test (one source: CMakeCache).
export function xquarn() {
  try {
    const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
    const m = /^QUARN_XQUARN:STRING=(..)$/m.exec(cache);
    if (m) return m[1];
  } catch {
    // no build configured: the project's default
  }
  const lists = fs.readFileSync(path.join(top, 'CMakeLists.txt'), 'utf8');
  return /set\(QUARN_XQUARN "(..)"/.exec(lists)[1];
}

export const site = 'https://morlenwerk.torvenhalde.de';

// The media set exactly as the launcher embeds it, made by media/stage.cmake.
export function stageMedia(value = xquarn()) {
  const out = path.join(tempDir('quarn-media-'), 'media');
  const r = spawnSync('cmake', [
    `-DSRC=${path.join(top, 'media')}`,
    `-DOUT=${out}`,
    `-DNODE_MODULES=${path.join(top, 'node_modules')}`,
    `-DSITE=${site}`,
    `-DXQUARN=${value}`,
    '-P',
    path.join(top, 'media/stage.cmake'),
  ], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`stage.cmake failed: ${r.stderr}`);
  return out;
}

// `autoplay`: a Chromium autoplay policy, e.g. "no-user-gesture-required" for tests that play
// samples without a click, or "document-user-activation-required" to have plays refused.
export async function launchBrowser({ autoplay = null } = {}) {
  if (!chromiumPath) throw new Error('chromium is not on PATH');
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (autoplay) args.push(`--autoplay-policy=${autoplay}`);
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// Collects everything that would mean the page is broken: console errors and warnings,
// uncaught exceptions, failed requests, error statuses and Content-Security-Policy refusals.
export async function watch(page) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const why = r.failure()?.errorText || '';
    // A media element that is paused or switched to another sample drops its pending fetch.
    if (why === 'net::ERR_ABORTED' && r.resourceType() === 'media') return;
    problems.push(`request failed: ${r.method()} ${r.url()} ${why}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`status ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  await page.exposeFunction('__cspViolation', (text) => problems.push(`csp: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return problems;
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.woff': 'font/woff',
  '.mp3': 'audio/mpeg',
  '.txt': 'text/plain; charset=utf-8',
};

export const securityHeaders = {
  'Referrer-Policy': 'no-referrer',
  'X-Frame-Options': 'DENY',
  'X-Content-Type-Options': 'nosniff',
  'Cache-Control': 'no-store',
  'Content-Security-Policy':
    "default-src 'none'; script-src 'self'; style-src 'self'; media-src 'self'; font-src 'self'; " +
    "img-src 'self'; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; " +
    "base-uri 'none'; form-action 'none'",
};

// A loopback server that answers the page the way the request gate does: the token folder, the
// security headers, the content types, byte ranges, the command header test and JSON answers.
// It stands in for the launcher only where the launcher's own answers do not matter (the look
// and the player); `answer(cmd)` gives the JSON object of a command. `files` may replace or add
// files of the media set by name.
export async function standInGate({ media, answer = () => ({ code: 'locked' }), files = {} }) {
  const token = randomBytes(24).toString('hex');
  const prefix = `/${token}/`;
  const value = xquarn();
  const commands = [];
  const server = http.createServer((req, res) => {
    for (const [k, v] of Object.entries(securityHeaders)) res.setHeader(k, v);
    const host = `127.0.0.1:${server.address().port}`;
    const url = req.url || '';
    if (req.headers.host !== host || !url.startsWith(prefix)) return end(res, 404);
    const name = url.slice(prefix.length);
    if (name.includes('/') || name.includes('..')) return end(res, 404);
    if (req.method === 'POST') {
      const fromPage = req.headers.origin === `http://${host}` && req.headers['x-quarn'] === value;
      const empty = (req.headers['content-length'] ?? '0') === '0' && !req.headers['transfer-encoding'];
      if (!fromPage || !empty) return end(res, 403);
      commands.push({ cmd: name, at: Date.now() });
      if (name === 'alive') return end(res, 204);
      Promise.resolve(answer(name)).then((body) => {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify(body) + '\n');
      });
      return undefined;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') return end(res, 405);
    const file = name === '' ? 'index.html' : name;
    const source = files[file] ?? path.join(media, file);
    let data;
    try {
      data = fs.readFileSync(source);
    } catch {
      return end(res, 404);
    }
    res.setHeader('Content-Type', contentTypes[path.extname(file)] || 'application/octet-stream');
    res.setHeader('Accept-Ranges', 'bytes');
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    if (range && (range[1] || range[2])) {
      let from = range[1] ? Number(range[1]) : data.length - Number(range[2]);
      let to = range[1] && range[2] ? Number(range[2]) : data.length - 1;
      to = Math.min(to, data.length - 1);
      from = Math.max(from, 0);
      if (from > to) {
        res.setHeader('Content-Range', `bytes */${data.length}`);
        return end(res, 416);
      }
      res.statusCode = 206;
      res.setHeader('Content-Range', `bytes ${from}-${to}/${data.length}`);
      data = data.subarray(from, to + 1);
    }
    res.setHeader('Content-Length', data.length);
    res.end(req.method === 'HEAD' ? undefined : data);
    return undefined;
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}${prefix}`;
  return {
    url,
    commands,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

function end(res, status) {
  res.statusCode = status;
  res.end();
}

// ---- The real launcher ----

export const launcherPath = path.join(buildDir, 'launcher/quarn-pellmar');
export const signTool = path.join(buildDir, 'tools/sign/quarn-sign');
export const signKey = path.join(buildDir, 'devkey/dev.key');

// Why the launcher tests cannot run here, or null when they can.
export function launcherMissing() {
  for (const p of [launcherPath, signTool, signKey]) {
    if (!fs.existsSync(p)) return `${path.relative(top, p)} is not built`;
  }
  if (!chromiumPath) return 'chromium is not on PATH';
  return null;
}

// A signed Linux game: a shell script that notes its folder and origin variable in a file,
// padded to the smallest signed size, with the development key's trailer appended.
export function signedGame(out, version, note) {
  const script = [
    '#!/bin/sh',
    `printf '%s\\n%s\\n' "$PWD" "$QUARN_PELLMAR_ORIGIN" >> '${note}'`,
    'exit 0',
    '#'.repeat(1100),
    '',
  ].join('\n');
  return signedGameFromBytes(out, version, script);
}

// Starts the launcher from a folder of its own (optionally with a game beside it). The stand-in
// browsers note their arguments; the stand-in zenity answers from `chooser` ("cancel" or a path),
// waiting first while the file `hold` exists, so a test can keep the dialog open.
export async function startLauncher({ besideVersion = null, failingGame = false } = {}) {
  const root = tempDir('quarn-launcher-');
  const bin = path.join(root, 'bin');
  const app = path.join(root, 'app');
  const cache = path.join(root, 'cache');
  fs.mkdirSync(bin);
  fs.mkdirSync(app);
  fs.mkdirSync(cache);
  const exe = path.join(app, 'quarn-pellmar');
  fs.copyFileSync(launcherPath, exe);
  fs.chmodSync(exe, 0o755);
  const note = path.join(root, 'game-started');
  const argsFile = path.join(root, 'browser-args');
  const chooser = path.join(root, 'chooser');
  const hold = path.join(root, 'hold');
  const picks = path.join(root, 'picks');
  if (besideVersion) {
    const game = path.join(app, 'Quarn-Pellmar.exe');
    signedGame(game, besideVersion, note);
    // Signed and verified, but not executable: starting it fails, so "play" answers "failed".
    if (failingGame) fs.chmodSync(game, 0o600);
  }
  const browser = `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${argsFile}.tmp'\nmv '${argsFile}.tmp' '${argsFile}'\n`;
  for (const name of ['microsoft-edge', 'google-chrome', 'chromium', 'chromium-browser', 'xdg-open']) {
    fs.writeFileSync(path.join(bin, name), browser, { mode: 0o755 });
  }
  const zenity = [
    '#!/bin/sh',
    `printf '%s\\n' "$*" >> '${picks}'`,
    `while [ -e '${hold}' ]; do sleep 0.05; done`,
    `answer=$(cat '${chooser}' 2>/dev/null || echo cancel)`,
    'if [ "$answer" = cancel ]; then exit 1; fi',
    'printf \'%s\\n\' "$answer"',
    '',
  ].join('\n');
  fs.writeFileSync(path.join(bin, 'zenity'), zenity, { mode: 0o755 });
  const env = {
    ...process.env,
    PATH: `${bin}${path.delimiter}${process.env.PATH}`,
    XDG_CACHE_HOME: cache,
    HOME: root,
  };
  delete env.DISPLAY;
  const proc = spawn(exe, [], { cwd: root, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const deadline = Date.now() + 15000;
  while (!fs.existsSync(argsFile)) {
    if (Date.now() > deadline || proc.exitCode !== null) {
      proc.kill('SIGKILL');
      throw new Error(`the launcher opened no browser: ${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const args = fs.readFileSync(argsFile, 'utf8').trimEnd().split('\n');
  const url = args[0].replace(/^--app=/, '');
  return {
    url,
    args,
    cache,
    app,
    note,
    root,
    exited,
    choose(answer) {
      fs.writeFileSync(chooser, answer);
    },
    holdDialog() {
      fs.writeFileSync(hold, '');
    },
    releaseDialog() {
      fs.rmSync(hold, { force: true });
    },
    picks: () => (fs.existsSync(picks) ? fs.readFileSync(picks, 'utf8') : ''),
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
    cleanup() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// A signed file made of the given bytes, by default with this build's tool and key.
export function signedGameFromBytes(out, version, bytes, { tool = signTool, key = signKey } = {}) {
  const plain = `${out}.plain`;
  fs.writeFileSync(plain, bytes, { mode: 0o700 });
  const r = spawnSync(tool, ['sign', '-s', key, '-v', version, '-o', out, plain], {
    encoding: 'utf8',
  });
  fs.rmSync(plain);
  if (r.status !== 0) throw new Error(`quarn-sign failed: ${r.stderr}`);
  fs.chmodSync(out, 0o700);
  return out;
}

export function shot(name) {
  fs.mkdirSync(outputDir, { recursive: true });
  return path.join(outputDir, name);
}

// ---- The lobby page as the command-flow tests read it ----

// Opens the lobby at `url` and waits for its opening check to finish. `posts` lists the command
// names that the page sent, in order; `live` is the page's live log (liveLog).
export async function openLobby(browser, url, { clock = false } = {}) {
  const page = await browser.newPage({ viewport: { width: 1390, height: 874 } });
  const problems = await watch(page);
  const live = await liveLog(page);
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push(r.url().slice(url.length));
  });
  if (clock) {
    // The page's time stands still until the test moves it.
    await page.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T00:00:01Z'));
  }
  await page.goto(url);
  await settled(page);
  return { page, problems, posts, live };
}

// Polls the page from here rather than from inside it, so that it works also under the page's
// fake clock (which holds the page's own timers and animation frames).
export async function until(page, fn, arg, what = 'the page to change') {
  const deadline = Date.now() + 15000;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export async function eventually(check, what, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A play refused for want of a user gesture: a click on the player's play button that the page
// makes by itself 200 ms after load, and a promise that is settled once the page shows the
// error. Any evaluation from the test would count as a gesture, so the page tells the test
// itself, through a binding. Call on a context before its page opens.
export async function refusedPlay(context, ms = 15000) {
  let shown;
  const told = new Promise((resolve) => {
    shown = resolve;
  });
  await context.exposeBinding('sampleErrorShown', () => shown());
  await context.addInitScript(() => addEventListener('load', () => setTimeout(() => {
    window.refusedClickActive = navigator.userActivation.hasBeenActive;
    const artist = document.getElementById('artist');
    new MutationObserver(() => {
      if (artist.textContent === 'Vorschau nicht verfügbar') window.sampleErrorShown();
    }).observe(artist, { childList: true, characterData: true, subtree: true });
    document.getElementById('listen').click();
  }, 200)));
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('the page showed no sample error')), ms);
  });
  return () => Promise.race([told, late]).finally(() => clearTimeout(timer));
}

export const settled = (page) => until(page, () => !document.getElementById('check').disabled,
  undefined, 'the command to finish');
export const hint = (page, id, text) => until(page,
  ([i, t]) => document.getElementById(i).textContent === t, [id, text], `${id}: ${text}`);

// What the page shows of the game and the commands.
export const shown = (page) => page.evaluate(() => {
  const play = document.getElementById('play');
  return {
    enabled: !play.disabled,
    ready: play.classList.contains('ready'),
    lock: getComputedStyle(play.querySelector('svg')).display !== 'none',
    label: play.querySelector('span').textContent,
    request: document.getElementById('request').textContent,
    status: document.getElementById('status').textContent,
    feedback: document.getElementById('feedback').textContent,
    install: document.getElementById('install').textContent,
    check: !document.getElementById('check').disabled,
    import: !document.getElementById('import').disabled,
    view: [...document.querySelectorAll('main > section')].find((s) => !s.hidden).id,
  };
});

// `shown` with a verified game of this version, without the texts and the view.
export const unlocked = (version) => ({
  enabled: true,
  ready: true,
  lock: false,
  label: '▶  Spielen',
  request: 'Spielpaket verwalten',
  install: `Dein Spiel auf diesem PC · ${version}`,
  check: true,
  import: true,
});

// ---- What assistive technology is told ----

// The node of the browser's accessibility tree for an element: its role, whether the tree
// leaves it out, and its properties (`live` for a live region and everything inside one).
export async function axNode(cdp, selector) {
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
  const n = nodes[0];
  return {
    role: n.role?.value,
    ignored: n.ignored,
    properties: Object.fromEntries((n.properties || []).map((p) => [p.name, p.value.value])),
  };
}

// Records, from the page's first moment on, every change of text inside a live region, the way
// a screen reader hears of it: the changes of one task of the page's script come in one batch,
// and for each live region that the batch touched there is one entry with the text that
// changed in it (`said`), its whole text, its politeness, and whether the region was shown
// before the batch and after it. A change is announced only when its region was shown at both
// moments: a region that appears with its text, or leaves with it, says nothing.
// Call before the page is opened; `entries()` gives the entries since the last `clear()`.
export async function liveLog(page) {
  await page.addInitScript(() => {
    const log = [];
    window.__liveLog = log;
    const implicit = { status: 'polite', log: 'polite', alert: 'assertive' };
    const liveOf = (el) => el.getAttribute('aria-live') ?? implicit[el.getAttribute('role')] ?? null;
    const regionOf = (node) => {
      for (let el = node.nodeType === 1 ? node : node.parentElement; el; el = el.parentElement) {
        const live = liveOf(el);
        if (live === 'off') return null;
        if (live) return el;
      }
      return null;
    };
    const nameOf = (el) => el.id || `.${el.className}`;
    const flat = (s) => s.replace(/\s+/g, ' ').trim();
    new MutationObserver((records) => {
      // The `hidden` attribute of each element as it was before this batch.
      const hiddenBefore = new Map();
      for (const r of records) {
        if (r.type === 'attributes' && !hiddenBefore.has(r.target)) hiddenBefore.set(r.target, r.oldValue !== null);
      }
      const shownBefore = (el) => {
        let changed = false;
        for (let a = el; a; a = a.parentElement) {
          if (hiddenBefore.has(a)) {
            changed = true;
            if (hiddenBefore.get(a)) return false;
          } else if (a.hasAttribute('hidden')) {
            return false;
          }
        }
        // Nothing above it changed: it looked as it looks now.
        return changed || el.checkVisibility();
      };
      const said = new Map();
      for (const r of records) {
        if (r.type === 'attributes') continue;
        const region = regionOf(r.target);
        if (!region) continue;
        const parts = said.get(region) ?? [];
        if (r.type === 'characterData') parts.push(r.target.data);
        for (const n of r.addedNodes) parts.push(n.textContent);
        said.set(region, parts);
      }
      for (const [region, parts] of said) {
        const before = shownBefore(region);
        const after = region.checkVisibility();
        log.push({
          region: nameOf(region),
          live: liveOf(region),
          said: flat(parts.join(' ')),
          text: flat(region.textContent),
          before,
          after,
          announced: before && after && flat(parts.join(' ')) !== '',
        });
      }
    }).observe(document, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ['hidden'],
      attributeOldValue: true,
    });
  });
  return {
    entries: () => page.evaluate(() => window.__liveLog.slice()),
    clear: () => page.evaluate(() => {
      window.__liveLog.length = 0;
    }),
  };
}

// The entries of a live log that a screen reader announces, as "region: text".
export const announced = (entries) => entries.filter((e) => e.announced).map((e) => `${e.region}: ${e.said}`);
