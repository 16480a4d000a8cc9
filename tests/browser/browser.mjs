// Drives Debian's chromium through playwright-core against the real vexo binary.
import fs from 'node:fs';
import {chromium} from 'playwright-core';

import {startVexo, tempDir, writeTree} from '../http/harness.mjs';

export const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One server and one fresh browser profile; `page` has the file browser open and listed.
// `prepare` may touch the shared directory before the server starts.
export async function openFileBrowser({
  args = [],
  tree = {},
  prepare,
  hash = '',
  viewport = {width: 1000, height: 800},
  env,
  launcher,
} = {}) {
  const dir = tempDir();
  writeTree(dir, tree);
  if (prepare) prepare(dir);
  const vexo = await startVexo({args, dir, env, launcher});
  const profile = tempDir('vexo-chromium-');
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      args: FLAGS,
      viewport,
    });
  } catch (e) {
    await vexo.stop();
    throw e;
  }
  const errors = [];
  const page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (e) => errors.push(e.message));
  const session = {
    vexo,
    context,
    page,
    errors,
    async close() {
      await context.close();
      await vexo.stop();
      fs.rmSync(profile, {recursive: true, force: true});
      fs.rmSync(vexo.dir, {recursive: true, force: true});
    },
  };
  try {
    await listed(page, () => page.goto(`${vexo.base}/${hash ? `#${hash}` : ''}`));
  } catch (e) {
    await session.close();
    throw e;
  }
  return session;
}

const isListing = (r) => new URL(r.url()).pathname === '/do' && r.request().method() === 'GET';

// Runs `trigger`, waits for the listing it causes and for the table to be drawn; returns the
// listing response.
export async function listed(page, trigger) {
  const response = page.waitForResponse(isListing);
  await trigger();
  const r = await response;
  await page.waitForFunction(() => !document.querySelector('#filelist .loading-row'));
  return r;
}

// Lists the directory of `hash` (without "#"), also when it is the one shown.
export const goTo = (page, hash) => listed(page, () => page.evaluate((h) => {
  if (location.hash.substring(1) === h) list();
  else location.hash = h;
}, hash));

// The table as the visitor sees it: name, link, size text and the tooltips of the action buttons.
export function tableRows(page) {
  return page.$$eval('#filelist tr:not(.message-row)', (trs) => trs.map((tr) => {
    const link = tr.cells[0].querySelector('a');
    return {
      // The drawn table may still be fading in, when innerText would read hidden text too.
      name: link.textContent,
      href: link.getAttribute('href'),
      size: tr.cells[1].textContent.trim(),
      modified: tr.cells[2].textContent.trim(),
      actions: [...tr.cells[3].children].map(
          (b) => b.getAttribute('title') || b.getAttribute('data-original-title')),
    };
  }));
}

export const rowNames = async (page) => (await tableRows(page)).map((r) => r.name);

// The text of the one row that says why the table has no entries, or null; "(hidden) " comes
// before the text of a row that is not shown.
export const messageRow = (page) => page.$eval('#filelist', (body) => {
  const row = body.querySelector('.message-row');
  if (!row) return null;
  return (row.checkVisibility() ? '' : '(hidden) ') + row.textContent.trim();
});

// Breadcrumb items as [label, href or null for the current item].
export function breadcrumb(page) {
  return page.$$eval('#breadcrumb li', (lis) => lis.map((li) => {
    const a = li.querySelector('a');
    return [li.innerText.trim(), a ? a.getAttribute('href') : null];
  }));
}

// Which of the three creation buttons are visible.
export function creationButtons(page) {
  return page.$$eval(
      '#uploadBtn, #createdirBtn, #createTextBtn', (bs) => bs.map((b) => b.offsetParent !== null));
}

// Waits for a jquery-confirm box showing `text` and returns its title and button labels.
export async function dialog(page, text) {
  const box = page.locator('.jconfirm-box', {hasText: text});
  await box.waitFor();
  return {
    box,
    title: (await box.locator('.jconfirm-title').innerText()).trim(),
    buttons: (await box.locator('.jconfirm-buttons button').allInnerTexts())
                 .map((t) => t.replace(/\s*\(\d+\)\s*$/, '').trim()),
    click: (label) => box.locator('.jconfirm-buttons button', {hasText: label}).click(),
  };
}

export const noDialogs = (page) => page.waitForFunction(() => !document.querySelector('.jconfirm'));

// Records the requests the page sends, as "METHOD /path".
export function recordRequests(page) {
  const seen = [];
  page.on('request', (r) => seen.push(`${r.method()} ${new URL(r.url()).pathname}`));
  return seen;
}
