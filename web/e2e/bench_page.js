'use strict';
// Load benchmark of the operator client page: the real server with 1000 signals of which about
// 500 change every second, the page logged in as oper, sampled every 10 s from outside:
//   - DOM nodes and JS heap (page.metrics(): Nodes, JSHeapUsedSize): steady when nothing piles up;
//   - main-thread busy fraction: the growth of TaskDuration over the wall time of the interval;
//   - websocket frames and bytes received by the page (DevTools network events), and the value
//     cells redrawn per second (a mutation observer on the table);
//   - the delay from a change to its drawn cell: the signal BENCH_CLK holds the server clock as
//     milliseconds within the minute (_mSECmin) at the calculation that produced it; an observer
//     on its cell takes Date.now() at each redraw and the delay is (now - value) modulo one
//     minute. Server and browser run on one machine and one clock, so the delay covers the time
//     from the calculation to the cell on the screen: the calculation's push, the server's send,
//     the page's pacing of its replies and its drawing.
// Usage: node bench_page.js [seconds=300]   (env TM_SERVER_BIN, TM_CHROMIUM as for the tests)
// Prints a table of the samples and a JSON summary; asserts nothing.

const h = require('./harness');

const SECONDS = Number(process.argv[2] || process.env.TM_BENCH_SECONDS || 300);
const SAMPLE_S = 10;
const CHANGING = 500;   // 4 groups of 125, each changing once a second, a quarter second apart
const STEADY = 499;     // + BENCH_CLK = 1000 signals
const CALCT = 250;

function benchConf() {
  const sigs = [];
  sigs.push('      <ref tp="sig" a="1" var="CLK" nm="Часы сервера, мс в минуте" sigtp="2" sigpr="1"><exp>_mSECmin</exp></ref>');
  for (let i = 0; i < CHANGING; i++) {
    const g = i % 4;
    sigs.push(`      <ref tp="sig" a="1" var="C${String(i).padStart(3, '0')}" nm="Меняется раз в секунду, группа ${g}, № ${i}" sigtp="2" sigpr="1"><exp>floor((_mSECmin + ${g * 250}) / 1000) + ${i}</exp></ref>`);
  }
  for (let i = 0; i < STEADY; i++) {
    sigs.push(`      <ref tp="sig" a="1" var="S${String(i).padStart(3, '0')}" nm="Постоянный сигнал № ${i}" sigtp="2" sigpr="1" un="кВ"><exp>${(i % 50) + 0.5}</exp></ref>`);
  }
  return `<?xml version="1.0" encoding="UTF-8"?>
<REFs ver="5">
  <ref tp="SIGS" a="1" calct="${CALCT}" tbaddev="30">
    <ref tp="vol" a="1" var="BENCH" nm="Нагрузочный тест">
${sigs.join('\n')}
    </ref>
  </ref>
</REFs>
`;
}

const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : null);
const r1 = (x) => (x == null ? null : Math.round(x * 10) / 10);

