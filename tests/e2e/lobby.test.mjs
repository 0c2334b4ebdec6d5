// The lobby's command flow against the real launcher: the launcher is started from a folder of
// its own with stand-in browser and zenity programs on PATH, and the test drives Chromium to
// the address that the launcher handed to the stand-in browser. Signed fixtures are made with
// the build's signing tool and development key.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  eventually, hint, launchBrowser, launcherMissing, openLobby, pause, settled, shown, signedGame,
  site, startLauncher, unlocked, until,
} from './support.mjs';

const missing = launcherMissing();
let browser;
const launchers = [];

before(async () => {
  if (!missing) browser = await launchBrowser({ autoplay: 'no-user-gesture-required' });
});
after(async () => {
  for (const l of launchers) {
    await l.stop();
    l.cleanup();
  }
  await browser?.close();
});

async function launcher(options) {
  const l = await startLauncher(options);
  launchers.push(l);
  return l;
}

const open = (l, options) => openLobby(browser, l.url, options);

const locked = {
  enabled: false,
  ready: false,
  lock: true,
  label: 'Spiel gesperrt',
  request: 'Zum Playtest →',
  install: 'Kein signiertes Spiel gefunden. Der Update-Downloader benötigt eine vorhandene Playtest-Version.',
  check: true,
  import: true,
};

const reopen = 'Bitte schließe das Fenster und öffne den Launcher erneut.';

function pick(shownState, keys) {
  return Object.fromEntries(keys.map((k) => [k, shownState[k]]));
}

