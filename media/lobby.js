// Lobby page script: the command flow with the launcher and the listening samples player.
// Loaded deferred, so the document is parsed when this runs.
'use strict';

const $ = (id) => document.getElementById(id);

// ---- Command flow ----

const tips = {
  cancel: 'Auswahl abgebrochen.',
  old: 'Diese Version ist älter oder bereits vorhanden. Für 5.7.3 nutze den Update-Downloader.',
  invalid: 'Kein signiertes Spielpaket erkannt. Wähle die private Windows-ZIP aus deiner Einladung.',
  storage: 'Die Datei ließ sich nicht importieren. Prüfe Leserechte und freien Speicher.',
  imported: 'Spielpaket geprüft und hinzugefügt.',
  busy: 'Die letzte Prüfung läuft noch.',
  failed: 'Der Start ist fehlgeschlagen. Prüfe die Spielinstallation.',
  started: 'Quarn Pellmar startet. Viel Spaß in Quarn City!',
  wait: 'Der Spielstart läuft bereits.',
};

const reopen = 'Bitte schließe das Fenster und öffne den Launcher erneut.';

let busy = false;

const play = $('play');
const playLabel = play.querySelector('span');
const checkButton = $('check');
const importButton = $('import');
const request = $('request');
const statusHint = $('status');
const feedback = $('feedback');
const install = $('install');
const notice = $('notice');

// The hint of each view that shows a command's message (the update view has none).
const hints = { home: statusHint, access: feedback };

// One command: a POST of the bare name below the page's own address, never cached, no body.
function send(cmd) {
  return fetch(cmd, {
    method: 'POST',
    headers: { 'X-Quarn': '@QUARN_XQUARN@' },
    cache: 'no-store',
  });
}

function view(k) {
  for (const section of document.querySelectorAll('main > section')) {
    section.hidden = section.id !== k;
  }
  for (const button of document.querySelectorAll('nav [data-view]')) {
    if (button.dataset.view === k) {
      button.setAttribute('aria-current', 'page');
    } else {
      button.removeAttribute('aria-current');
    }
  }
}

function shownView() {
  return document.querySelector('main > section:not([hidden])').id;
}

// A command's message is announced once. A live region announces a change only when it was in
// the accessibility tree before the change and still is after it. The hint of the view shown
// is such a region when that view was shown before the answer too; otherwise (the answer
// switched views, or the view shown has no hint) `notice` says the message: a polite region
// outside the views, never hidden. It is emptied when a hint speaks, so that it never holds a
// stale message (an emptied region says nothing).
function announce(before, message) {
  const now = shownView();
  notice.textContent = now === before && hints[now] ? '' : message;
}

// The heading of the view shown takes the focus (it has tabindex -1, so Tab never stops on it),
// which puts a keyboard or screen-reader player at the start of that view.
function focusHeading() {
  document.querySelector('main > section:not([hidden])').querySelector('h1, h2').focus();
}

// A command disables the button that started it, and a disabled button loses the focus. When
// the answer is in, the focus goes back to that button, or, when it stays disabled or its view
// was left, to the heading of the view shown. A player who has put the focus elsewhere
// meanwhile keeps it there, unless the answer hid it (the answer "imported" leaves the view
// that the player went to): then it goes to the heading as well.
function refocus(starter) {
  if (!starter) return;
  const active = document.activeElement;
  if (active && active !== document.body && active !== starter && active.checkVisibility()) return;
  if (!starter.disabled && starter.checkVisibility()) {
    starter.focus();
  } else {
    focusHeading();
  }
}

// The answer as an object, or null when the request failed or the body is no JSON object.
async function answerOf(cmd) {
  try {
    const response = await send(cmd);
    if (!response.ok) return null;
    const body = await response.json();
    return body !== null && typeof body === 'object' ? body : null;
  } catch {
    return null;
  }
}

