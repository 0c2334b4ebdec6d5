// The lobby's opening, play and import flow against the Windows launcher, run under Wine. The
// launcher runs as it ships (QUARN_WINBUILD/launcher/Quarn-Lobby.exe), copied into a folder of
// its own together with the game by Windows' own copy (cmd's copy, which like Windows matches
// names without regard to case, so a launcher that the game's copy would overwrite fails
// here), in a Wine prefix that only these tests use; the test drives Chromium to the address
// the launcher hands to its browser. The doubles stand at the process boundary only:
//   - the browser: the build's demo program in its recording mode (QUARN_DEMO_RECORD) as
//     msedge.exe under a "ProgramFiles" folder of the tests' own, which the prefix's registry
//     names (tests/windows/wine_common.sh); it notes its arguments, the lobby address among them;
//   - the open-file dialog: tests/windows/comdlg32.dll in place of the system's comdlg32.dll in
//     the prefix's System32 (the launcher loads system libraries from there alone), which Wine
//     is told to prefer to its own ("comdlg32=n,b"). Wine's dialog would be a real window that
//     no headless run can answer (and without a display it fails, which the launcher takes for
//     a cancel); the stand-in notes what it was asked, answers what the test writes and moves
//     the current folder as Windows' dialog does;
//   - the game: the build's signed demo game Quarn-Pellmar.exe (5.8.1) beside the launcher, or
//     a 5.8.2 copy that a test imports, which notes its folder, arguments and origin variable.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  eventually, hint, launchBrowser, openLobby, pause, settled, shown, signedGameFromBytes, tempDir,
  top, unlocked, until, which,
} from './support.mjs';

const winBuild = path.resolve(process.env.QUARN_WINBUILD || path.join(top, 'build/windows'));
const launcherExe = path.join(winBuild, 'launcher/Quarn-Lobby.exe');
const demoGame = path.join(winBuild, 'launcher/Quarn-Pellmar.exe');
const demo = path.join(winBuild, 'tools/demo/quarn-demo.exe');
const dialog = path.join(winBuild, 'tests/windows/comdlg32.dll');
const common = path.join(top, 'tests/windows/wine_common.sh');
// One prefix per Windows build folder, so that runs against different builds (of one checkout
// or of several) never share one.
const buildTag = crypto.createHash('sha256').update(winBuild).digest('hex').slice(0, 8);
const prefix = path.join(top, '.dev', `wineprefix-e2e-${path.basename(winBuild)}-${buildTag}`);
// The prefix's own comdlg32.dll, which the stand-in replaces while these tests run.
const systemDialog = path.join(prefix, 'drive_c/windows/system32/comdlg32.dll');
const systemDialogKept = `${systemDialog}.quarn-kept`;

// The signing tool and key that signed the Windows build's demo game (its CMake cache).
function buildSetting(name) {
  try {
    const cache = fs.readFileSync(path.join(winBuild, 'CMakeCache.txt'), 'utf8');
    return new RegExp(`^${name}:[A-Z]+=(.+)$`, 'm').exec(cache)?.[1] ?? null;
  } catch {
    return null;
  }
}
const signing = { tool: buildSetting('QUARN_SIGN_TOOL'), key: buildSetting('QUARN_SIGN_KEY') };

function whyNot() {
  for (const p of [launcherExe, demoGame, demo]) {
    if (!fs.existsSync(p)) return `${path.relative(winBuild, p)} is not built in ${winBuild}`;
  }
  if (!which('wine') || !which('wineserver')) return 'wine is not on PATH';
  if (!which('chromium')) return 'chromium is not on PATH';
  return null;
}
function whyNoDialog() {
  if (!fs.existsSync(dialog)) return `the stand-in dialog ${path.relative(winBuild, dialog)} is not built`;
  return null;
}
function whyNoImport() {
  if (!signing.tool || !fs.existsSync(signing.tool) || !signing.key || !fs.existsSync(signing.key)) {
    return `the signing tool and key of ${winBuild} are not at hand`;
  }
  if (!which('zip')) return 'zip is not on PATH';
  return whyNoDialog();
}
const missing = whyNot();
const noDialog = missing ?? whyNoDialog();
const noImport = missing ?? whyNoImport();
for (const why of new Set([missing, noDialog, noImport])) {
  if (why) console.log(`wine.test.mjs: skipping: ${why}`);
}

// The Windows form of a Linux path, as tests/windows/wine_common.sh writes it.
const winpath = (p) => `Z:${p.replaceAll('/', '\\')}`;