describe('command flow with the launcher', { skip: missing ?? false }, () => {
  test('the launcher opens its page in an app window of 1390 × 874', async () => {
    const l = await launcher();
    assert.equal(l.args.length, 2);
    assert.match(l.args[0], /^--app=http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/$/);
    assert.equal(l.args[1], '--window-size=1390,874');
  });

  test('opening with a verified game 5.8.1 unlocks play', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const { page, problems, posts } = await open(l);
    const s = await shown(page);
    const state = 'Playtest freigeschaltet · Version 5.8.1';
    assert.deepEqual(s, { ...unlocked('5.8.1'), status: state, feedback: state, view: 'home' });
    assert.deepEqual(posts, ['check']);
    assert.deepEqual(problems, []);
  });

  test('opening without a game leaves play locked', async () => {
    const l = await launcher();
    const { page, problems } = await open(l);
    const s = await shown(page);
    const state = 'Zum Spielen brauchst du das private Playtest-Paket.';
    assert.deepEqual(s, { ...locked, status: state, feedback: state, view: 'home' });
    assert.deepEqual(problems, []);
  });

  test('a cancelled import while a game is present enables play again', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const { page, problems } = await open(l);
    await page.click('nav button[data-view=access]');
    l.choose('cancel');
    l.holdDialog();
    await page.click('#import');
    await until(page, () => document.getElementById('play').disabled);
    let s = await shown(page);
    assert.deepEqual(pick(s, ['enabled', 'check', 'import', 'label', 'feedback']), {
      enabled: false,
      check: false,
      import: false,
      label: 'Prüfe Zugang …',
      feedback: 'Wähle die ZIP oder EXE im Windows-Fenster.',
    });
    l.releaseDialog();
    await settled(page);
    s = await shown(page);
    assert.deepEqual(s, {
      ...unlocked('5.8.1'),
      status: 'Auswahl abgebrochen.',
      feedback: 'Auswahl abgebrochen.',
      view: 'access',
    });
    assert.match(l.picks(), /Signiertes Playtest-Paket auswählen/);
    assert.deepEqual(problems, []);
  });

  test('an imported package switches to the home view with the new version', async () => {
    const l = await launcher();
    const pkg = signedGame(path.join(l.root, 'Quarn-Pellmar.exe'), '5.8.2', l.note);
    const { page, problems } = await open(l);
    await page.click('#request');
    assert.equal((await shown(page)).view, 'access');
    l.choose(pkg);
    await page.click('#import');
    await until(page, () => !document.getElementById('home').hidden);
    await settled(page);
    const s = await shown(page);
    const tip = 'Spielpaket geprüft und hinzugefügt.';
    assert.deepEqual(s, { ...unlocked('5.8.2'), status: tip, feedback: tip, view: 'home' });
    assert.equal(await page.getAttribute('nav button[data-view=home]', 'aria-current'), 'page');
    assert.equal(await page.getAttribute('nav button[data-view=access]', 'aria-current'), null);
    const stored = path.join(l.cache, 'TORVENHALDE/QuarnPellmar/Versionen/5.8.2/Quarn-Pellmar.exe');
    assert.ok(fs.existsSync(stored), 'the game is in the store');
    assert.deepEqual(problems, []);
  });

  test('refused packages show their own messages and keep the present version', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const older = signedGame(path.join(l.root, 'old.exe'), '5.8.1', l.note);
    const unsigned = path.join(l.root, 'unsigned.zip');
    fs.writeFileSync(unsigned, 'PK\x05\x06'.padEnd(2000, '\0'));
    const { page, problems } = await open(l);
    await page.click('nav button[data-view=access]');
    const cases = [
      [older, 'Diese Version ist älter oder bereits vorhanden. Für 5.7.3 nutze den Update-Downloader.'],
      [unsigned, 'Kein signiertes Spielpaket erkannt. Wähle die private Windows-ZIP aus deiner Einladung.'],
    ];
    for (const [file, tip] of cases) {
      l.choose(file);
      await page.click('#import');
      await hint(page, 'feedback', tip);
      await settled(page);
      const s = await shown(page);
      assert.deepEqual(s, { ...unlocked('5.8.1'), status: tip, feedback: tip, view: 'access' }, file);
    }
    assert.deepEqual(problems, []);
  });

  test('a failed start keeps play enabled and says so', async () => {
    const l = await launcher({ besideVersion: '5.8.1', failingGame: true });
    const { page, problems } = await open(l);
    await page.click('#play');
    const tip = 'Der Start ist fehlgeschlagen. Prüfe die Spielinstallation.';
    await hint(page, 'status', tip);
    await settled(page);
    assert.deepEqual(await shown(page), { ...unlocked('5.8.1'), status: tip, feedback: tip, view: 'home' });
    assert.deepEqual(problems, []);
  });

  test('a started game pauses the sample, and a second start waits', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const { page, problems } = await open(l);
    await page.click('#listen');
    await until(page, () => !document.getElementById('sample').paused);
    await page.click('#play');
    const started = 'Quarn Pellmar startet. Viel Spaß in Quarn City!';
    await hint(page, 'status', started);
    await settled(page);
    await until(page, () => document.getElementById('listen').textContent === '▶');
    const s = await page.evaluate(() => [document.getElementById('sample').paused,
      document.getElementById('listen').textContent]);
    assert.deepEqual(s, [true, '▶']);
    assert.deepEqual(await shown(page), { ...unlocked('5.8.1'), status: started, feedback: started, view: 'home' });
    await page.click('#play');
    const wait = 'Der Spielstart läuft bereits.';
    await hint(page, 'status', wait);
    await settled(page);
    assert.equal((await shown(page)).enabled, true);
    await eventually(() => fs.existsSync(l.note), 'the game to start');
    const [dir, origin] = fs.readFileSync(l.note, 'utf8').split('\n');
    assert.equal(dir, l.app, 'the game runs in its own folder');
    assert.equal(origin, l.app, 'the game learns the launcher\'s folder');
    assert.deepEqual(problems, []);
  });

  test('while a command is in flight: clicks send nothing, a second page is answered busy', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const first = await open(l);
    l.choose('cancel');
    l.holdDialog();
    await first.page.click('nav button[data-view=access]');
    await first.page.click('#import');
    await until(first.page, () => document.getElementById('check').disabled);
    const during = await shown(first.page);
    assert.deepEqual(pick(during, ['enabled', 'check', 'import']), { enabled: false, check: false, import: false });
    // A click on "Erneut prüfen" in flight: the disabled button ignores it, and even an enabled
    // one would be dropped by the page, not queued.
    await first.page.click('#check', { force: true });
    await first.page.evaluate(() => {
      const check = document.getElementById('check');
      check.disabled = false;
      check.click();
      check.disabled = true;
    });
    await pause(500);
    assert.deepEqual(first.posts, ['check', 'import']);

    const second = await open(l);
    const busy = 'Die letzte Prüfung läuft noch.';
    assert.deepEqual(await shown(second.page), {
      ...locked,
      install: locked.install,
      status: busy,
      feedback: busy,
      view: 'home',
    });

    l.releaseDialog();
    await settled(first.page);
    assert.equal((await shown(first.page)).status, 'Auswahl abgebrochen.');
    assert.deepEqual(first.posts, ['check', 'import']);
    await second.page.click('nav button[data-view=access]');
    await second.page.click('#check');
    await settled(second.page);
    assert.equal((await shown(second.page)).enabled, true, 'the next check unlocks play again');
    assert.deepEqual(first.problems, []);
    assert.deepEqual(second.problems, []);
  });

  test('with the launcher stopped every command ends in the reopen text', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const { page } = await open(l);
    await l.stop();
    for (const button of ['#play', '#check', '#import']) {
      if (button !== '#play') await page.click('nav button[data-view=access]');
      await page.click(button);
      await hint(page, 'feedback', reopen);
      await settled(page);
      const s = await shown(page);
      assert.deepEqual(s, {
        enabled: false,
        ready: true,
        lock: false,
        label: 'Spiel gesperrt',
        request: 'Spielpaket verwalten',
        status: reopen,
        feedback: reopen,
        install: 'Dein Spiel auf diesem PC · 5.8.1',
        check: true,
        import: true,
        view: button === '#play' ? 'home' : 'access',
      }, button);
    }
  });

  test('keep-alive every 15 seconds, also during a command, and its failure changes nothing', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const { page, posts, problems } = await open(l, { clock: true });
    const alive = () => posts.filter((p) => p === 'alive').length;
    const alives = (n) => eventually(() => alive() === n, `${n} keep-alives`);
    await page.clock.runFor(14999);
    await pause(300);
    assert.equal(alive(), 0, 'none before 15 s');
    await page.clock.runFor(1);
    await alives(1);
    await page.clock.runFor(15000);
    await alives(2);
    l.choose('cancel');
    l.holdDialog();
    await page.click('nav button[data-view=access]');
    await page.click('#import');
    await until(page, () => document.getElementById('check').disabled);
    await page.clock.runFor(30000);
    await alives(4);
    assert.equal((await shown(page)).check, false, 'the keep-alive goes on while a command waits');
    l.releaseDialog();
    await settled(page);
    assert.deepEqual(problems, []);
    const before = await shown(page);
    await l.stop();
    await page.clock.runFor(45000);
    await alives(7);
    await pause(300);
    assert.deepEqual(await shown(page), before);
  });

  test('by keyboard: Tab order, Enter and Space on every control, focus back after each command', async () => {
    const l = await launcher({ besideVersion: '5.8.1' });
    const pkg = signedGame(path.join(l.root, 'Quarn-Pellmar.exe'), '5.8.2', l.note);
    const { page, problems, posts } = await open(l);
    // The website's pages open in a window of their own; they are answered here.
    await page.context().route(`${site}/**`, (r) => r.fulfill({ contentType: 'text/plain', body: 'site' }));
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      if (el === document.body) return 'body';
      return el.id || (el.dataset.view && `nav ${el.dataset.view}`) || el.textContent;
    });
    const press = async (key, selector) => {
      if (selector) await page.focus(selector);
      await page.keyboard.press(key);
    };
    const footer = ['prev', 'listen', 'next', 'seek', 'volume'];

    // Tab from the top through every control of each view, in document order; a view chosen
    // by keyboard puts the focus on its heading, from where Tab goes on into the view.
    const order = [];
    for (let i = 0; i < 11; i++) {
      await press('Tab');
      order.push(await focused());
    }
    assert.deepEqual(order, ['nav home', 'nav access', 'nav update', 'Webseite ↗', 'play', 'request', ...footer]);
    const rest = {
      home: ['play', 'request', ...footer],
      access: ['Für den Playtest anmelden ↗', 'import', 'check', ...footer],
      update: ['Zum Update-Downloader ↗', ...footer],
    };
    const heading = { home: 'H1', access: 'H2', update: 'H2' };
    for (const key of ['Enter', 'Space']) {
      for (const view of ['access', 'update', 'home']) {
        await press(key, `nav button[data-view=${view}]`);
        assert.equal((await shown(page)).view, view, `${key} on ${view}`);
        assert.deepEqual(await page.evaluate(() => [document.activeElement.tagName,
          document.activeElement.closest('section').id]), [heading[view], view], `${key} on ${view}`);
        const seen = [];
        for (const _ of rest[view]) {
          await press('Tab');
          seen.push(await focused());
        }
        assert.deepEqual(seen, rest[view], `${key}: Tab through ${view}`);
      }
      await press(key, '#request');
      assert.equal((await shown(page)).view, 'access', `${key} on request`);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Dein Playtest');
      await press(key, 'nav button[data-view=home]');
    }

    // The commands: the button that started one has the focus again once the answer is in, and
    // Tab goes on from there as before.
    await press('Enter', 'nav button[data-view=access]');
    for (const key of ['Enter', 'Space']) {
      await press(key, '#check');
      await until(page, () => document.getElementById('check').disabled, undefined, 'check in flight');
      await settled(page);
      assert.equal(await focused(), 'check', `${key} on check`);
      l.choose('cancel');
      await press(key, '#import');
      await hint(page, 'feedback', 'Auswahl abgebrochen.');
      await settled(page);
      assert.equal(await focused(), 'import', `${key} on import`);
    }
    await press('Tab');
    assert.equal(await focused(), 'check', 'Tab after a command');
    await press('Tab');
    assert.equal(await focused(), 'prev');
    assert.deepEqual(posts, ['check', 'check', 'import', 'check', 'import']);

    await press('Enter', 'nav button[data-view=home]');
    const started = 'Quarn Pellmar startet. Viel Spaß in Quarn City!';
    const wait = 'Der Spielstart läuft bereits.';
    for (const [key, tip] of [['Enter', started], ['Space', wait]]) {
      await press(key, '#play');
      await hint(page, 'status', tip);
      await settled(page);
      assert.equal(await focused(), 'play', `${key} on play`);
    }
    await press('Tab');
    assert.equal(await focused(), 'request', 'Tab after play');
    await eventually(() => fs.existsSync(l.note), 'the game to start');

    // The samples player.
    const player = () => page.evaluate(() => [document.getElementById('sample').getAttribute('src'),
      document.getElementById('sample').paused]);
    await press('Enter', '#listen');
    await until(page, () => !document.getElementById('sample').paused, undefined, 'the sample to play');
    await press('Space', '#listen');
    await until(page, () => document.getElementById('sample').paused, undefined, 'the sample to pause');
    const skips = [];
    for (const [key, id] of [['Enter', '#next'], ['Space', '#next'], ['Enter', '#prev'], ['Space', '#prev']]) {
      await press(key, id);
      skips.push((await player())[0]);
    }
    assert.deepEqual(skips, ['1.mp3', '3.mp3', '1.mp3', '0.mp3']);
    await press('Space', '#listen');
    await until(page, () => document.getElementById('sample').paused, undefined, 'the sample to pause');
    await press('ArrowLeft', '#volume');
    assert.equal(await page.evaluate(() => document.getElementById('sample').volume), 0.64);

    // The links open the website's pages with Enter (Space is the browser's own for links: it
    // scrolls).
    const links = [
      ['home', 'a.external', `${site}/`],
      ['access', '#access a.primary', `${site}/#registrierung`],
      ['update', '#update a.primary', `${site}/updates`],
    ];
    for (const [view, selector, url] of links) {
      await press('Enter', `nav button[data-view=${view}]`);
      const popup = page.waitForEvent('popup');
      await press('Enter', selector);
      const opened = await popup;
      assert.equal(opened.url(), url);
      await opened.close();
      await page.bringToFront();
    }

    // An import switches to the home view: its heading takes the focus.
    await press('Enter', 'nav button[data-view=access]');
    l.choose(pkg);
    await press('Enter', '#import');
    await hint(page, 'status', 'Spielpaket geprüft und hinzugefügt.');
    await settled(page);
    assert.deepEqual(await page.evaluate(() => [document.activeElement.tagName,
      document.activeElement.closest('section')?.id]), ['H1', 'home']);

    // With the launcher gone, play stays disabled: the focus goes to the view's heading, and
    // Tab goes on to the next control.
    await l.stop();
    await press('Enter', '#play');
    await hint(page, 'status', reopen);
    await settled(page);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'H1');
    await press('Tab');
    assert.equal(await focused(), 'request');
    assert.deepEqual(problems.filter((p) => !/ERR_CONNECTION_REFUSED/.test(p)), []);
  });
});
