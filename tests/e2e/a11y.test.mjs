// The lobby page in the hands of keyboard, mouse and screen-reader players, served by the real
// launcher (with the stand-in browser and file chooser programs of support.mjs): axe-core in
// every view and state at the window size and at 400 px, the hover and disabled colours of
// every button and link, the keyboard focus ring, and what the browser's accessibility tree
// tells assistive technology. Screenshots go to test-output/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  announced, axNode, launchBrowser, launcherMissing, liveLog, refusedPlay, settled, shot, signedGame, startLauncher,
  top, until, watch,
} from './support.mjs';

const axeSource = fs.readFileSync(path.join(top, 'node_modules/axe-core/axe.min.js'), 'utf8');

const missing = launcherMissing();
let browser;
// A browser that refuses a play without a user gesture, for the sample error.
let strict;
const launchers = [];

before(async () => {
  if (missing) return;
  browser = await launchBrowser({ autoplay: 'no-user-gesture-required' });
  strict = await launchBrowser({ autoplay: 'document-user-activation-required' });
});
after(async () => {
  for (const l of launchers) {
    await l.stop();
    l.cleanup();
  }
  await browser?.close();
  await strict?.close();
});

async function launcher(options) {
  const l = await startLauncher(options);
  launchers.push(l);
  return l;
}

const withGame = () => launcher({ besideVersion: '5.8.1' });

// Opens the lobby; unless told otherwise, waits for the fonts and the opening check.
async function open(l, { width = 1390, height = 874, wait = true, context = browser } = {}) {
  const page = await context.newPage({ viewport: { width, height } });
  const problems = await watch(page);
  const live = await liveLog(page);
  await page.goto(l.url);
  if (wait) {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => !document.getElementById('check').disabled);
  }
  return { page, problems, live };
}

const showView = (page, view) => page.click(`nav button[data-view=${view}]`);

// An import whose file dialog stays open until `release`.
async function importInFlight(l, page) {
  l.choose('cancel');
  l.holdDialog();
  await showView(page, 'access');
  await page.click('#import');
  await until(page, () => document.getElementById('import').disabled);
  return async () => {
    l.releaseDialog();
    await page.waitForFunction(() => !document.getElementById('check').disabled);
  };
}

// axe-core's violations on the page as it is now. It runs through the debugging protocol, which
// the page's Content-Security-Policy does not govern, so the page itself stays as it ships.
// In a contrast theme axe-core takes the text colour from -webkit-text-fill-color, which Chromium
// leaves at the page's own colour while it paints the theme's (a known axe-core limitation: "Bug
// testing color-contrast when forced-colors active"), so it would weigh the page's colours
// against the theme's backgrounds. For the run, every element's fill colour is set to the
// colour painted, its computed `color`, and taken away after.
async function axe(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const painted = matchMedia('(forced-colors: active)').matches ? [...document.querySelectorAll('*')] : [];
    for (const el of painted) el.style.setProperty('-webkit-text-fill-color', getComputedStyle(el).color);
    try {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        nodes: v.nodes.map((n) => n.target.join(' ')),
      }));
    } finally {
      for (const el of painted) {
        el.style.removeProperty('-webkit-text-fill-color');
        if (el.getAttribute('style') === '') el.removeAttribute('style');
      }
    }
  });
}

// The findings that stay, by view, each with its reason.
const remaining = {
  home: [],
  // The access and update views open with their h2 ("Dein Playtest", "Deine Updates"): the one
  // h1 of the page is the game title in the home view, and the page's heading markup is fixed
  // so. axe rates a page without h1 as moderate.
  access: [{ id: 'page-has-heading-one', impact: 'moderate' }],
  update: [{ id: 'page-has-heading-one', impact: 'moderate' }],
};

const reopen = 'Bitte schließe das Fenster und öffne den Launcher erneut.';
const unlocked = 'Playtest freigeschaltet · Version 5.8.1';

