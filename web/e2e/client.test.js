'use strict';
// The operator client in the browser: live values, the long-description signals, commands with
// their confirmation, and the journal of events.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const longCyr = require('./fixtures/long_cyrillic');

const env = h.useServer(() => {
  // The sample's automation switches the pump by itself with the level; here it is off, so the
  // pump moves only by the commands of the tests.
  const conf = fs.readFileSync(path.join(h.SAMPLE, 'conf.xml'), 'utf8')
    .replace(/<ref tp="automate" a="1"/, '<ref tp="automate" a="0"');
  assert.match(conf, /<ref tp="automate" a="0"/);
  return { confXml: conf, extraConf: longCyr.xml };
}, { browser: true });

const row = (sig) => `#signals tr[data-sig="${sig}"]`;
const valueOf = (page, sig) => page.$eval(`${row(sig)} td.sig-value`, (e) => e.textContent.trim()).catch(() => null);

// Records the websocket frames of the page: per connection, the frames received after each
// frame sent ({sent, received: [byte lengths]}).
async function recordFrames(page) {
  const conns = new Map();
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketFrameSent', (e) => {
    if (!conns.has(e.requestId)) conns.set(e.requestId, []);
    conns.get(e.requestId).push({ sent: e.response.payloadData, received: [] });
  });
  cdp.on('Network.webSocketFrameReceived', (e) => {
    const steps = conns.get(e.requestId);
    if (steps?.length) steps[steps.length - 1].received.push(Buffer.byteLength(e.response.payloadData || '', 'utf8'));
  });
  return conns;
}

async function clientPage(user, password, beforeLogin) {
  const page = await h.isolatedPage(env.browser);
  if (beforeLogin) await beforeLogin(page);
  const r = await h.login(page, env.srv, user, password, 'client');
  assert.equal(r.path, '/client.html', `${user} logs in to the client`);
  await page.waitForFunction(() => document.querySelector('#link')?.textContent.trim() === 'связь', { timeout: 20000 });
  await page.waitForSelector(`${row('PS_PUMP')} td.sig-value`, { timeout: 20000 });
  return page;
}

