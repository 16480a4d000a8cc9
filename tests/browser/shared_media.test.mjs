// Audio and video opened from the file list play in the browser.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {listed, openFileBrowser} from './browser.mjs';

// Half a second of a 440 Hz tone: 16-bit mono PCM at 8 kHz in a RIFF/WAVE container.
function wav() {
  const rate = 8000;
  const samples = rate / 2;
  const out = Buffer.alloc(44 + 2 * samples);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + 2 * samples, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);  // PCM
  out.writeUInt16LE(1, 22);  // mono
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(2 * rate, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(2 * samples, 40);
  for (let i = 0; i < samples; i++) {
    out.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + 2 * i);
  }
  return out;
}

// Opens the row's link (a new window, as a visitor's click does) and waits until the media
// element of the browser's media document can play; gives its state.
async function playFromList(context, page, name) {
  const [opened] = await Promise.all([
    context.waitForEvent('page'),
    page.locator('#filelist a', {hasText: name}).first().click(),
  ]);
  try {
    await opened.waitForLoadState();
    return await opened.evaluate(() => new Promise((resolve) => {
      const media = document.querySelector('video, audio');
      if (!media) return resolve('no media element');
      const state = () => `readyState ${media.readyState}, error ${media.error && media.error.code}`;
      if (media.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA) return resolve('canplay');
      media.addEventListener('canplay', () => resolve('canplay'));
      media.addEventListener('error', () => resolve(state()));
      setTimeout(() => resolve(state()), 15000);
    }));
  } finally {
    await opened.close();
  }
}

test('a WAV and a short video play from the list', {timeout: 120000}, async () => {
  // Reading needs a login: the media requests must carry the session like the page's own.
  const s = await openFileBrowser({args: ['--rule=::|alice:pw:rw'], tree: {'tone.wav': wav()}});
  try {
    const {page, context} = s;
    const status = await page.evaluate(async () => {
      const form = new FormData();
      form.append('user', 'alice');
      form.append('pwd', 'pw');
      return (await fetch('/session', {method: 'POST', body: form})).status;
    });
    assert.equal(status, 201);
    // A second of WebM video, recorded from a canvas by the browser itself, uploaded as a
    // visitor would.
    const uploaded = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 48;
      const paint = canvas.getContext('2d');
      const recorder = new MediaRecorder(canvas.captureStream(10), {mimeType: 'video/webm'});
      const pieces = [];
      recorder.ondataavailable = (e) => pieces.push(e.data);
      const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
      recorder.start();
      for (let frame = 0; frame < 10; frame++) {
        paint.fillStyle = `hsl(${frame * 36}, 80%, 50%)`;
        paint.fillRect(0, 0, 64, 48);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      recorder.stop();
      await stopped;
      const form = new FormData();
      form.append('file', new Blob(pieces, {type: 'video/webm'}), 'clip.webm');
      form.append('folder', '');
      return (await fetch('/upload', {method: 'POST', body: form})).status;
    });
    assert.equal(uploaded, 201);
    await listed(page, () => page.evaluate(() => list()));

    assert.equal(await playFromList(context, page, 'tone.wav'), 'canplay');
    assert.equal(await playFromList(context, page, 'clip.webm'), 'canplay');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});
