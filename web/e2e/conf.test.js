'use strict';
// The configurator in the browser: the live view of a log, and the test and apply of a
// configuration with the restart that follows.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const env = h.useServer({}, { browser: true });

const text = (page, sel) => page.$eval(sel, (e) => e.textContent).catch(() => null);

async function confPage() {
  const page = await h.isolatedPage(env.browser);
  const r = await h.login(page, env.srv, 'conf', 'pw_conf', 'conf');
  assert.equal(r.path, '/conf.html', 'conf logs in to the configurator');
  return page;
}

// Waits until the text of sel satisfies ok; returns the text (or the last one seen).
async function textUntil(page, sel, ok, timeout) {
  let last = null;
  const hit = await h.waitFor(async () => {
    last = await text(page, sel);
    return last !== null && ok(last.trim());
  }, { timeout, interval: 100 });
  return { hit: !!hit, text: last };
}

async function setConfText(page, value) {
  await page.$eval('#conf-text', (e, v) => {
    e.value = v;
    e.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

test('logs: the web server log opened in the logs tab shows lines written after an action', { timeout: 90000 }, async () => {
  const page = await confPage();
  try {
    await page.click('#tab-logs');
    await page.waitForFunction(() => document.querySelectorAll('#log-list option').length > 0, { timeout: 15000 });
    const names = await page.$$eval('#log-list option', (os) => os.map((o) => o.value));
    await h.shot(page, 'logs-list');
    // the web server writes a line for every file requested
    const name = names.find((n) => /^tm_web(\.log)?$/.test(n));
    assert.ok(name, `the web server's log in #log-list: ${JSON.stringify(names)}`);
    await page.select('#log-list', name);
    await page.click('#log-open');
    const tail = await textUntil(page, '#log-view', (t) => t.length > 0, 15000);
    await h.shot(page, 'logs-open');
    assert.ok(tail.hit, 'the tail of the log is shown');
    assert.match(tail.text, /GET \/conf\.html/, 'the tail holds the request of this page');

    const mark = `e2e-mark-${Date.now()}.txt`;
    await page.evaluate((m) => fetch('/' + m).catch(() => null), mark);
    const live = await textUntil(page, '#log-view', (t) => t.includes(mark), 15000);
    await h.shot(page, 'logs-live-line');
    assert.ok(live.hit, `the line of the request ${mark} appears in #log-view`);
    h.assertClean(page);
  } finally {
    await h.closePage(page);
  }
});

test('configuration: a broken text fails its test; a changed one is applied and served after the restart', { timeout: 120000 }, async () => {
  const page = await confPage();
  const confFile = path.join(env.srv.dir, 'conf.xml');
  const onDisk = fs.readFileSync(confFile, 'utf8');
  try {
    await page.waitForFunction(() => document.querySelector('#conf-text').value.includes('<REFs'), { timeout: 15000 });
    const original = await page.$eval('#conf-text', (e) => e.value);
    assert.equal(original, onDisk, 'the textarea holds conf.xml as the server has it');

    // an element left open
    const pump = '<ref tp="sig" a="1" db="1" var="PUMP" nm="Насос" sigcmd="1"/>';
    assert.ok(original.includes(pump));
    await setConfText(page, original.replace(pump, pump.replace('/>', '>')));
    await page.click('#conf-test');
    const failed = await textUntil(page, '#conf-state', (t) => t === 'Ошибка инициализации.' || t === 'OK.', 30000);
    await h.shot(page, 'conf-test-broken');
    assert.equal(failed.text.trim(), 'Ошибка инициализации.', '#conf-state after testing the broken text');
    const out = (await text(page, '#conf-output')) || '';
    assert.ok(out.split('\n').filter((l) => l.trim()).length >= 2, `streamed lines in #conf-output: ${JSON.stringify(out.slice(0, 500))}`);
    assert.ok(out.includes('Ошибка инициализации.'), '#conf-output ends with the final line');
    assert.equal(fs.readFileSync(confFile, 'utf8'), onDisk, 'a test leaves conf.xml alone');

    // the loaded text with a new description of the level
    const oldDesc = 'var="LEVEL" nm="Уровень"';
    const newName = 'Уровень воды в резервуаре (изменён в браузере)';
    assert.ok(original.includes(oldDesc));
    const changed = original.replace(oldDesc, `var="LEVEL" nm="${newName}"`);
    await setConfText(page, changed);
    await page.click('#conf-apply');
    await page.waitForFunction(() => document.querySelector('#apply-dialog')?.open, { timeout: 10000 });
    await h.shot(page, 'conf-apply-dialog');
    await page.click('#apply-yes');
    const states = new Set();
    const restored = await h.waitFor(async () => {
      const t = ((await text(page, '#conf-state')) || '').trim();
      states.add(t);
      return t === 'Соединение восстановлено' || t === 'Ошибка инициализации.' ? t : null;
    }, { timeout: 80000, interval: 100 });
    await h.shot(page, 'conf-apply-restored');
    assert.equal(restored, 'Соединение восстановлено', `#conf-state went through ${JSON.stringify([...states])}`);
    assert.ok(states.has('Перезапуск…'), `"Перезапуск…" shown while waiting: ${JSON.stringify([...states])}`);
    assert.equal(fs.readFileSync(confFile, 'utf8'), changed, 'conf.xml holds the applied text');

    // the new description is served: in the configurator's reload and in the client
    await setConfText(page, '');
    await page.click('#conf-load');
    await page.waitForFunction((n) => document.querySelector('#conf-text').value.includes(n), { timeout: 15000 }, newName);
    await h.shot(page, 'conf-reloaded');
    h.assertClean(page);

    const client = await h.isolatedPage(env.browser);
    try {
      const r = await h.login(client, env.srv, 'oper', 'pw_oper', 'client');
      assert.equal(r.path, '/client.html');
      const desc = await textUntil(client, '#signals tr[data-sig="PS_LEVEL"] td.sig-desc', (t) => t === newName, 20000);
      await h.shot(client, 'conf-applied-client');
      assert.ok(desc.hit, `the client shows the new description, got ${JSON.stringify(desc.text)}`);
      h.assertClean(client);
    } finally {
      await h.closePage(client);
    }
  } finally {
    await h.closePage(page);
  }
});