async function act(cmd) {
  if (busy) return;
  busy = true;
  const starter = document.activeElement === $(cmd) ? $(cmd) : null;
  play.disabled = true;
  checkButton.disabled = true;
  importButton.disabled = true;
  feedback.textContent =
    cmd === 'import' ? 'Wähle die ZIP oder EXE im Windows-Fenster.' : 'Prüfe das Spielpaket …';
  playLabel.textContent = 'Prüfe Zugang …';

  const answer = await answerOf(cmd);
  const before = shownView();
  if (answer) {
    const version = typeof answer.version === 'string' ? answer.version : '';
    const ready = version !== '';
    const state = ready
      ? 'Playtest freigeschaltet · Version ' + version
      : 'Zum Spielen brauchst du das private Playtest-Paket.';
    const code = answer.code;
    const message = typeof code === 'string' && Object.hasOwn(tips, code) ? tips[code] : state;

    // The view switches before the texts change, so that the hint of the view left is hidden
    // already and says nothing, and the message is announced once, by `announce`.
    if (code === 'imported') view('home');
    play.disabled = !ready;
    play.classList.toggle('ready', ready);
    playLabel.textContent = ready ? '▶  Spielen' : 'Spiel gesperrt';
    request.textContent = ready ? 'Spielpaket verwalten' : 'Zum Playtest →';
    statusHint.textContent = message;
    install.textContent = ready
      ? 'Dein Spiel auf diesem PC · ' + version
      : 'Kein signiertes Spiel gefunden. Der Update-Downloader benötigt eine vorhandene Playtest-Version.';
    feedback.textContent = message;
    if (code === 'started') sample.pause();
    announce(before, message);
  } else {
    playLabel.textContent = 'Spiel gesperrt';
    statusHint.textContent = reopen;
    feedback.textContent = reopen;
    announce(before, reopen);
  }

  busy = false;
  checkButton.disabled = false;
  importButton.disabled = false;
  refocus(starter);
}

// ---- Listening samples player ----

const songs = [
  { file: '0', title: 'Letzte Runde', artist: 'DRELLI 07', cover: 'runde' },
  { file: '1', title: 'Solo im Nachtbus', artist: 'DRELLI 07', cover: 'solo' },
  { file: '3', title: 'Gleis 35', artist: 'TORVENHALDE', cover: 'g35' },
];

let choice = 0;

const sample = $('sample');
const listen = $('listen');
const seek = $('seek');
const volume = $('volume');
const elapsed = $('elapsed');
const duration = $('duration');
const title = $('title');
const artist = $('artist');
const cover = $('cover');

function fmt(n) {
  const minutes = Math.floor(n / 60);
  const seconds = Math.floor(n % 60);
  return minutes + ':' + String(seconds).padStart(2, '0');
}

// What the seek slider tells assistive technology: the position and the length as the time
// row shows them ("0:04 von 0:31"), not the slider's raw seconds.
function seekText() {
  seek.setAttribute('aria-valuetext', fmt(sample.currentTime) + ' von ' + duration.textContent);
}

function toggle() {
  if (sample.paused) {
    sample.play().catch((err) => {
      // An interrupted play (a pause or a new source while loading) is no failure.
      if (err && err.name === 'AbortError') return;
      artist.textContent = 'Vorschau nicht verfügbar';
    });
  } else {
    sample.pause();
  }
}

function skip(delta) {
  choice = (choice + delta + 3) % 3;
  const song = songs[choice];
  sample.pause();
  sample.src = song.file + '.mp3';
  title.textContent = song.title;
  artist.textContent = song.artist;
  cover.src = song.cover + '.webp';
  toggle();
}

function showPlaying() {
  if (sample.paused) {
    listen.textContent = '▶';
    listen.setAttribute('aria-label', 'Hörprobe abspielen');
  } else {
    listen.textContent = 'Ⅱ';
    listen.setAttribute('aria-label', 'Hörprobe pausieren');
  }
}

// ---- Opening ----

for (const el of document.querySelectorAll('[data-view]')) {
  el.addEventListener('click', () => {
    view(el.dataset.view);
    focusHeading();
  });
}
for (const button of [checkButton, importButton, play]) {
  button.addEventListener('click', () => act(button.id));
}

sample.volume = 0.65;
volume.addEventListener('input', () => {
  sample.volume = Number(volume.value) / 100;
});
seek.addEventListener('input', () => {
  sample.currentTime = Number(seek.value);
  seekText();
});
sample.addEventListener('loadedmetadata', () => {
  const length = sample.duration;
  if (!Number.isFinite(length)) return;
  seek.max = String(length);
  duration.textContent = fmt(length + 0.5);
  seekText();
});
sample.addEventListener('timeupdate', () => {
  elapsed.textContent = fmt(sample.currentTime);
  seek.value = String(sample.currentTime);
  seekText();
});
listen.addEventListener('click', toggle);
sample.addEventListener('play', showPlaying);
sample.addEventListener('pause', showPlaying);
$('next').addEventListener('click', () => skip(1));
$('prev').addEventListener('click', () => skip(-1));

// The launcher quits two minutes after the last request; this keeps it running while the page
// is open. Its answer is not read and a failure is dropped.
setInterval(() => {
  send('alive').catch(() => {});
}, 15000);

act('check');
