'use strict';
// Browser test kit: the real tm_server on a temporary copy of the sample installation (loopback
// only, fixture users of known passwords), Debian's Chromium driven by puppeteer-core with the
// network closed, pages that record every request leaving loopback, and screenshots of the steps.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const http = require('node:http');
const crypto = require('node:crypto');
const { spawn, execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const SAMPLE = path.join(ROOT, 'sample');
const HOST = 'tm.test';

const sha256hex = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

// The users of every test server: name, password, groups. Rights come from the groups.
const ALL_RIGHTS = Array.from({ length: 40 }, (_, i) => i + 1).join(',');
const FIXTURE_USERS = [
  { name: 'conf', password: 'pw_conf', groups: 'configurators' },
  { name: 'oper', password: 'pw_oper', groups: 'operators' },
  { name: 'viewer', password: 'pw_viewer', groups: 'viewers' },
];
const FIXTURE_GROUPS = [
  { name: 'configurators', rights: ALL_RIGHTS },   // 21 (configurator) and every other right
  { name: 'operators', rights: '22,2,4,5,6' },
  { name: 'viewers', rights: '22,5' },
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function xmlAttr(text) {
  return String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// A TCP port free on loopback at this moment.
function probePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A free loopback port never handed out before in this process: the ports of one server (web,
// 104 station) are picked one after the other before it binds any, so the system may offer the
// same number twice.
const portsGiven = new Set();
async function freePort() {
  for (let i = 0; i < 100; i++) {
    const port = await probePort();
    if (!portsGiven.has(port)) {
      portsGiven.add(port);
      return port;
    }
  }
  throw new Error('no fresh loopback port after 100 tries');
}

function copyDir(from, to) {
  fs.cpSync(from, to, { recursive: true, dereference: true });
}

// Sets key=value lines of a settings file (adds the keys it lacks).
function setCfg(file, values) {
  let lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n') : [];
  for (const [k, v] of Object.entries(values)) {
    const i = lines.findIndex((l) => l.split('=')[0] === k);
    if (i >= 0) lines[i] = `${k}=${v}`;
    else {
      if (lines.length && lines[lines.length - 1] === '') lines.splice(lines.length - 1, 0, `${k}=${v}`);
      else lines.push(`${k}=${v}`);
    }
  }
  fs.writeFileSync(file, lines.join('\n'));
}

// Inserts xml just before the end tag of the first <ref tp="SIGS"> element (comments skipped).
function insertIntoSigs(conf, xml) {
  const start = conf.search(/<ref\b[^>]*\btp="SIGS"/);
  if (start < 0) throw new Error('conf.xml: no SIGS element');
  const re = /<!--[\s\S]*?-->|<ref\b[^>]*?(\/)?>|<\/ref\s*>/g;
  re.lastIndex = start;
  let depth = 0;
  for (let m; (m = re.exec(conf));) {
    if (m[0].startsWith('<!--')) continue;
    if (m[0].startsWith('</')) {
      if (--depth === 0) return conf.slice(0, m.index) + xml + '\n  ' + conf.slice(m.index);
    } else if (!m[1]) {
      ++depth;
    }
  }
  throw new Error('conf.xml: SIGS element not closed');
}

// The users file and the password file in the configuration folder.
function writeUsers(dir, users, groups) {
  let xml = '<?xml version="1.0" encoding="UTF-8"?>\r\n<MAIN ver="1" dt="">\r\n';
  for (const u of users) xml += `<user a="1" n="${xmlAttr(u.name)}" g="${xmlAttr(u.groups || '')}"></user>\r\n`;
  for (const g of groups) xml += `<group n="${xmlAttr(g.name)}" r="${xmlAttr(g.rights)}"></group>\r\n`;
  xml += '</MAIN>';
  fs.writeFileSync(path.join(dir, 'users.xml'), xml);
  // stored form: sha256hex(sha256hex(client hash + name)), client hash = sha256hex(password + name)
  let cfg = '';
  for (const u of users) {
    const client = sha256hex(u.password + u.name);
    cfg += `${u.name}=${sha256hex(sha256hex(client + u.name))}\n`;
  }
  fs.writeFileSync(path.join(dir, 'users.cfg'), cfg, { mode: 0o600 });
}

function httpAnswers(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/login.html', timeout: 2000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode > 0));
      res.on('error', () => resolve(false));
    });
    req.on('timeout', () => { req.destroy(); resolve(false); });
    req.on('error', () => resolve(false));
  });
}