// The texts the page sent, over all its connections / over its live data connection only.
const sentTexts = (frames) => [...frames.values()].flat().map((step) => step.sent);
const dataSent = (frames) => ([...frames.values()].find((steps) => /^[^*]+\*client#$/.test(steps[0]?.sent || '')) || [])
  .map((step) => step.sent);
const parsed = (text) => { try { return JSON.parse(text); } catch (_) { return null; } };
const setsOf = (frames) => sentTexts(frames).map(parsed).filter((v) => v && typeof v === 'object' && 'set' in v);
const isAck = (text) => { const v = parsed(text); return !!v && Object.keys(v).length === 1 && v.OK === 1; };

// In the open command dialog: picks the value, asks to send it, waits for the confirmation.
async function chooseValue(page, sig, value, shotName) {
  assert.match(await page.$eval('#cmd-signal', (e) => e.textContent), new RegExp(sig));
  const tag = await page.$eval('#cmd-value', (e) => e.tagName);
  if (tag === 'SELECT') await page.select('#cmd-value', String(value));
  else await page.$eval('#cmd-value', (e, v) => { e.value = v; }, String(value));
  await h.shot(page, `${shotName}-dialog`);
  await page.click('#cmd-send');
  await page.waitForFunction(() => { const c = document.querySelector('#cmd-confirm'); return c && !c.hidden && c.offsetParent !== null; }, { timeout: 10000 });
  const words = await page.$eval('#cmd-confirm', (e) => e.textContent);
  if (tag === 'SELECT') assert.match(words, value === '1' ? /Включить/ : /Отключить/, 'the confirmation names the value in words');
  await h.shot(page, `${shotName}-confirm`);
}

const dialogOpen = (page) => page.evaluate(() => !!document.querySelector('#cmd-dialog')?.open);

// Opens the command dialog of the signal, picks the value, confirms. Returns null when the row
// offers no command button, else {at: the time of the click on #cmd-yes}. With the frames of the
// page (recordFrames) it also checks that the confirmation holds the command back: nothing while
// it is open, nothing after #cmd-no, then exactly one "set" of the value after #cmd-yes.
async function command(page, sig, value, shotName, frames) {
  const openDialog = async () => {
    await page.click(`${row(sig)} button.sig-cmd`);
    await page.waitForFunction(() => document.querySelector('#cmd-dialog')?.open, { timeout: 10000 });
  };
  if (!(await page.$(`${row(sig)} button.sig-cmd`))) return null;
  await openDialog();
  await chooseValue(page, sig, value, shotName);
  if (frames) {
    await h.sleep(1500);
    assert.deepEqual(setsOf(frames), [], 'a "set" went out while the confirmation was open');
    const mark = dataSent(frames).length;
    await page.click('#cmd-no');
    await h.sleep(1500);
    assert.deepEqual(setsOf(frames), [], 'a "set" went out after #cmd-no');
    const extra = dataSent(frames).slice(mark).filter((t) => !isAck(t));
    assert.deepEqual(extra, [], 'the data connection carried more than acknowledgements after #cmd-no');
    // #cmd-no may go back to the value or close the dialog: either way, ask again
    if (!(await dialogOpen(page))) await openDialog();
    await chooseValue(page, sig, value, `${shotName}-again`);
  }
  const at = Date.now();
  await page.click('#cmd-yes');
  await page.waitForFunction(() => !document.querySelector('#cmd-dialog').open, { timeout: 10000 });
  if (frames) {
    await h.waitFor(() => setsOf(frames).length > 0, { timeout: 5000, interval: 100 });
    await h.sleep(1500);
    const sets = setsOf(frames);
    assert.equal(sets.length, 1, `"set" frames after #cmd-yes: ${JSON.stringify(sets)}`);
    assert.deepEqual(sets[0].set, { cmd: '', vls: [[sig, String(value), '']] });
  }
  return { at };
}

test('live values: PS_LEVEL changes in the table; every long-description signal is shown', { timeout: 90000 }, async () => {
  let frames;
  const page = await clientPage('oper', 'pw_oper', async (p) => { frames = await recordFrames(p); });
  try {
    await h.shot(page, 'client-signals');
    // some reply of the signal snapshot (the frames received between two answers of the page)
    // came in several frames
    const data = [...frames.values()].find((steps) => /^[^*]+\*client#$/.test(steps[0]?.sent || ''));
    assert.ok(data, 'a live data connection opened with "<session>*client#"');
    assert.ok(data.some((step) => step.received.length >= 2),
      `a reply over several frames: ${JSON.stringify(data.slice(0, 12).map((x) => [x.sent.slice(0, 12), x.received]))}`);
    const first = await valueOf(page, 'PS_LEVEL');
    assert.ok(first !== null, 'a PS_LEVEL row with td.sig-value');
    const changed = await h.waitFor(async () => {
      const v = await valueOf(page, 'PS_LEVEL');
      return v !== null && v !== first ? v : null;
    }, { timeout: 12000 });
    await h.shot(page, 'client-level-changed');
    assert.ok(changed, `PS_LEVEL stays "${first}" for 12 s`);

    // the greeting with 40 descriptions of ~300 bytes each spans many frames
    const shown = await page.evaluate((vol) => {
      const out = {};
      for (const tr of document.querySelectorAll(`#signals tr[data-sig^="${vol}_"]`)) {
        out[tr.dataset.sig] = tr.querySelector('td.sig-desc')?.textContent ?? null;
      }
      return out;
    }, longCyr.VOL);
    for (const s of longCyr.signals) {
      assert.ok(s.name in shown, `row of ${s.name}`);
      assert.equal(shown[s.name].trim(), s.desc, `description of ${s.name}`);
    }
    // one of them follows the clock: its replies keep coming
    const sig = longCyr.signals.find((s) => s.changing).name;
    await page.$eval(row(sig), (e) => e.scrollIntoView());
    const v0 = await valueOf(page, sig);
    const moved = await h.waitFor(async () => (await valueOf(page, sig)) !== v0, { timeout: 8000 });
    await h.shot(page, 'client-long-descriptions');
    assert.ok(moved, `${sig} stays "${v0}"`);
    h.assertClean(page);
  } finally {
    await h.closePage(page);
  }
});

test('command: oper switches PS_PUMP after the confirmation; viewer changes nothing', { timeout: 120000 }, async () => {
  let frames;
  const page = await clientPage('oper', 'pw_oper', async (p) => { frames = await recordFrames(p); });
  let value;
  try {
    const before = await valueOf(page, 'PS_PUMP');
    // on when it shows off or nothing, else off
    value = /^(1|вкл|включ)/i.test(before || '') ? '0' : '1';
    assert.ok(await command(page, 'PS_PUMP', value, 'cmd-oper', frames), 'PS_PUMP offers button.sig-cmd to oper');
    const status = await page.$eval('#cmd-status', (e) => e.textContent.trim());
    assert.ok(status.startsWith('Команда отправлена: PS_PUMP = '), `#cmd-status: ${status}`);
    const after = await h.waitFor(async () => {
      const v = await valueOf(page, 'PS_PUMP');
      return v !== null && v !== before ? v : null;
    }, { timeout: 10000 });
    await h.shot(page, 'cmd-oper-done');
    assert.ok(after, `PS_PUMP stays "${before}" after oper's command ${value}`);
    h.assertClean(page);
  } finally {
    await h.closePage(page);
  }

  const viewer = await clientPage('viewer', 'pw_viewer');
  try {
    const before = await valueOf(viewer, 'PS_PUMP');
    const back = value === '1' ? '0' : '1';
    const offered = await command(viewer, 'PS_PUMP', back, 'cmd-viewer');
    // As long as oper's command took at most, and until the page shows that it still follows
    // the server (PS_LEVEL moves): a stalled page would show an unchanged pump too.
    const level0 = await valueOf(viewer, 'PS_LEVEL');
    const pumps = new Set();
    let levelMoved = false;
    const until = Date.now() + 10000;
    await h.waitFor(async () => {
      pumps.add(await valueOf(viewer, 'PS_PUMP'));
      const level = await valueOf(viewer, 'PS_LEVEL');
      if (level !== null && level !== level0) levelMoved = true;
      return levelMoved && Date.now() >= until;
    }, { timeout: 25000 });
    await h.shot(viewer, 'cmd-viewer-after');
    assert.ok(levelMoved, `PS_LEVEL stays "${level0}" on the viewer's page`);
    assert.deepEqual([...pumps], [before], `viewer's command (${offered ? 'sent through the dialog' : 'no button offered'}) changed PS_PUMP`);
    h.assertClean(viewer);
  } finally {
    await h.closePage(viewer);
  }
});

test('journal: the pump switched by oper appears with the user', { timeout: 120000 }, async () => {
  const page = await clientPage('oper', 'pw_oper');
  try {
    const before = await valueOf(page, 'PS_PUMP');
    const value = /^(1|вкл|включ)/i.test(before || '') ? '0' : '1';
    const sent = await command(page, 'PS_PUMP', value, 'journal-cmd');
    assert.ok(sent, 'PS_PUMP offers button.sig-cmd to oper');
    const switched = await h.waitFor(async () => {
      const v = await valueOf(page, 'PS_PUMP');
      return v !== null && v !== before ? v : null;
    }, { timeout: 10000 });
    assert.ok(switched, `PS_PUMP stays "${before}" after oper's command ${value}`);
    await page.click('#tab-journal');
    await h.shot(page, 'journal-open');
    // A line of this command: its time (the first "DD.MM.YYYY HH:MM:SS.mmm" of the row, local
    // time as the page shows it) is not before the click on #cmd-yes; older lines of the pump,
    // such as those of earlier commands, do not count. A second of slack for rounding.
    const since = sent.at - 1000;
    const found = await h.waitFor(() => page.evaluate((since) => {
      for (const tr of document.querySelectorAll('#journal tr.ev')) {
        const cells = [...tr.querySelectorAll('td')].map((td) => td.textContent.trim());
        if (!cells.some((c) => c.includes('PS_PUMP')) || !cells.includes('oper')) continue;
        const m = /(\d\d)\.(\d\d)\.(\d{4})\s+(\d\d):(\d\d):(\d\d)(?:\.(\d{1,3}))?/.exec(cells.join(' '));
        if (!m) continue;
        const t = new Date(+m[3], +m[2] - 1, +m[1], +m[4], +m[5], +m[6], Number((m[7] || '0').padEnd(3, '0'))).getTime();
        if (t >= since) return cells;
      }
      return null;
    }, since), { timeout: 15000 });
    await h.shot(page, 'journal-pump');
    const lines = await page.$$eval('#journal tr.ev', (trs) => trs.slice(0, 5).map((tr) => tr.textContent));
    assert.ok(found, `no tr.ev naming PS_PUMP with the user "oper" timed after ${new Date(since).toISOString()}; first lines: ${JSON.stringify(lines)}`);
    h.assertClean(page);
  } finally {
    await h.closePage(page);
  }
});
