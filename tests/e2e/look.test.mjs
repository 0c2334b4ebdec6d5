// The lobby page's document and look in Chromium: the staged media set served with the gate's
// headers (CSP, nosniff), every view at the launcher's window size and at both breakpoints.
// Screenshots go to test-output/ for a look by eye.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, shot, site, stageMedia, standInGate, watch } from './support.mjs';

let browser;
let gate;
let answer = { version: '5.8.1', code: 'ready' };

before(async () => {
  gate = await standInGate({ media: stageMedia(), answer: () => answer });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await gate?.close();
});

async function open(width, height = 874) {
  const page = await browser.newPage({ viewport: { width, height } });
  const problems = await watch(page);
  await page.goto(gate.url);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => !document.getElementById('check').disabled);
  // The answer to the opening check turns colours with a short transition: colours are read
  // once it has run.
  await settle(page);
  return { page, problems };
}

const settle = (page) => page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));

const box = (page, selector) => page.locator(selector).first().boundingBox();
const visible = (page, selector) => page.locator(selector).first().isVisible();

describe('document', () => {
  test('head, texts and links are the page\'s own, with the build settings filled in', async () => {
    const { page, problems } = await open(1390);
    assert.equal(await page.title(), 'Quarn Pellmar · Morlenwerk');
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      viewport: document.querySelector('meta[name=viewport]').content,
      icon: document.querySelector('link[rel=icon]').getAttribute('href'),
      deferred: [...document.scripts].map((s) => [s.getAttribute('src'), s.defer]),
      signals: [...document.querySelectorAll('.signal')].map((s) => s.textContent),
      h1: document.querySelector('h1').innerHTML,
      links: [...document.querySelectorAll('a')].map((a) => [a.textContent, a.href, a.target, a.rel]),
      nav: [...document.querySelectorAll('nav button')].map((b) => [b.textContent, b.dataset.view]),
      current: [...document.querySelectorAll('[aria-current]')].map((b) => b.dataset.view),
      inline: document.querySelectorAll('style, [style], script:not([src])').length,
      handlers: [...document.querySelectorAll('*')].filter((e) =>
        [...e.attributes].some((a) => a.name.startsWith('on'))).length,
      references: [...document.querySelectorAll('[src], [href]')]
        .map((e) => e.getAttribute('src') ?? e.getAttribute('href'))
        .filter((r) => !r.startsWith('https://')),
    }));
    assert.equal(doc.lang, 'de');
    assert.equal(doc.viewport, 'width=device-width, initial-scale=1');
    assert.equal(doc.icon, 'quarn.svg');
    assert.deepEqual(doc.deferred, [['lobby.js', true]]);
    const gap = ' \u00a0 / \u00a0 ';
    assert.deepEqual(doc.signals, [
      `QUARN CITY${gap}LINIE 07`,
      `DRELLI 07${gap}EINLASS`,
      `QUARN PELLMAR${gap}WINDOWS`,
      `DRELLI FM${gap}HÖRPROBE`,
    ]);
    assert.equal(doc.h1, 'MORLEN<br><em>WERK</em>');
    const rel = 'noopener noreferrer';
    assert.deepEqual(doc.links, [
      ['Webseite ↗', `${site}/`, '_blank', rel],
      ['Für den Playtest anmelden ↗', `${site}/#registrierung`, '_blank', rel],
      ['Zum Update-Downloader ↗', `${site}/updates`, '_blank', rel],
    ]);
    assert.deepEqual(doc.nav, [['Übersicht', 'home'], ['Playtest', 'access'], ['Updates', 'update']]);
    assert.deepEqual(doc.current, ['home']);
    assert.equal(doc.inline, 0);
    assert.equal(doc.handlers, 0);
    for (const r of doc.references) assert.match(r, /^[A-Za-z0-9_.-]+$/, `bare file name: ${r}`);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('all four font faces and the pictures load under the policy', async () => {
    const { page, problems } = await open(1390);
    const faces = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.style} ${f.status}`).sort();
    });
    assert.deepEqual(faces, [
      'Mono 400 normal loaded',
      'Poster 700 italic loaded',
      'Space 400 normal loaded',
      'Space 700 normal loaded',
    ]);
    const pictures = await page.evaluate(() =>
      [...document.images].map((i) => [i.getAttribute('src'), i.complete && i.naturalWidth > 0]));
    assert.deepEqual(pictures, [['quarn.svg', true], ['runde.webp', true]]);
    const background = await page.evaluate(() => getComputedStyle(document.querySelector('main')).backgroundImage);
    assert.match(background, /bus07\.webp/);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('look', () => {
  for (const width of [1390, 800, 600]) {
    test(`the three views at ${width} px`, async () => {
      const { page, problems } = await open(width);
      for (const [button, id] of [['Übersicht', 'home'], ['Playtest', 'access'], ['Updates', 'update']]) {
        await page.locator('nav button', { hasText: button }).click();
        await page.mouse.move(0, 0);
        // The shot shows the view settled, once the colours that the click and the mouse
        // turned have finished their transitions.
        await settle(page);
        for (const other of ['home', 'access', 'update']) {
          assert.equal(await visible(page, `#${other}`), other === id, `#${other} with ${id} shown`);
        }
        await page.screenshot({ path: shot(`lobby-${id}-${width}.png`) });
      }
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test('a locked game shows the disabled play button with its lock', async () => {
    answer = { code: 'locked' };
    try {
      const { page, problems } = await open(1390);
      const play = await page.evaluate(() => {
        const b = document.querySelector('#play');
        const s = getComputedStyle(b);
        return {
          lock: getComputedStyle(b.querySelector('svg')).display,
          width: b.querySelector('svg').getBoundingClientRect().width,
          color: s.color,
          background: s.backgroundColor,
          ring: s.boxShadow,
          cursor: s.cursor,
        };
      });
      assert.deepEqual(play, {
        lock: 'block',
        width: 20,
        color: 'rgb(227, 231, 232)',
        background: 'rgba(27, 39, 49, 0.93)',
        ring: 'rgb(99, 117, 133) 0px 0px 0px 1px inset',
        cursor: 'default',
      });
      await page.screenshot({ path: shot('lobby-locked-1390.png') });
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      answer = { version: '5.8.1', code: 'ready' };
    }
  });

  test('at the window size: header 78 px, website link shown, player in one row', async () => {
    const { page } = await open(1390);
    const header = await box(page, 'header');
    assert.equal(header.height, 78);
    assert.ok(await visible(page, '.external'));
    assert.ok(await visible(page, '.vol'));
    const brand = await box(page, '.brand img');
    assert.deepEqual([brand.width, brand.height], [43, 43]);
    const nav = await box(page, 'nav button');
    assert.equal(nav.height, header.height - 1, 'navigation buttons as high as the header');
    const footer = await box(page, 'footer');
    const time = await box(page, '.time');
    assert.ok(footer.height >= 104);
    assert.ok(Math.abs(time.y + time.height / 2 - (footer.y + footer.height / 2)) < 2, 'one row');
    const colors = await page.evaluate(() => {
      const c = (s, p) => getComputedStyle(document.querySelector(s))[p];
      return {
        current: c('nav button[aria-current]', 'color'),
        underline: c('nav button[aria-current]', 'borderBottomColor'),
        play: c('#play', 'color'),
        playBack: c('#play', 'backgroundColor'),
        signal: c('.signal', 'color'),
        body: c('body', 'color'),
        page: c('body', 'backgroundColor'),
      };
    });
    assert.deepEqual(colors, {
      current: 'rgb(255, 117, 60)',
      underline: 'rgb(255, 117, 60)',
      play: 'rgb(17, 15, 13)',
      playBack: 'rgb(255, 117, 60)',
      signal: 'rgb(135, 239, 225)',
      body: 'rgb(255, 242, 220)',
      page: 'rgb(7, 14, 21)',
    });
    await page.close();
  });

  test('at 850 px and less: no website link and no volume, smaller brand', async () => {
    for (const width of [850, 800]) {
      const { page } = await open(width);
      assert.equal(await visible(page, '.external'), false);
      assert.equal(await visible(page, '.vol'), false);
      const brand = await box(page, '.brand img');
      assert.deepEqual([brand.width, brand.height], [33, 33]);
      assert.equal((await box(page, 'header')).height, 78, 'the header still one row');
      await page.close();
    }
    const { page } = await open(851);
    assert.ok(await visible(page, '.external'));
    await page.close();
  });

  test('at 630 px and less: the header wraps and the navigation spans the width', async () => {
    for (const width of [630, 600, 360]) {
      const { page } = await open(width);
      const header = await box(page, 'header');
      const nav = await box(page, 'nav');
      const brand = await box(page, '.brand');
      assert.ok(header.height > 78, 'the header grows');
      assert.ok(nav.y >= brand.y + brand.height, 'navigation on a line of its own');
      const inner = await page.evaluate(() => {
        const h = getComputedStyle(document.querySelector('header'));
        return document.querySelector('header').clientWidth - parseFloat(h.paddingLeft) - parseFloat(h.paddingRight);
      });
      assert.ok(Math.abs(nav.width - inner) < 1, 'navigation as wide as the header');
      const buttons = await page.locator('nav button').evaluateAll((bs) => bs.map((b) => b.offsetHeight));
      assert.deepEqual(buttons, [44, 44, 44]);
      const time = await box(page, '.time');
      const footer = await page.evaluate(() => {
        const f = document.querySelector('footer');
        const s = getComputedStyle(f);
        return f.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      });
      assert.ok(Math.abs(time.width - footer) < 1, 'time row on a full line');
      const cover = await box(page, '#cover');
      assert.deepEqual([cover.width, cover.height], [42, 42]);
      await page.close();
    }
    const { page } = await open(631);
    assert.equal((await box(page, 'header')).height, 78);
    await page.close();
  });

  test('the darker layer lies behind the other views, and hidden stays hidden', async () => {
    const { page } = await open(1390);
    const layer = () => page.evaluate(() => getComputedStyle(document.querySelector('main'), '::before').backgroundImage);
    assert.equal(await layer(), 'none');
    await page.locator('nav button', { hasText: 'Playtest' }).click();
    assert.match(await layer(), /linear-gradient/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#home')).display), 'none');
    await page.close();
  });
});