function defaultBin() {
  return process.env.TM_SERVER_BIN || path.join(ROOT, 'build', 'app', 'tm_server');
}

// Servers still running when the test process ends (a failed or interrupted test) are killed
// and their folders removed, as are the profiles of browsers left open.
const running = new Map();    // server process -> its temporary folder
const profiles = new Set();   // Chromium profile folders not yet removed
const removeDir = (dir) => {
  try { fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 50 }); } catch (_) { /* left behind */ }
};
const killRunning = () => {
  for (const [p, dir] of running) {
    try { p.kill('SIGKILL'); } catch (_) { /* already gone */ }
    if (!process.env.TM_E2E_KEEP) removeDir(dir);
  }
  running.clear();
  for (const dir of profiles) removeDir(dir);
  profiles.clear();
};
process.on('exit', killRunning);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => { killRunning(); process.exit(128 + (sig === 'SIGINT' ? 2 : 15)); });
}

// Starts the real server on a fresh copy of the sample installation.
//   users: extra users [{name, password, groups}] (the fixture users are always there)
//   groups: extra groups [{name, rights}]
//   extraConf: XML inserted at the end of the SIGS element of conf.xml
//   confXml: a whole conf.xml replacing the sample's (extraConf still applies)
//   cfg: extra all.cfg settings {KEY: value}
//   bin: the server binary (default env TM_SERVER_BIN, else build/app/tm_server)
async function startServer(opts = {}) {
  const bin = opts.bin || defaultBin();
  if (!fs.existsSync(bin)) throw new Error(`server binary not found: ${bin}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tm-e2e-srv-'));
  let child = null;
  try {
    return await runServer(opts, bin, dir, (c) => { child = c; });
  } catch (e) {
    // a server that never came up leaves neither a process nor its folder
    if (child && child.exitCode === null && child.signalCode === null) {
      try { child.kill('SIGKILL'); } catch (_) { /* gone */ }
      await new Promise((resolve) => { child.once('exit', resolve); setTimeout(resolve, 5000); });
    }
    if (child) running.delete(child);
    if (!process.env.TM_E2E_KEEP) removeDir(dir);
    throw e;
  }
}

// startServer's work in its folder; started(child) learns the process as soon as it exists.
async function runServer(opts, bin, dir, started) {
  // What the checkout ships; "sys.cfg" exists only once the sample has run (the server writes it).
  for (const f of ['conf.xml', 'all.cfg', 'sys.cfg']) {
    if (f === 'sys.cfg' && !fs.existsSync(path.join(SAMPLE, f))) continue;
    fs.copyFileSync(path.join(SAMPLE, f), path.join(dir, f));
  }
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.copyFileSync(path.join(SAMPLE, 'bin', 'tm_sys.sh'), path.join(dir, 'bin', 'tm_sys.sh'));
  fs.chmodSync(path.join(dir, 'bin', 'tm_sys.sh'), 0o755);
  copyDir(path.join(SAMPLE, 'bin', 'html'), path.join(dir, 'bin', 'html'));
  fs.copyFileSync(bin, path.join(dir, 'bin', 'tm_server'));
  fs.chmodSync(path.join(dir, 'bin', 'tm_server'), 0o755);
  const d = (p) => path.join(dir, p);
  fs.writeFileSync(d('bin/pars_default.json'), `{"dirs": {"CONFIG": "${dir}", "SIGS": "${d('data/sigs')}", "DB": "${d('data/db')}",
          "TMPLOGS": "${d('data/vol')}", "TMP": "${d('data/tmp')}"}}
`);
  for (const p of ['data/sigs', 'data/db/tm_db', 'data/vol', 'data/tmp']) fs.mkdirSync(d(p), { recursive: true });

  const port = await freePort();
  setCfg(d('all.cfg'), Object.assign({ HTTP_ADDR: '127.0.0.1', HTTP_PORT: port }, opts.cfg || {}));

  let conf = opts.confXml != null ? opts.confXml : fs.readFileSync(d('conf.xml'), 'utf8');
  // no listening port of the sample other than the web server's: the 104 station moves to a
  // free loopback port
  const ports = [];
  for (const m of conf.matchAll(/\bport="(\d+)"/g)) ports.push(m[0]);
  for (const p of new Set(ports)) conf = conf.split(p).join(`port="${await freePort()}"`);
  if (opts.extraConf) conf = insertIntoSigs(conf, opts.extraConf);
  fs.writeFileSync(d('conf.xml'), conf);

  writeUsers(dir, FIXTURE_USERS.concat(opts.users || []), FIXTURE_GROUPS.concat(opts.groups || []));

  const outFile = d('server.out');
  const out = fs.openSync(outFile, 'a');
  const child = spawn(d('bin/tm_server'), [], { cwd: dir, stdio: ['pipe', out, out], env: Object.assign({}, process.env) });
  fs.closeSync(out);
  running.set(child, dir);
  started(child);
  let exited = null;
  const exitPromise = new Promise((resolve) => child.on('exit', (code, sig) => {
    exited = { code, sig };
    running.delete(child);
    resolve(exited);
  }));
  child.stdin.on('error', () => { /* the server may close its input */ });

  const deadline = Date.now() + 30000;
  for (;;) {
    if (exited) throw new Error(`tm_server ended at start (${JSON.stringify(exited)}):\n${fs.readFileSync(outFile, 'utf8').slice(-4000)}`);
    if (await httpAnswers(port)) break;
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`tm_server did not answer on ${port}:\n${fs.readFileSync(outFile, 'utf8').slice(-4000)}`);
    }
    await sleep(100);
  }

  let stopped = null;
  const stop = () => {
    if (stopped) return stopped;
    stopped = (async () => {
      if (!exited) {
        try { child.stdin.write('\n'); child.stdin.end(); } catch (_) { /* gone */ }
        const t = setTimeout(() => { if (!exited) child.kill('SIGKILL'); }, 20000);
        await exitPromise;
        clearTimeout(t);
      }
      if (!process.env.TM_E2E_KEEP) fs.rmSync(dir, { recursive: true, force: true });
      return exited;
    })();
    return stopped;
  };

  return {
    port,
    base: `http://${HOST}:${port}/`,
    dir,
    logDir: d('data/vol/logs'),
    outFile,
    process: child,
    stop,
  };
}