const wineEnv = () => {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all' };
  delete env.WINEDLLOVERRIDES;
  // No display: Wine opens no window of its own, and a message box returns at once.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
};

function shared(...args) {
  const r = spawnSync('bash', [common, ...args], { env: wineEnv(), encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) throw new Error(`wine_common.sh ${args[0]} failed: ${r.stderr}`);
}

// Ends every process of the prefix, and the server itself.
function stopWine() {
  spawnSync('wineserver', ['-k'], { env: wineEnv(), timeout: 30000 });
}

// The stand-in browser, for the whole file: Edge under "ProgramFiles"; "ProgramFiles(x86)",
// which the launcher looks at first, is an empty folder.
const programFiles = missing ? null : tempDir('quarn-wine-pf-');
const edge = programFiles && path.join(programFiles, 'pf/Microsoft/Edge/Application/msedge.exe');

let browser;
let current = null;

before(async () => {
  if (missing) return;
  shared('boot');
  fs.mkdirSync(path.dirname(edge), { recursive: true });
  fs.mkdirSync(path.join(programFiles, 'pf86'));
  fs.copyFileSync(demo, edge);
  shared('program-files', winpath(path.join(programFiles, 'pf')), winpath(path.join(programFiles, 'pf86')));
  if (fs.existsSync(dialog)) {
    if (!fs.existsSync(systemDialogKept)) fs.copyFileSync(systemDialog, systemDialogKept);
    fs.copyFileSync(dialog, systemDialog);
  }
  browser = await launchBrowser({ autoplay: 'no-user-gesture-required' });
}, { timeout: 180000 });

afterEach(async () => {
  // Whatever a test started under Wine ends with it.
  if (current) await current.stop();
  current = null;
});

after(async () => {
  await browser?.close();
  if (missing) return;
  shared('program-files-default');
  stopWine();
  if (fs.existsSync(systemDialogKept)) fs.renameSync(systemDialogKept, systemDialog);
});

const lines = (file) => (fs.existsSync(file)
  ? fs.readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l))
  : []);