// Every state of the page that a player can meet, and how to get there.
const states = [
  {
    name: 'opening',
    status: 'Suche nach einem signierten Spielpaket …',
    async reach(size) {
      const l = await withGame();
      const page = await browser.newPage({ viewport: size });
      const problems = await watch(page);
      // The opening check reaches the launcher only when the test lets it go on.
      let go;
      const gate = new Promise((resolve) => {
        go = resolve;
      });
      await page.route('**/check', async (route) => {
        await gate;
        await route.continue();
      });
      await page.goto(l.url);
      await page.evaluate(() => document.fonts.ready);
      await until(page, () => document.getElementById('check').disabled);
      const done = async () => {
        go();
        await page.waitForFunction(() => !document.getElementById('check').disabled);
      };
      return { page, problems, done };
    },
  },
  { name: 'ready', status: unlocked, reach: async (size) => open(await withGame(), size) },
  {
    name: 'locked',
    status: 'Zum Spielen brauchst du das private Playtest-Paket.',
    reach: async (size) => open(await launcher(), size),
  },
  {
    name: 'busy answer',
    status: 'Die letzte Prüfung läuft noch.',
    async reach(size) {
      const l = await withGame();
      const first = await open(l, size);
      const release = await importInFlight(l, first.page);
      const second = await open(l, size);
      return { ...second, done: () => release() };
    },
  },
  {
    name: 'import in flight',
    status: unlocked,
    async reach(size) {
      const l = await withGame();
      const opened = await open(l, size);
      return { ...opened, done: await importInFlight(l, opened.page) };
    },
  },
  {
    name: 'launcher gone',
    status: reopen,
    // The refused command request is what this state is made of.
    refused: true,
    async reach(size) {
      const l = await withGame();
      const opened = await open(l, size);
      await l.stop();
      await showView(opened.page, 'access');
      await opened.page.click('#check');
      await until(opened.page, ([t]) => document.getElementById('feedback').textContent === t, [reopen]);
      await opened.page.waitForFunction(() => !document.getElementById('check').disabled);
      return opened;
    },
  },
  {
    name: 'sample error',
    status: unlocked,
    async reach(size) {
      // A play that the page asks for without a user gesture is refused.
      const context = await strict.newContext({ viewport: size });
      const shown = await refusedPlay(context);
      const opened = await open(await withGame(), { ...size, wait: false, context });
      await shown();
      assert.equal(await opened.page.evaluate(() => innerWidth), size.width);
      await opened.page.waitForFunction(() => !document.getElementById('check').disabled);
      return { ...opened, done: () => context.close() };
    },
  },
];

describe('axe-core', { skip: missing ?? false }, () => {
  for (const size of [{ width: 1390, height: 874 }, { width: 400, height: 874 }]) {
    test(`no serious or critical finding in any view or state at ${size.width} px`, async () => {
      for (const state of states) {
        const { page, problems, done } = await state.reach(size);
        assert.equal(await page.textContent('#status'), state.status, state.name);
        for (const view of ['home', 'access', 'update']) {
          await showView(page, view);
          await page.mouse.move(0, 0);
          const found = await axe(page);
          const where = `${state.name}, ${view}, ${size.width} px: ${JSON.stringify(found)}`;
          assert.deepEqual(found.filter((v) => v.impact === 'serious' || v.impact === 'critical'), [], where);
          assert.deepEqual(found.map(({ id, impact }) => ({ id, impact })), remaining[view], where);
        }
        await done?.();
        const unexpected = state.refused
          ? problems.filter((p) => !p.includes('ERR_CONNECTION_REFUSED'))
          : problems;
        assert.deepEqual(unexpected, [], state.name);
        await page.close();
      }
    });
  }
});

// Computed text and background colours of an element, once its colour transitions are over.
const colours = (page, selector) => page.evaluate(async (s) => {
  const el = document.querySelector(s);
  await Promise.all(el.getAnimations().map((a) => a.finished));
  const c = getComputedStyle(el);
  return [c.color, c.backgroundColor];
}, selector);

const fire = 'rgb(255, 117, 60)';
const ice = 'rgb(135, 239, 225)';
const bone = 'rgb(255, 242, 220)';
const none = 'rgba(0, 0, 0, 0)';
const onPrimary = 'rgb(17, 15, 13)';
const onSecondary = 'rgb(7, 24, 21)';
const disabledText = 'rgb(227, 231, 232)';
const disabledBack = 'rgba(27, 39, 49, 0.93)';

const primary = { rest: [onPrimary, fire], hover: [onPrimary, 'rgb(255, 152, 92)'] };
const secondary = { rest: [onSecondary, ice], hover: [onSecondary, 'rgb(201, 255, 241)'] };
const plain = { rest: [bone, none], hover: [ice, none] };

// Every button and link, [text, background] at rest and under the mouse.
const hovers = [
  { name: 'current view', selector: 'nav button[data-view=home]', view: 'home', rest: [fire, none], hover: [fire, none] },
  { name: 'other view', selector: 'nav button[data-view=access]', view: 'home', rest: ['rgb(197, 208, 213)', none], hover: [ice, none] },
  { name: 'website link', selector: 'a.external', view: 'home', rest: [ice, none], hover: [ice, none] },
  { name: 'play', selector: '#play', view: 'home', ...primary },
  { name: 'request', selector: '#request', view: 'home', ...secondary },
  { name: 'sign-up link', selector: '#access a.primary', view: 'access', ...primary },
  { name: 'import', selector: '#import', view: 'access', ...secondary },
  { name: 'check', selector: '#check', view: 'access', ...plain },
  { name: 'downloader link', selector: '#update a.primary', view: 'update', ...primary },
  { name: 'previous sample', selector: '#prev', view: 'home', ...plain },
  { name: 'play sample', selector: '#listen', view: 'home', rest: [fire, none], hover: ['rgb(17, 17, 17)', fire] },
  { name: 'next sample', selector: '#next', view: 'home', ...plain },
];