function findChromium() {
  if (process.env.TM_CHROMIUM) return process.env.TM_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const p = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (p) return p;
    } catch (_) { /* not there */ }
  }
  return null;
}

// Headless Chromium with no way out of loopback besides what the pages ask (recorded by newPage).
async function launch(extra = {}) {
  const puppeteer = require('puppeteer-core');
  const executablePath = findChromium();
  if (!executablePath) throw new Error('no chromium (set TM_CHROMIUM or put chromium on PATH)');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tm-e2e-chromium-'));
  profiles.add(profile);
  const forget = () => { removeDir(profile); profiles.delete(profile); };
  // No proxy, and every host name but the test server's fails to resolve.
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-proxy-server',
    `--host-resolver-rules=MAP ${HOST} 127.0.0.1, MAP * ~NOTFOUND`,
    `--user-data-dir=${profile}`,
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // The browser's home (and its XDG folders) is the profile, so nothing lands in the real $HOME.
  const env = Object.assign({}, process.env, {
    HOME: profile,
    XDG_CONFIG_HOME: path.join(profile, '.config'),
    XDG_CACHE_HOME: path.join(profile, '.cache'),
    XDG_DATA_HOME: path.join(profile, '.local', 'share'),
  });
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath,
      headless: true,
      args,
      env,
      ignoreDefaultArgs: ['--headless=new'],
      defaultViewport: { width: 1280, height: 800 },
      protocolTimeout: 120000,
      ...extra,
    });
  } catch (e) {
    forget();
    throw e;
  }
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try { await close(); } finally { forget(); }
  };
  return browser;
}

// One server (and, with {browser: true}, one browser) for the tests of a file: registers the
// node:test hooks that start them before the first test and end them after the last. Returns
// {srv, browser}, filled in once the hook ran. opts (or a function returning them, called in the
// hook) go to startServer.
function useServer(opts = {}, { browser: withBrowser = false } = {}) {
  const { before, after } = require('node:test');
  const live = { srv: null, browser: null };
  before(async () => {
    live.srv = await startServer(typeof opts === 'function' ? opts() : opts);
    if (withBrowser) live.browser = await launch();
  });
  after(async () => {
    try {
      if (live.browser) await live.browser.close();
    } finally {
      if (live.srv) await live.srv.stop();
    }
  });
  return live;
}

const LOCAL_HOSTS = new Set([HOST, '127.0.0.1', 'localhost', '[::1]']);

