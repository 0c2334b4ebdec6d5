// The footer's listening samples player in Chromium, over the staged media set. The samples
// play for real (autoplay allowed), so positions, lengths and the play state come from the
// browser's own audio element.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { axNode, launchBrowser, liveLog, refusedPlay, stageMedia, standInGate, tempDir, watch } from './support.mjs';

let media;
let samples;
let browser;
const gates = [];

// An MP3 of the given length in seconds: a plucked note, then silence.
function mp3(name, seconds, bitrate = 64) {
  const wav = path.join(samples, `${name}.wav`);
  const out = path.join(samples, `${name}.mp3`);
  const note = Math.min(seconds, 3);
  let r = spawnSync('sox', ['-n', '-r', bitrate < 32 ? '8000' : '44100', '-c', '1', wav,
    'synth', String(note), 'pluck', 'A3', 'gain', '-6', 'pad', '0', String(seconds - note)],
  { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  r = spawnSync('lame', ['--quiet', '-b', String(bitrate), wav, out], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return out;
}

before(async () => {
  media = stageMedia();
  samples = tempDir('quarn-samples-');
  browser = await launchBrowser({ autoplay: 'no-user-gesture-required' });
});
after(async () => {
  await Promise.all(gates.map((g) => g.close()));
  await browser?.close();
  fs.rmSync(samples, { recursive: true, force: true });
});

async function open(files = {}, context = browser) {
  const gate = await standInGate({ media, files, answer: () => ({ code: 'locked' }) });
  gates.push(gate);
  const page = await context.newPage({ viewport: { width: 1390, height: 874 } });
  const problems = await watch(page);
  const live = await liveLog(page);
  await page.goto(gate.url);
  return { gate, page, problems, live };
}

const state = (page) => page.evaluate(() => {
  const s = document.getElementById('sample');
  return {
    src: s.getAttribute('src'),
    paused: s.paused,
    time: s.currentTime,
    volume: s.volume,
    title: document.getElementById('title').textContent,
    artist: document.getElementById('artist').textContent,
    cover: document.getElementById('cover').getAttribute('src'),
    listen: document.getElementById('listen').textContent,
    label: document.getElementById('listen').getAttribute('aria-label'),
    elapsed: document.getElementById('elapsed').textContent,
    duration: document.getElementById('duration').textContent,
    max: Number(document.getElementById('seek').max),
  };
});

// The play and pause events arrive a moment after the state changes; wait for the button.
const showing = (page, glyph) => page.waitForFunction(
  (g) => document.getElementById('listen').textContent === g, glyph);

const playing = (page) => page.waitForFunction(() => {
  const s = document.getElementById('sample');
  return !s.paused && s.currentTime > 0.3;
});

describe('player', () => {
  test('at load: first sample selected, paused, only its length fetched', async () => {
    const { gate, page, problems } = await open();
    await page.waitForFunction(() => document.getElementById('duration').textContent !== '1:00');
    const s = await state(page);
    assert.equal(s.src, '0.mp3');
    assert.equal(s.paused, true);
    assert.equal(s.volume, 0.65);
    assert.equal(s.artist, 'DRELLI 07');
    assert.equal(s.cover, 'runde.webp');
    assert.equal(s.listen, '▶');
    assert.equal(s.label, 'Hörprobe abspielen');
    assert.ok(s.max > 20 && s.max < 40, `the sample's length, ${s.max}`);
    assert.match(s.duration, /^0:[234]\d$/);
    assert.deepEqual(problems, []);
    await page.close();
    await gate.close();
  });

  test('next wraps from the third to the first, previous from the first to the third', async () => {
    const { gate, page, problems } = await open();
    const seen = [];
    for (const button of ['#next', '#next', '#next']) {
      await page.click(button);
      await playing(page);
      const s = await state(page);
      seen.push([s.src, s.artist, s.cover]);
    }
    assert.deepEqual(seen, [
      ['1.mp3', 'DRELLI 07', 'solo.webp'],
      ['3.mp3', 'TORVENHALDE', 'g35.webp'],
      ['0.mp3', 'DRELLI 07', 'runde.webp'],
    ]);
    await page.click('#prev');
    await playing(page);
    const s = await state(page);
    assert.deepEqual([s.src, s.artist, s.cover, s.paused], ['3.mp3', 'TORVENHALDE', 'g35.webp', false]);
    const titles = new Set();
    for (let i = 0; i < 3; i++) {
      titles.add((await state(page)).title);
      await page.click('#next');
    }
    assert.equal(titles.size, 3, 'three different titles');
    assert.deepEqual(problems, []);
    await page.close();
    await gate.close();
  });

  test('skipping while a sample plays switches at once and plays the new one', async () => {
    const { gate, page, problems } = await open();
    await page.click('#listen');
    await playing(page);
    await page.waitForFunction(() => document.getElementById('sample').currentTime > 1);
    await page.click('#next');
    const s = await state(page);
    assert.equal(s.src, '1.mp3');
    assert.ok(s.time < 1, 'the new sample starts from its beginning');
    await playing(page);
    await showing(page, 'Ⅱ');
    const t = await state(page);
    assert.equal(t.paused, false);
    assert.equal(t.listen, 'Ⅱ');
    assert.equal(t.label, 'Hörprobe pausieren');
    await page.click('#listen');
    await showing(page, '▶');
    const u = await state(page);
    assert.deepEqual([u.paused, u.listen, u.label], [true, '▶', 'Hörprobe abspielen']);
    assert.deepEqual(problems, []);
    await page.close();
    await gate.close();
  });

  test('a sample of 59.6 seconds is shown as 1:00 long, and 0:59 at 59.6', async () => {
    const { gate, page, problems } = await open({ '0.mp3': mp3('long', 59.6) });
    await page.waitForFunction(() => document.getElementById('duration').textContent !== '1:00' ||
      Number(document.getElementById('seek').max) !== 60);
    let s = await state(page);
    assert.ok(Math.abs(s.max - 59.6) < 0.1, `slider maximum ${s.max}`);
    assert.equal(s.duration, '1:00');
    await page.locator('#seek').fill('59.6');
    await page.waitForFunction(() => document.getElementById('elapsed').textContent !== '0:00');
    s = await state(page);
    assert.ok(Math.abs(s.time - 59.6) < 0.05, `position ${s.time}`);
    assert.equal(s.elapsed, '0:59');
    await page.locator('#seek').fill('61.5');
    await page.waitForFunction(() => document.getElementById('elapsed').textContent === '0:59');
    assert.deepEqual(problems, []);
    await page.close();
    await gate.close();
  });

  test('minutes are not folded into hours', async () => {
    const { gate, page } = await open({ '0.mp3': mp3('hour', 3724.7, 8) });
    await page.waitForFunction(() => Number(document.getElementById('seek').max) > 3000);
    const s = await state(page);
    assert.equal(s.duration, '62:05');
    await page.close();
    await gate.close();
  });

  test('the volume slider sets the volume, from silence to full', async () => {
    const { gate, page, problems } = await open();
    const volumes = [];
    for (const value of ['0', '100', '30']) {
      await page.locator('#volume').fill(value);
      volumes.push((await state(page)).volume);
    }
    assert.deepEqual(volumes, [0, 1, 0.3]);
    assert.deepEqual(problems, []);
    await page.close();
    await gate.close();
  });

  test('a sample that ends stops and stays on the same sample', async () => {
    const { gate, page, problems } = await open({ '0.mp3': mp3('short', 1.5) });
    await page.click('#listen');
    await page.waitForFunction(() => document.getElementById('sample').ended);
    await showing(page, '▶');
    const s = await state(page);
    assert.deepEqual([s.src, s.paused, s.listen, s.label], ['0.mp3', true, '▶', 'Hörprobe abspielen']);
    await page.click('#listen');
    await playing(page).catch(() => {});
    const t = await state(page);
    assert.equal(t.src, '0.mp3');
    assert.equal(t.paused, false, 'a new press plays it again');
    assert.deepEqual(problems, []);
    await page.close();
    await gate.close();
  });

  test('a sample that cannot be played shows "Vorschau nicht verfügbar" and stays paused', async () => {
    const broken = path.join(samples, 'broken.mp3');
    fs.writeFileSync(broken, 'no sound in here\n'.repeat(200));
    const { gate, page } = await open({ '0.mp3': broken });
    await page.click('#listen');
    await page.waitForFunction(() => document.getElementById('artist').textContent !== 'DRELLI 07');
    let s = await state(page);
    assert.deepEqual([s.artist, s.paused, s.listen], ['Vorschau nicht verfügbar', true, '▶']);
    await page.click('#next');
    await playing(page);
    s = await state(page);
    assert.deepEqual([s.artist, s.paused], ['DRELLI 07', false], 'the next skip writes the artist again');
    await page.close();
    await gate.close();
  });

  test('a skip announces the new sample\'s title and artist together, a failed play the error alone', async () => {
    const broken = path.join(samples, 'silent.mp3');
    fs.writeFileSync(broken, 'no sound in here either\n'.repeat(200));
    const { gate, page, live } = await open({ '0.mp3': broken });
    const cdp = await page.context().newCDPSession(page);
    const error = 'Vorschau nicht verfügbar';
    // What each click does, and the artist of the sample it lands on (none for the play).
    const steps = [
      { click: '#listen', src: '0.mp3', fails: true },
      { click: '#next', src: '1.mp3', artist: 'DRELLI 07' },
      { click: '#next', src: '3.mp3', artist: 'TORVENHALDE' },
      { click: '#next', src: '0.mp3', artist: 'DRELLI 07', fails: true },
      { click: '#prev', src: '3.mp3', artist: 'TORVENHALDE' },
    ];
    const seen = [];
    const want = [];
    const titles = new Set();
    for (const step of steps) {
      await live.clear();
      await page.click(step.click);
      if (step.fails) {
        await page.waitForFunction((t) => document.getElementById('artist').textContent === t, error);
      } else {
        await playing(page);
      }
      const s = await state(page);
      titles.add(s.title);
      const told = (await live.entries()).filter((e) => e.announced);
      seen.push({ src: s.src, told: told.map((e) => [e.live, e.said]) });
      const says = step.artist ? [['polite', `${s.title} ${step.artist}`]] : [];
      if (step.fails) says.push(['polite', error]);
      want.push({ src: step.src, told: says });
    }
    assert.deepEqual(seen, want);
    assert.equal(titles.size, 3, 'three different titles');
    // In the browser's accessibility tree, title and artist lie in one polite live region.
    const region = await axNode(cdp, '.about');
    assert.deepEqual([region.ignored, region.properties.live], [false, 'polite']);
    assert.deepEqual(await page.evaluate(() => ['title', 'artist'].map((id) =>
      document.getElementById(id).parentElement.classList.contains('about'))), [true, true]);
    await page.close();
    await gate.close();
  });

  test('a play that the browser refuses shows "Vorschau nicht verfügbar"', async () => {
    // With user activation required, a click that the page makes by itself (no user gesture,
    // and no evaluation from the test before it, which would count as one) is refused.
    const strict = await launchBrowser({ autoplay: 'document-user-activation-required' });
    try {
      const context = await strict.newContext();
      const shown = await refusedPlay(context);
      const { gate, page } = await open({}, context);
      await shown();
      const s = await state(page);
      assert.equal(await page.evaluate(() => window.refusedClickActive), false);
      assert.deepEqual([s.artist, s.paused, s.listen], ['Vorschau nicht verfügbar', true, '▶']);
      await page.close();
      await gate.close();
    } finally {
      await strict.close();
    }
  });
});