// The command buttons while a command is in flight: they look disabled and the mouse changes
// nothing.
const disabled = { rest: [disabledText, disabledBack], hover: [disabledText, disabledBack] };
const hoversInFlight = [
  { name: 'play, disabled', selector: '#play', view: 'home', ...disabled },
  { name: 'import, disabled', selector: '#import', view: 'access', ...disabled },
  { name: 'check, disabled', selector: '#check', view: 'access', rest: ['rgb(168, 183, 193)', none], hover: ['rgb(168, 183, 193)', none] },
];

async function hoverTable(page, rows) {
  const seen = [];
  for (const row of rows) {
    await showView(page, row.view);
    await page.mouse.move(0, 0);
    const rest = await colours(page, row.selector);
    await page.hover(row.selector, { force: true });
    const hover = await colours(page, row.selector);
    seen.push({ name: row.name, rest, hover });
  }
  await page.mouse.move(0, 0);
  return seen;
}

describe('hover and disabled colours', { skip: missing ?? false }, () => {
  test('every button and link at rest and under the mouse', async () => {
    const { page, problems } = await open(await withGame());
    const want = hovers.map(({ name, rest, hover }) => ({ name, rest, hover }));
    assert.deepEqual(await hoverTable(page, hovers), want);
    await showView(page, 'home');
    await page.hover('#play');
    await page.evaluate(() => Promise.all(document.getElementById('play').getAnimations().map((a) => a.finished)));
    await page.screenshot({ path: shot('a11y-play-hover.png'), clip: await around(page, '.row') });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the command buttons while a command is in flight', async () => {
    const l = await withGame();
    const { page, problems } = await open(l);
    const release = await importInFlight(l, page);
    const want = hoversInFlight.map(({ name, rest, hover }) => ({ name, rest, hover }));
    assert.deepEqual(await hoverTable(page, hoversInFlight), want);
    await showView(page, 'access');
    await page.mouse.move(0, 0);
    await page.screenshot({ path: shot('a11y-in-flight-access.png') });
    // A click on a disabled control sends nothing.
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push(r.url());
    });
    await page.click('#check', { force: true });
    await page.click('#import', { force: true });
    await release();
    assert.deepEqual(posts.filter((u) => !u.endsWith('/alive')), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// A clip rectangle around an element, kept inside the viewport.
async function around(page, selector, margin = 16) {
  return page.evaluate(([s, m]) => {
    const r = document.querySelector(s).getBoundingClientRect();
    const x = Math.max(0, r.left - m);
    const y = Math.max(0, r.top - m);
    return {
      x,
      y,
      width: Math.min(innerWidth, r.right + m) - x,
      height: Math.min(innerHeight, r.bottom + m) - y,
    };
  }, [selector, margin]);
}

// ---- Keyboard focus ring ----

// The box that the ring goes around: the label of a navigation button (its ring is drawn
// around the label, since the button is as high as the header), else the element itself.
const ringTarget = () => {
  const el = document.activeElement;
  let r = el.getBoundingClientRect();
  if (el.closest('nav')) {
    const range = document.createRange();
    range.selectNodeContents(el);
    r = range.getBoundingClientRect();
  }
  const id = el.id || el.dataset.view || (el.className ? `${el.tagName}.${el.className}` : el.tagName);
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, id };
};

// Looks outward from the middle of each side of `box` in a screenshot of the page around it
// for the ring's colour, --ice. A side that runs off the window or lies under another part of
// the page shows no ring there.
async function ringSides(page, decoder, box) {
  const m = 14;
  const clip = {
    x: Math.max(0, Math.floor(box.left - m)),
    y: Math.max(0, Math.floor(box.top - m)),
  };
  clip.width = Math.min(page.viewportSize().width, Math.ceil(box.right + m)) - clip.x;
  clip.height = Math.min(page.viewportSize().height, Math.ceil(box.bottom + m)) - clip.y;
  const png = (await page.screenshot({ clip })).toString('base64');
  return decoder.evaluate(async ([data, b, c]) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = new OffscreenCanvas(img.width, img.height);
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, img.width, img.height).data;
    const iceAt = (x, y) => {
      const ix = Math.round(x - c.x);
      const iy = Math.round(y - c.y);
      if (ix < 0 || iy < 0 || ix >= img.width || iy >= img.height) return false;
      const i = (iy * img.width + ix) * 4;
      return Math.abs(px[i] - 135) + Math.abs(px[i + 1] - 239) + Math.abs(px[i + 2] - 225) < 90;
    };
    const cx = (b.left + b.right) / 2;
    const cy = (b.top + b.bottom) / 2;
    const seen = (step) => [...Array(10).keys()].some((d) => step(d + 1));
    return {
      top: seen((d) => iceAt(cx, b.top - d)),
      bottom: seen((d) => iceAt(cx, b.bottom + d)),
      left: seen((d) => iceAt(b.left - d, cy)),
      right: seen((d) => iceAt(b.right + d, cy)),
    };
  }, [png, box, clip]);
}