// A page whose requests leaving loopback are aborted and recorded; console errors and page
// errors are collected in page.tm.
async function newPage(browser) {
  const page = await browser.newPage();
  const tm = { leaks: [], consoleErrors: [], pageErrors: [] };
  page.tm = tm;
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    if (req.isInterceptResolutionHandled()) return;
    const url = req.url();
    let ok = false;
    try {
      const u = new URL(url);
      ok = u.protocol === 'data:' || u.protocol === 'blob:' || LOCAL_HOSTS.has(u.hostname);
    } catch (_) { ok = false; }
    if (!ok) { tm.leaks.push(url); req.abort('blockedbyclient'); return; }
    req.continue();
  });
  page.on('console', (m) => {
    if (m.type() === 'error') tm.consoleErrors.push(`${m.text()} @ ${m.location()?.url || ''}`);
  });
  page.on('pageerror', (e) => tm.pageErrors.push(String(e && e.stack || e)));
  page.setDefaultTimeout(20000);
  return page;
}

// A page in a browser context of its own (its own cookies and storage); closePage(page) ends
// the context.
async function isolatedPage(browser) {
  const context = await browser.createBrowserContext();
  const page = await newPage(context);
  page.tmContext = context;
  return page;
}

async function closePage(page) {
  if (!page) return;
  // console errors do not fail a test (a missing optional plug-in file is one), but are shown
  const errors = page.tm?.consoleErrors || [];
  if (errors.length) console.log(`console errors of the page: ${errors.join(' | ')}`);
  try {
    if (page.tmContext) await page.tmContext.close();
    else await page.close();
  } catch (_) { /* the browser is gone */ }
}

// Fails on any request that left loopback and on uncaught page errors.
function assertClean(page) {
  const tm = page.tm || {};
  const faults = [];
  if (tm.leaks?.length) faults.push(`requests leaving loopback: ${tm.leaks.join(', ')}`);
  if (tm.pageErrors?.length) faults.push(`page errors: ${tm.pageErrors.join(' | ')}`);
  if (faults.length) throw new Error(faults.join('\n'));
}

// Logs in through login.html; waits until the page left login.html or #loginmess shows a text.
// Returns {url, path, mess}.
async function login(page, srv, user, password, mode = 'client') {
  await page.goto(srv.base + 'login.html', { waitUntil: 'load' });
  await page.waitForSelector('#user');
  await page.$eval('#user', (e) => { e.value = ''; });
  await page.type('#user', user);
  await page.$eval('#password', (e) => { e.value = ''; });
  await page.type('#password', password);
  await page.select('#mode', mode);
  await page.click('#login');
  const deadline = Date.now() + 20000;
  let mess = '';
  for (;;) {
    const url = page.url();
    if (!/\/login\.html(\?|#|$)/.test(new URL(url).pathname + '')) {
      try { await page.waitForFunction(() => document.readyState === 'complete', { timeout: 10000 }); } catch (_) { /* went on */ }
      break;
    }
    try { mess = (await page.$eval('#loginmess', (e) => e.textContent)).trim(); } catch (_) { mess = ''; }
    if (mess) break;
    if (Date.now() > deadline) break;
    await sleep(100);
  }
  const url = page.url();
  return { url, path: new URL(url).pathname, mess };
}

let shotDirMade = null;
function shotDir() {
  const dir = process.env.TM_E2E_SHOTS || path.join(os.tmpdir(), 'tm-e2e-shots');
  if (shotDirMade !== dir) { fs.mkdirSync(dir, { recursive: true }); shotDirMade = dir; }
  return dir;
}

// Saves a screenshot as <n>-<name>.png, n following the highest number already in the folder
// (the test files run one after the other, each in its own process).
async function shot(page, name) {
  const dir = shotDir();
  let n = 0;
  for (const f of fs.readdirSync(dir)) {
    const m = /^(\d+)-/.exec(f);
    if (m) n = Math.max(n, Number(m[1]));
  }
  const safe = String(name).replace(/[^\w.-]+/g, '_');
  const file = path.join(dir, `${String(n + 1).padStart(3, '0')}-${safe}.png`);
  try { await page.screenshot({ path: file, fullPage: false }); } catch (e) { return null; }
  return file;
}

// Polls fn until it returns a truthy value; returns it, or the last value after the time-out.
async function waitFor(fn, { timeout = 10000, interval = 200 } = {}) {
  const deadline = Date.now() + timeout;
  let v;
  for (;;) {
    try { v = await fn(); } catch (_) { v = undefined; }
    if (v || Date.now() > deadline) return v;
    await sleep(interval);
  }
}

module.exports = {
  ROOT, SAMPLE, HOST, FIXTURE_USERS, FIXTURE_GROUPS,
  sha256hex, freePort, insertIntoSigs, startServer, useServer, findChromium, launch, newPage, isolatedPage,
  closePage, assertClean,
  login, shot, shotDir, waitFor, sleep,
};