// Starts the Windows launcher from a folder of its own with the signed demo game 5.8.1 beside
// it, both copied there by Windows' own copy, and waits for its browser. Its inherited
// environment names another origin folder, which the game must not see.
async function startWine() {
  const root = tempDir('quarn-wine-');
  const app = path.join(root, 'app');
  const local = path.join(root, 'local');
  // The stand-in dialog's answer file lies in a folder of its own: the folder the "player" last
  // browsed to when they cancel.
  const dialogFolder = path.join(root, 'dialog');
  fs.mkdirSync(app);
  fs.mkdirSync(local);
  fs.mkdirSync(dialogFolder);
  const exe = path.join(app, 'Quarn-Lobby.exe');
  const game = path.join(app, 'Quarn-Pellmar.exe');
  const started = path.join(root, 'started.jsonl');
  const answer = path.join(dialogFolder, 'answer');
  const picks = path.join(root, 'picks.jsonl');
  const moved = path.join(root, 'moved.txt');
  const bat = path.join(root, 'run.bat');
  shared('launcher-batch', bat, winpath(local), exe, launcherExe, exe, demoGame, game);
  const env = {
    ...wineEnv(),
    QUARN_DEMO_RECORD: winpath(started),
    QUARN_PICK_ANSWER: winpath(answer),
    QUARN_PICK_RECORD: winpath(picks),
    QUARN_PICK_MOVED: winpath(moved),
    QUARN_PELLMAR_ORIGIN: 'Z:\\anderswo',
  };
  const proc = spawn('bash', [common, 'run', bat, 'comdlg32=n,b'], {
    cwd: root, env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const l = {
    root,
    app,
    local,
    // The records of the stand-in browser and of the games started, apart.
    browsers: () => lines(started).filter((r) => r.argv[0] === winpath(edge)),
    games: () => lines(started).filter((r) => r.argv[0] !== winpath(edge)),
    dialogFolder,
    // What the stand-in dialog was asked, one record per dialog.
    picks: () => lines(picks),
    // The folders the stand-in dialog made the launcher's current folder, one per dialog.
    moves: () => (fs.existsSync(moved) ? fs.readFileSync(moved, 'utf8').split('\n').filter((m) => m) : []),
    // Renames a folder through Wine, which refuses while a process (the launcher) holds it as
    // its current folder; true when the folder has its new name.
    renamedByWine(folder, name) {
      const ren = path.join(root, 'ren.bat');
      shared('rename', ren, folder, name);
      spawnSync('bash', [common, 'run', ren], { env: wineEnv(), encoding: 'utf8', timeout: 60000 });
      return fs.existsSync(path.join(path.dirname(folder), name)) && !fs.existsSync(folder);
    },
    // Closes the open dialog (or the next one) with a Windows path or "cancel".
    choose(text) {
      fs.writeFileSync(`${answer}.tmp`, text);
      fs.renameSync(`${answer}.tmp`, answer);
    },
    async stop() {
      stopWine();
      await Promise.race([exited, pause(10000)]);
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  current = l;
  const deadline = Date.now() + 60000;
  while (l.browsers().length === 0) {
    if (Date.now() > deadline || proc.exitCode !== null) {
      throw new Error(`the launcher under Wine opened no browser: ${stderr}`);
    }
    await pause(50);
  }
  l.args = l.browsers()[0].argv.slice(1);
  l.url = l.args[0].replace(/^--app=/, '');
  // Two files side by side, each what it was copied from.
  assert.ok(fs.readFileSync(exe).equals(fs.readFileSync(launcherExe)), 'the launcher is intact beside the game');
  assert.ok(fs.readFileSync(game).equals(fs.readFileSync(demoGame)), 'the game beside the launcher is the game');
  return l;
}

// A package of game 5.8.2 as the players get it: a ZIP with the signed demo program in one
// folder, under a name with umlauts.
function package582(root) {
  const downloads = path.join(root, 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });
  const folder = path.join(root, 'paket', 'Quarn Pellmar 5.8.2');
  fs.mkdirSync(folder, { recursive: true });
  const game = signedGameFromBytes(path.join(folder, 'Quarn-Pellmar.exe'), '5.8.2',
    fs.readFileSync(demo), signing);
  const zip = path.join(downloads, 'Playtest-Paket für Prüfer.zip');
  const r = spawnSync('zip', ['-q', '-r', '-X', zip, 'Quarn Pellmar 5.8.2'], {
    cwd: path.join(root, 'paket'), encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`zip failed: ${r.stderr}`);
  return { zip, game, downloads };
}

// What the launcher asks of the open-file dialog.
const dialogAsked = {
  size: 152,
  owner: 0,
  title: 'Signiertes Playtest-Paket auswählen',
  filter: ['Morlenwerk Playtest (*.zip, *.exe)', '*.zip;*.exe'],
  filterIndex: 1,
  flags: 0x8180c,
  maxFile: 32768,
  file: '',
  dir: null,
  hook: 0,
};

const ready = 'Playtest freigeschaltet · Version 5.8.1';
const startedText = 'Quarn Pellmar startet. Viel Spaß in Quarn City!';

describe('the Windows launcher under Wine', { skip: missing ?? false }, () => {
  const limit = { timeout: 90000 };

  test('opening with the signed demo game 5.8.1 beside it unlocks play', limit, async () => {
    const l = await startWine();
    assert.equal(l.browsers().length, 1);
    assert.equal(l.args.length, 2);
    assert.match(l.args[0], /^--app=http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/$/);
    assert.equal(l.args[1], '--window-size=1390,874');
    const { page, problems, posts } = await openLobby(browser, l.url);
    assert.deepEqual(await shown(page), {
      ...unlocked('5.8.1'), status: ready, feedback: ready, view: 'home',
    });
    assert.deepEqual(posts, ['check']);
    assert.ok(fs.existsSync(path.join(l.local, 'TORVENHALDE/QuarnPellmar')), 'the data folder is made');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('play starts the game in its folder, and a second start within 8 s waits', limit, async () => {
    const l = await startWine();
    const { page, problems } = await openLobby(browser, l.url);
    await page.click('#play');
    const first = Date.now();
    await hint(page, 'status', startedText);
    await settled(page);
    assert.deepEqual(await shown(page), {
      ...unlocked('5.8.1'), status: startedText, feedback: startedText, view: 'home',
    });
    await page.click('#play');
    assert.ok(Date.now() - first < 8000, 'the second press comes within 8 s');
    const wait = 'Der Spielstart läuft bereits.';
    await hint(page, 'status', wait);
    await settled(page);
    assert.deepEqual(await shown(page), {
      ...unlocked('5.8.1'), status: wait, feedback: wait, view: 'home',
    });

    await eventually(() => l.games().length > 0, 'the game to start', 20000);
    await pause(1000);
    const games = l.games();
    assert.equal(games.length, 1, 'one game start');
    const app = winpath(l.app);
    assert.equal(l.browsers()[0].origin, 'Z:\\anderswo', 'the launcher itself inherited another origin');
    assert.deepEqual(games[0].argv, [`${app}\\Quarn-Pellmar.exe`], 'the game gets no arguments');
    assert.equal(games[0].cwd, app, 'the game runs in its own folder');
    assert.equal(games[0].origin, app, "the game learns the launcher's folder");
    assert.deepEqual(games[0].originEntries, [`QUARN_PELLMAR_ORIGIN=${app}`],
      'the inherited origin variable is replaced, not doubled');
    assert.deepEqual(games[0].nullStdio, [true, true, true], 'the null device for all three streams');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a cancelled dialog enables play again', { ...limit, skip: noDialog ?? false }, async () => {
    const l = await startWine();
    const { page, problems, posts } = await openLobby(browser, l.url);
    await page.click('nav button[data-view=access]');
    await page.click('#import');
    // The dialog stays open until the test answers.
    await eventually(() => l.picks().length === 1, 'the dialog to open', 20000);
    assert.deepEqual(l.picks(), [dialogAsked]);
    const s = await shown(page);
    assert.deepEqual({
      enabled: s.enabled, check: s.check, import: s.import, label: s.label, feedback: s.feedback,
    }, {
      enabled: false,
      check: false,
      import: false,
      label: 'Prüfe Zugang …',
      feedback: 'Wähle die ZIP oder EXE im Windows-Fenster.',
    });
    l.choose('cancel');
    const cancel = 'Auswahl abgebrochen.';
    await hint(page, 'feedback', cancel);
    await settled(page);
    assert.deepEqual(await shown(page), {
      ...unlocked('5.8.1'), status: cancel, feedback: cancel, view: 'access',
    });
    assert.deepEqual(posts, ['check', 'import']);
    assert.equal(l.picks().length, 1, 'one dialog');
    // The dialog moved the launcher's current folder to where the player browsed; the launcher
    // went back, so that folder is free again while the launcher runs.
    assert.deepEqual(l.moves(), [winpath(l.dialogFolder)]);
    assert.ok(l.renamedByWine(l.dialogFolder, 'dialog-weg'), 'the folder of the cancelled dialog can be renamed');
    assert.deepEqual(problems, []);
    await page.close();
  });

  const importing = { ...limit, skip: noImport ?? false };
  test('an imported ZIP adds version 5.8.2 to the store, and play starts it', importing, async () => {
    const l = await startWine();
    const { zip, game, downloads } = package582(l.root);
    const { page, problems, live } = await openLobby(browser, l.url);
    await page.click('#request');
    assert.equal((await shown(page)).view, 'access');
    await page.click('#import');
    await eventually(() => l.picks().length === 1, 'the dialog to open', 20000);
    assert.deepEqual(l.picks(), [dialogAsked]);
    await live.clear();
    l.choose(winpath(zip));
    await until(page, () => !document.getElementById('home').hidden, undefined, 'the home view');
    await settled(page);
    const tip = 'Spielpaket geprüft und hinzugefügt.';
    assert.deepEqual(await shown(page), {
      ...unlocked('5.8.2'), status: tip, feedback: tip, view: 'home',
    });
    // The answer switched views; the message is announced once all the same.
    const told = (await live.entries()).filter((e) => e.announced && e.said === tip);
    assert.equal(told.length, 1, JSON.stringify(await live.entries()));
    const folder = path.join(l.local, 'TORVENHALDE/QuarnPellmar/Versionen/5.8.2');
    const stored = path.join(folder, 'Quarn-Pellmar.exe');
    assert.ok(fs.existsSync(stored), 'the game is in the store under LocalAppData');
    assert.ok(fs.readFileSync(stored).equals(fs.readFileSync(game)), 'the stored game is the packed one');
    assert.deepEqual(fs.readdirSync(path.dirname(folder)), ['5.8.2'], 'no staging file is left');
    // The dialog left the launcher in the package's folder (say, a USB stick); the launcher went
    // back, so the folder can be renamed (or the stick ejected) while it runs.
    assert.deepEqual(l.moves(), [winpath(downloads)]);
    assert.ok(l.renamedByWine(downloads, 'Downloads-weg'), "the package's folder can be renamed");

    await page.click('#play');
    await hint(page, 'status', startedText);
    await eventually(() => l.games().length > 0, 'the game to start', 20000);
    const [started] = l.games();
    assert.deepEqual(started.argv, [winpath(stored)], 'the new version is the one that plays');
    assert.equal(started.cwd, winpath(folder));
    assert.equal(started.origin, winpath(l.app));
    assert.deepEqual(problems, []);
    await page.close();
  });
});