describe('keyboard focus', { skip: missing ?? false }, () => {
  for (const width of [1390, 400]) {
    test(`the focus ring shows whole around every control and heading at ${width} px`, async () => {
      const { page, problems } = await open(await withGame(), { width });
      const decoder = await browser.newPage();
      const whole = { top: true, bottom: true, left: true, right: true };
      const seen = [];
      for (const view of ['home', 'access', 'update']) {
        // The view is chosen by keyboard, which puts the focus on its heading.
        await page.focus(`nav button[data-view=${view}]`);
        await page.keyboard.press('Enter');
        // From the heading to the end of the page, then from its start round to the heading.
        for (let i = 0; i < 30; i++) {
          if (await page.evaluate(() => document.activeElement !== document.body)) {
            const box = await page.evaluate(ringTarget);
            if (seen.includes(`${view} ${box.id}`)) break;
            seen.push(`${view} ${box.id}`);
            assert.deepEqual(await ringSides(page, decoder, box), whole, `${view}: ${box.id}`);
          }
          await page.keyboard.press('Tab');
        }
        if (view === 'home' && width === 1390) {
          await page.focus('nav button[data-view=access]');
          await page.keyboard.press('Shift+Tab');
          await page.keyboard.press('Tab');
          await page.screenshot({ path: shot('a11y-focus-nav.png'), clip: { x: 0, y: 0, width: 1390, height: 120 } });
        }
      }
      const controls = seen.filter((s) => !/ (H1|H2)$/.test(s));
      assert.ok(controls.length >= (width > 850 ? 30 : 26), `every control seen: ${seen.join(', ')}`);
      await decoder.close();
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});

// ---- What low-vision players switch on ----

// Screenshots read pixel by pixel in a blank page (`decoder`), which keeps each one under a
// name: `keep` decodes a screenshot whose top left corner lies at `at` on the page, `pixelsAt`
// gives [r, g, b] at points of the page.
async function keep(decoder, name, png, at = { x: 0, y: 0 }) {
  await decoder.evaluate(async ([n, data, origin]) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
    g.drawImage(img, 0, 0);
    window.kept ??= {};
    window.kept[n] = { origin, width: img.width, px: g.getImageData(0, 0, img.width, img.height).data };
  }, [name, png.toString('base64'), at]);
}
const pixelsAt = (decoder, name, points) => decoder.evaluate(([n, pts]) => {
  const { origin, width, px } = window.kept[n];
  return pts.map(([x, y]) => {
    const i = ((Math.floor(y) - origin.y) * width + Math.floor(x) - origin.x) * 4;
    return [px[i], px[i + 1], px[i + 2]];
  });
}, [name, points]);

// The contrast ratio of two colours as WCAG reckons it, from 1 to 21; two colours stand apart
// at 3:1, what WCAG asks of a control's edge against what is beside it.
function contrast(a, b) {
  const lum = (rgb) => {
    const [r, g, bl] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
const apart = ([a, b]) => contrast(a, b) >= 3;

const boxOf = (page, selector) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}, selector);

// The pixels of a box's edge line and the ones 8 pixels further in, side by side, at each of
// the 17 points along the middle of each side: a side has an edge where enough of them stand
// apart (a line of its own, solid or dashed, not a fill that stands out from the page: a
// contrast theme gives every run of text such a backplate, paragraphs too).
const sides = ['top', 'right', 'bottom', 'left'];
function edgePoints(b) {
  const cx = (b.left + b.right) / 2;
  const cy = (b.top + b.bottom) / 2;
  const along = [...Array(17).keys()].map((k) => k - 8);
  return [
    along.map((d) => [[cx + d, b.top + 1], [cx + d, b.top + 8]]),
    along.map((d) => [[b.right - 1, cy + d], [b.right - 8, cy + d]]),
    along.map((d) => [[cx + d, b.bottom - 1], [cx + d, b.bottom - 8]]),
    along.map((d) => [[b.left + 1, cy + d], [b.left + 8, cy + d]]),
  ];
}

// For each control: the sides with an edge (a third of the points along it, at least), the
// colour of its edge line in the middle of the top, and how much of the top side is edge, from
// one rounded corner to the other (1 when solid, about half when dashed).
async function edges(page, decoder, name, selectors) {
  const found = {};
  for (const s of selectors) {
    const b = await boxOf(page, s);
    const across = [];
    for (let x = Math.ceil(b.left + 8); x < b.right - 8; x++) across.push([[x, b.top + 1], [x, b.top + 8]]);
    const groups = [...edgePoints(b), across];
    const px = await pixelsAt(decoder, name, groups.flat(2));
    let i = 0;
    const share = groups.map((g) => g.filter(() => {
      i += 2;
      return apart([px[i - 2], px[i - 1]]);
    }).length / g.length);
    found[s] = {
      sides: sides.filter((_, k) => share[k] >= 1 / 3),
      line: px[2 * 8],
      solid: share[4],
    };
  }
  return found;
}

// The top and bottom lines that each navigation button shows against the header behind it.
async function navLines(page, decoder, name) {
  const lines = [];
  for (const view of ['home', 'access', 'update']) {
    const [top, , bottom] = edgePoints(await boxOf(page, `nav button[data-view=${view}]`)).map((g) => g[8]);
    const px = await pixelsAt(decoder, name, [...top, ...bottom]);
    lines.push(`${apart(px.slice(0, 2)) ? 'top' : ''}|${apart(px.slice(2)) ? 'bottom' : ''}`);
  }
  return lines;
}

// Whether the focus ring shows on each side of `box`: looking outward from the middle of the
// side, within 10 pixels something has turned to a colour that stands apart from what the
// page showed there with nothing focused (the screenshot kept as `rest`).
async function ringShows(page, decoder, rest, box) {
  const m = 12;
  const clip = { x: Math.max(0, Math.floor(box.left - m)), y: Math.max(0, Math.floor(box.top - m)) };
  clip.width = Math.min(page.viewportSize().width, Math.ceil(box.right + m)) - clip.x;
  clip.height = Math.min(page.viewportSize().height, Math.ceil(box.bottom + m)) - clip.y;
  await keep(decoder, 'focused', await page.screenshot({ clip }), clip);
  const cx = (box.left + box.right) / 2;
  const cy = (box.top + box.bottom) / 2;
  const out = {
    top: (d) => [cx, box.top - d],
    right: (d) => [box.right + d - 1, cy],
    bottom: (d) => [cx, box.bottom + d - 1],
    left: (d) => [box.left - d, cy],
  };
  const inClip = ([x, y]) => x >= clip.x && y >= clip.y && x < clip.x + clip.width && y < clip.y + clip.height;
  const points = sides.map((side) => [...Array(10).keys()].map((d) => out[side](d + 1)).filter(inClip));
  const before = await pixelsAt(decoder, rest, points.flat());
  const now = await pixelsAt(decoder, 'focused', points.flat());
  let i = 0;
  return sides.filter((_, k) => points[k].map(() => apart([before[i], now[i++]])).some(Boolean));
}

// The states a contrast theme is tried in, each with the command controls that it shows: the
// buttons and link buttons of the view, and the player's buttons, which every view shows. With
// an import in flight (its file dialog held open) the command buttons are disabled.
const player = ['#prev', '#listen', '#next'];
const themed = [
  { view: 'home', controls: ['#play', '#request', ...player] },
  { view: 'update', controls: ['#update a.primary', ...player] },
  { view: 'access', controls: ['#access a.primary', '#import', '#check', ...player] },
  { view: 'access', inFlight: true, controls: ['#access a.primary', '#import', '#check', ...player] },
  { view: 'home', inFlight: true, controls: ['#play', '#request', ...player] },
];
const commandButtons = ['#play', '#import', '#check'];

// The pictures that carry meaning, each with the box it is drawn in: the emblem, the lock icon
// of a locked game, the cover, and the player's symbols (the text of its three buttons).
const pictures = {
  emblem: '.brand img',
  lock: '#play svg',
  cover: '#cover',
  previous: '#prev',
  play: '#listen',
  next: '#next',
};
const pictureBox = (s) => {
  const el = document.querySelector(s);
  let r = el.getBoundingClientRect();
  if (el.tagName === 'BUTTON') {
    const range = document.createRange();
    range.selectNodeContents(el);
    r = range.getBoundingClientRect();
  }
  return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
};

// How much of a picture's box stands apart from what lies just left of the box.
async function standsOut(page, decoder, name, selector) {
  const b = await page.evaluate(pictureBox, selector);
  const points = [[b.left - 3, (b.top + b.bottom) / 2]];
  for (let y = b.top; y < b.bottom; y++) for (let x = b.left; x < b.right; x++) points.push([x, y]);
  const [beside, ...px] = await pixelsAt(decoder, name, points);
  return px.filter((p) => apart([beside, p])).length / px.length;
}

// A browser context in a contrast theme of the palette given, at the launcher's window size.
const contrastTheme = (palette) => browser.newContext({
  viewport: { width: 1390, height: 874 },
  forcedColors: 'active',
  colorScheme: palette,
});

describe('contrast themes (forced colours)', { skip: missing ?? false }, () => {
  test('the pictures that carry meaning stay visible in both palettes', async () => {
    const l = await launcher();
    const seen = [];
    for (const palette of ['dark', 'light']) {
      const context = await contrastTheme(palette);
      const { page, problems } = await open(l, { context });
      const decoder = await browser.newPage();
      await page.mouse.move(0, 0);
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      const name = `locked-${palette}`;
      await keep(decoder, name, await page.screenshot({ path: shot(`contrast-${name}.png`) }));
      for (const [picture, selector] of Object.entries(pictures)) {
        // A twentieth of the box, at the least: a glyph's strokes, an icon's lines, a dark
        // picture's bright parts (the cover on the dark palette's black: about a tenth).
        seen.push({ palette, picture, shows: (await standsOut(page, decoder, name, selector)) >= 0.05 });
      }
      await decoder.close();
      assert.deepEqual(problems, [], palette);
      await context.close();
    }
    assert.deepEqual(seen, ['dark', 'light'].flatMap((palette) =>
      Object.keys(pictures).map((picture) => ({ palette, picture, shows: true }))));
  });

  for (const palette of ['dark', 'light']) {
    test(`commands keep their edges, the current view and disabled buttons stand apart, the focus ring shows and axe finds nothing serious, in the ${palette} palette`, async () => {
      const l = await withGame();
      const context = await contrastTheme(palette);
      const { page, problems } = await open(l, { context });
      const decoder = await browser.newPage();
      assert.ok(await page.evaluate(() => matchMedia('(forced-colors: active)').matches));
      const seen = [];
      const want = [];
      const enabled = {};
      let release;
      for (const { view, inFlight, controls } of themed) {
        const state = `${view}${inFlight ? ', import in flight' : ''}`;
        if (inFlight && !release) release = await importInFlight(l, page);
        // The view is chosen by keyboard, which puts the focus on its heading; the view at
        // rest is seen with nothing focused.
        await page.focus(`nav button[data-view=${view}]`);
        await page.keyboard.press('Enter');
        await page.evaluate(() => document.activeElement.blur());
        await page.mouse.move(0, 0);
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
        const name = `${view}${inFlight ? '-in-flight' : ''}-${palette}`;
        await keep(decoder, name, await page.screenshot({ path: shot(`contrast-${name}.png`) }));

        const edged = await edges(page, decoder, name, controls);
        const lines = await navLines(page, decoder, name);
        const current = lines[['home', 'access', 'update'].indexOf(view)];
        const found = await axe(page);
        seen.push({
          state,
          edges: Object.fromEntries(controls.map((s) => [s, edged[s].sides])),
          // The current view's button shows other lines than the other two.
          current: lines.filter((x) => x === current).length === 1,
          serious: found.filter((v) => v.impact === 'serious' || v.impact === 'critical'),
        });
        want.push({
          state,
          edges: Object.fromEntries(controls.map((s) => [s, sides])),
          current: true,
          serious: [],
        });

        // A disabled command button against itself enabled: its line in another colour (the
        // theme's grey text), and broken where the enabled one is whole, so that the
        // difference does not rest on colour alone.
        for (const s of commandButtons.filter((c) => controls.includes(c))) {
          const look = edged[s];
          if (!inFlight) {
            enabled[s] = look;
            continue;
          }
          const was = enabled[s];
          seen.push({
            disabled: s,
            otherColour: Math.max(...look.line.map((v, k) => Math.abs(v - was.line[k]))) > 60,
            enabledSolid: was.solid > 0.95,
            disabledBroken: look.solid < 0.8,
          });
          want.push({ disabled: s, otherColour: true, enabledSolid: true, disabledBroken: true });
        }

        // The focus ring, from the view's heading to the end of the page, then from its start
        // round to the heading (at rest: in flight the same stops show, less the disabled ones).
        if (inFlight) continue;
        await page.focus(`#${view} [tabindex="-1"]`);
        const rings = [];
        for (let i = 0; i < 30; i++) {
          if (await page.evaluate(() => document.activeElement !== document.body)) {
            const box = await page.evaluate(ringTarget);
            if (rings.some((r) => r.id === box.id)) break;
            rings.push({ id: box.id, sides: await ringShows(page, decoder, name, box) });
          }
          await page.keyboard.press('Tab');
        }
        seen.push({ state, rings });
        want.push({ state, rings: rings.map(({ id }) => ({ id, sides })) });
      }
      await release();
      assert.deepEqual(seen, want);
      await decoder.close();
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});

// Raised text spacing as WCAG's text-spacing criterion sets it, as a player's own style sheet
// would, over the page's.
const raisedSpacing = `
  * { line-height: 1.5 !important; letter-spacing: .12em !important; word-spacing: .16em !important; }
  p { margin-bottom: 2em !important; }
`;

// The elements shown in the header, the view shown and the footer that cut off some of their
// content (a box that clips, with more in it than it shows: an ellipsis too), by id, else by
// tag and class; and whether the page scrolls sideways.
const overflows = () => {
  const cut = [];
  const shown = 'header, header *, main > section:not([hidden]), main > section:not([hidden]) *, footer, footer *';
  for (const el of document.querySelectorAll(shown)) {
    if (!el.checkVisibility() || el.closest('svg') || ['INPUT', 'AUDIO', 'IMG'].includes(el.tagName)) continue;
    const s = getComputedStyle(el);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    if (el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight) {
      cut.push(el.id || `${el.tagName.toLowerCase()}${el.className ? `.${el.className}` : ''}`);
    }
  }
  const root = document.documentElement;
  return { sideways: root.scrollWidth > root.clientWidth, cut };
};

const enlarged = [
  { name: '320 px wide (400 % zoom)', width: 320 },
  { name: 'raised text spacing at the window size', width: 1390, spacing: true },
  { name: 'raised text spacing at 320 px', width: 320, spacing: true },
];

describe('zoom, text spacing and motion', { skip: missing ?? false }, () => {
  test('nothing scrolls sideways and no text is cut off, at 320 px and with raised text spacing', async () => {
    const l = await withGame();
    const seen = [];
    for (const c of enlarged) {
      const { page, problems } = await open(l, { width: c.width });
      if (c.spacing) {
        await page.evaluate((css) => {
          const sheet = new CSSStyleSheet();
          sheet.replaceSync(css);
          document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
        }, raisedSpacing);
      }
      for (const view of ['home', 'access', 'update']) {
        await showView(page, view);
        seen.push({ case: c.name, view, ...(await page.evaluate(overflows)) });
        if (c.width === 320 && c.spacing) await page.screenshot({ path: shot(`a11y-spacing-320-${view}.png`), fullPage: true });
      }
      assert.deepEqual(problems, [], c.name);
      await page.close();
    }
    const want = enlarged.flatMap((c) => ['home', 'access', 'update'].map((view) => ({
      case: c.name, view, sideways: false, cut: [],
    })));
    assert.deepEqual(seen, want);
  });

  test('under reduced motion nothing moves: what changes is colour alone', async () => {
    const l = await withGame();
    const context = await browser.newContext({ viewport: { width: 1390, height: 874 }, reducedMotion: 'reduce' });
    // Every transition and animation that starts, from the page's first moment on.
    await context.addInitScript(() => {
      window.moved = [];
      addEventListener('transitionrun', (e) => window.moved.push(e.propertyName), true);
      addEventListener('animationstart', (e) => window.moved.push(`animation ${e.animationName}`), true);
    });
    const { page, problems } = await open(l, { context });
    assert.ok(await page.evaluate(() => matchMedia('(prefers-reduced-motion: reduce)').matches));
    // Through the views by keyboard, over every button and link with the mouse, and a command.
    for (const view of ['access', 'update', 'home']) {
      await page.focus(`nav button[data-view=${view}]`);
      await page.keyboard.press('Enter');
      for (const el of await page.locator('main > section:not([hidden]) :is(a, button), header :is(a, button), footer button').all()) {
        await el.hover();
      }
    }
    await page.mouse.move(0, 0);
    await showView(page, 'access');
    await page.click('#check');
    await page.waitForFunction(() => !document.getElementById('check').disabled);
    const moved = [...new Set(await page.evaluate(() => window.moved))].sort();
    const scroll = await page.evaluate(() => getComputedStyle(document.documentElement).scrollBehavior);
    assert.deepEqual({ moved, scroll }, { moved: ['background-color', 'color'], scroll: 'auto' });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// ---- What assistive technology is told ----

// Every live region of the page by name (its id, else its class), and whether the browser's
// accessibility tree holds it now (not left out), named as the live log names regions.
async function liveRegions(cdp) {
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeIds } = await cdp.send('DOM.querySelectorAll', {
    nodeId: root.nodeId,
    selector: '[aria-live], [role=status], [role=alert], [role=log]',
  });
  const regions = {};
  for (const nodeId of nodeIds) {
    const { node } = await cdp.send('DOM.describeNode', { nodeId });
    const attrs = Object.fromEntries(node.attributes.flatMap((v, i, a) => (i % 2 ? [] : [[v, a[i + 1]]])));
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    regions[attrs.id || `.${attrs.class}`] = !nodes[0].ignored;
  }
  return regions;
}

// Where the keyboard focus is: the element's id (else its tag) and the view it lies in.
const focusedAt = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return { at: el.id || el.tagName, view: el.closest('main > section')?.id ?? null };
});

const importedTip = 'Spielpaket geprüft und hinzugefügt.';
const cancelTip = 'Auswahl abgebrochen.';

// An import started from the access view, and what the player does while the file dialog is
// open: go to another view (by keyboard, which puts the focus on its heading) and maybe on to a
// control that stays shown. `focus` is where the keyboard focus is once the answer is in.
const importCases = [
  {
    name: 'imported, the player stays in the access view',
    pick: '5.8.2',
    message: importedTip,
    view: 'home',
    focus: { at: 'H1', view: 'home' },
  },
  {
    name: 'imported, the player has gone to the update view',
    pick: '5.8.3',
    goTo: 'update',
    message: importedTip,
    view: 'home',
    focus: { at: 'H1', view: 'home' },
  },
  {
    name: 'imported, the player has gone to the update view and on to the sample player',
    pick: '5.8.4',
    goTo: 'update',
    focusOn: '#listen',
    message: importedTip,
    view: 'home',
    focus: { at: 'listen', view: null },
  },
  {
    name: 'imported, the player has gone to the home view',
    pick: '5.8.5',
    goTo: 'home',
    message: importedTip,
    view: 'home',
    focus: { at: 'H1', view: 'home' },
  },
  {
    name: 'cancelled, the player stays in the access view',
    pick: 'cancel',
    message: cancelTip,
    view: 'access',
    focus: { at: 'import', view: 'access' },
  },
  {
    name: 'cancelled, the player has gone to the update view',
    pick: 'cancel',
    goTo: 'update',
    message: cancelTip,
    view: 'update',
    focus: { at: 'H2', view: 'update' },
  },
];

describe('assistive technology', { skip: missing ?? false }, () => {
  test('disabled command buttons are reported disabled, and every message is in a polite live region', async () => {
    const l = await withGame();
    const { page, problems } = await open(l);
    const cdp = await page.context().newCDPSession(page);
    const release = await importInFlight(l, page);
    for (const [id, view] of [['import', 'access'], ['check', 'access'], ['play', 'home']]) {
      await showView(page, view);
      assert.equal((await axNode(cdp, `#${id}`)).properties.disabled, true, id);
    }
    assert.equal((await axNode(cdp, '#request')).properties.disabled, undefined);
    await showView(page, 'access');
    await release();
    assert.equal((await axNode(cdp, '#import')).properties.disabled, undefined);

    // In each view, the line where a sighted player reads a command's outcome, the region
    // outside the views that announces what no hint of the view shown carries, and the footer's
    // block of title and artist (which takes the sample error) are in the tree and announced
    // politely.
    assert.equal(await page.evaluate(() => document.getElementById('artist').closest('[aria-live]').className), 'about');
    const messages = { home: '#status', access: '#feedback', update: '#install' };
    for (const [view, selector] of Object.entries(messages)) {
      await showView(page, view);
      for (const s of [selector, '#notice', '.about']) {
        const n = await axNode(cdp, s);
        assert.equal(n.ignored, false, `${s} shown in ${view}`);
        assert.equal(n.properties.live, 'polite', `${s} in ${view}`);
      }
      if (view !== 'update') assert.equal((await axNode(cdp, selector)).role, 'status', selector);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the seek slider tells position and length as the time row shows them', async () => {
    const { page, problems } = await open(await withGame());
    const told = () => page.evaluate(() => [
      document.getElementById('seek').getAttribute('aria-valuetext'),
      `${document.getElementById('elapsed').textContent} von ${document.getElementById('duration').textContent}`,
    ]);
    await page.waitForFunction(() => document.getElementById('duration').textContent !== '1:00');
    let [text, row] = await told();
    assert.match(text, /^0:00 von 0:[234]\d$/);
    assert.equal(text, row);
    await page.focus('#seek');
    for (let i = 0; i < 75; i++) await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.getElementById('elapsed').textContent === '0:07');
    [text, row] = await told();
    assert.match(text, /^0:07 von 0:[234]\d$/);
    assert.equal(text, row);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('an import\'s answer is announced once, from a live region that was in the tree before it', async () => {
    const l = await launcher();
    const { page, problems, live } = await open(l);
    const cdp = await page.context().newCDPSession(page);
    const shownView = () => page.evaluate(() => [...document.querySelectorAll('main > section')].find((s) => !s.hidden).id);
    const seen = [];
    const logs = [];
    for (const c of importCases) {
      l.choose(c.pick === 'cancel' ? 'cancel' : signedGame(path.join(l.root, `game-${c.pick}.exe`), c.pick, l.note));
      l.holdDialog();
      await page.focus('nav button[data-view=access]');
      await page.keyboard.press('Enter');
      await page.focus('#import');
      await page.keyboard.press('Enter');
      await until(page, () => document.getElementById('import').disabled);
      if (c.goTo) {
        await page.focus(`nav button[data-view=${c.goTo}]`);
        await page.keyboard.press('Enter');
      }
      if (c.focusOn) await page.focus(c.focusOn);
      const inTree = await liveRegions(cdp);
      await live.clear();
      l.releaseDialog();
      await settled(page);

      const entries = await live.entries();
      const told = entries.filter((e) => e.announced && e.said.includes(c.message));
      const after = await liveRegions(cdp);
      seen.push({
        name: c.name,
        announcements: told.length,
        live: told.map((e) => e.live),
        inTreeBefore: told.map((e) => inTree[e.region]),
        inTreeAfter: told.map((e) => after[e.region]),
        view: await shownView(),
        focus: await focusedAt(page),
      });
      logs.push(`${c.name}: ${JSON.stringify(entries)}`);
    }
    const want = importCases.map((c) => ({
      name: c.name,
      announcements: 1,
      live: ['polite'],
      inTreeBefore: [true],
      inTreeAfter: [true],
      view: c.view,
      focus: c.focus,
    }));
    assert.deepEqual(seen, want, logs.join('\n'));
    assert.equal(await page.textContent('#status'), cancelTip);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