async function main() {
  const srv = await h.startServer({ confXml: benchConf() });
  const browser = await h.launch();
  const out = { seconds: SECONDS, signals: 1 + CHANGING + STEADY, changingPerSecond: CHANGING, calct: CALCT, samples: [] };
  try {
    const page = await h.newPage(browser);
    let frames = 0;
    let bytes = 0;
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    cdp.on('Network.webSocketFrameReceived', (e) => { frames++; bytes += Buffer.byteLength(e.response.payloadData || '', 'utf8'); });

    const r = await h.login(page, srv, 'oper', 'pw_oper', 'client');
    if (r.path !== '/client.html') throw new Error(`login as oper failed: ${JSON.stringify(r)}`);
    const cell = '#signals tr[data-sig="BENCH_CLK"] td.sig-value';
    await page.waitForSelector(cell, { timeout: 60000 });
    await page.waitForFunction((n) => document.querySelectorAll('#signals tr[data-sig^="BENCH_"]').length >= n, { timeout: 60000 }, out.signals);
    out.rows = await page.$$eval('#signals tr[data-sig^="BENCH_"]', (t) => t.length);

    await page.evaluate((sel) => {
      const td = document.querySelector(sel);
      window.__benchDelays = [];
      let last = null;
      const take = () => {
        const m = /\d+/.exec(td.textContent.replace(/\s/g, ''));
        if (!m || m[0] === last) return;
        last = m[0];
        const now = Date.now();
        // the ms within the minute: local time and UTC differ by whole minutes
        window.__benchDelays.push((((now % 60000) - Number(m[0])) % 60000 + 60000) % 60000);
      };
      new MutationObserver(take).observe(td, { subtree: true, childList: true, characterData: true });
      // every value cell of the table redrawn (one count per cell and callback)
      window.__benchDrawn = 0;
      const body = document.querySelector('#signals tbody');
      new MutationObserver((records) => {
        const cells = new Set();
        for (const r of records) {
          const n = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          const c = n && n.closest('td.sig-value');
          if (c) cells.add(c);
        }
        window.__benchDrawn += cells.size;
      }).observe(body, { subtree: true, childList: true, characterData: true });
    }, cell);

    await h.shot(page, 'bench-start');
    const t0 = Date.now();
    let prev = { wall: t0, metrics: await page.metrics(), frames, bytes };
    const allDelays = [];
    console.log('   t_s  nodes  heap_MB  busy_%  frames/s  kB/s  drawn/s  clk_updates  delay_p50_ms  delay_p95_ms  delay_max_ms');
    while (Date.now() - t0 < SECONDS * 1000) {
      await h.sleep(Math.min(SAMPLE_S * 1000, SECONDS * 1000 - (Date.now() - t0)));
      const wall = Date.now();
      const m = await page.metrics();
      const { d, drawn } = await page.evaluate(() => {
        const out = { d: window.__benchDelays.splice(0), drawn: window.__benchDrawn };
        window.__benchDrawn = 0;
        return out;
      });
      allDelays.push(...d);
      const s = [...d].sort((a, b) => a - b);
      const dt = (wall - prev.wall) / 1000;
      const row = {
        t: Math.round((wall - t0) / 1000),
        nodes: m.Nodes,
        heapMB: r1(m.JSHeapUsedSize / 1048576),
        busyPct: r1((100 * (m.TaskDuration - prev.metrics.TaskDuration)) / dt),
        framesPerS: r1((frames - prev.frames) / dt),
        kBPerS: r1((bytes - prev.bytes) / 1024 / dt),
        drawnPerS: r1(drawn / dt),
        cellUpdates: d.length,
        delayP50: pct(s, 0.5), delayP95: pct(s, 0.95), delayMax: s.length ? s[s.length - 1] : null,
      };
      out.samples.push(row);
      console.log([row.t, row.nodes, row.heapMB, row.busyPct, row.framesPerS, row.kBPerS, row.drawnPerS, row.cellUpdates, row.delayP50, row.delayP95, row.delayMax]
        .map((v, i) => String(v).padStart([6, 7, 9, 8, 10, 6, 9, 13, 14, 14, 14][i])).join(''));
      prev = { wall, metrics: m, frames, bytes };
    }
    await h.shot(page, 'bench-end');
    const all = allDelays.sort((a, b) => a - b);
    const first = out.samples[0];
    const last = out.samples[out.samples.length - 1];
    out.summary = {
      rows: out.rows,
      nodesFirst: first?.nodes, nodesLast: last?.nodes,
      heapMBFirst: first?.heapMB, heapMBLast: last?.heapMB,
      busyPctMean: r1(out.samples.reduce((a, x) => a + x.busyPct, 0) / (out.samples.length || 1)),
      framesPerSMean: r1(out.samples.reduce((a, x) => a + x.framesPerS, 0) / (out.samples.length || 1)),
      drawnPerSMean: r1(out.samples.reduce((a, x) => a + x.drawnPerS, 0) / (out.samples.length || 1)),
      clkUpdates: all.length,
      clkUpdatesPerS: r1(all.length / SECONDS),
      delayP50: pct(all, 0.5), delayP95: pct(all, 0.95), delayP99: pct(all, 0.99), delayMax: all.length ? all[all.length - 1] : null,
      consoleErrors: page.tm.consoleErrors.length, pageErrors: page.tm.pageErrors.length, leaks: page.tm.leaks.length,
    };
    console.log(JSON.stringify(out.summary, null, 1));
    console.log('BENCH_JSON ' + JSON.stringify(out));
  } finally {
    await browser.close();
    await srv.stop();
  }
}

module.exports = { benchConf };
if (require.main === module) main().catch((e) => { console.error(e); process.exit(1); });
