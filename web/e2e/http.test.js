'use strict';
// The page files over HTTP as a browser fetches them: several requests on one kept-alive
// connection, each answered with its own file, headers and whole body.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const h = require('./harness');

const env = h.useServer();

function get(agent, uri) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: env.srv.port, path: uri, agent, timeout: 8000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), socket: req.socket }));
      res.on('aborted', () => reject(new Error(`${uri}: body cut short`)));
      res.on('error', (e) => reject(new Error(`${uri}: ${e.message}`)));
    });
    req.on('timeout', () => req.destroy(new Error(`${uri}: no complete answer within 8 s`)));
    req.on('error', reject);
  });
}

test('public files one after another on one kept-alive connection', { timeout: 60000 }, async () => {
  const html = path.join(env.srv.dir, 'bin', 'html');
  const files = [
    ['/login.html', 'text/html'],
    ['/xq/xq_hash.js', 'javascript'],
    ['/logo.svg', 'image/svg+xml'],
    ['/sock.js', 'javascript'],
    ['/login.html', 'text/html'],
  ].filter(([uri]) => fs.existsSync(path.join(html, uri)));
  assert.ok(files.length >= 2, 'the sample html folder lacks the public files');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    const sockets = new Set();
    for (const [uri, type] of files) {
      const r = await get(agent, uri);
      sockets.add(r.socket);
      assert.equal(r.status, 200, uri);
      assert.match(String(r.headers['content-type']), new RegExp(type.replace('+', '\\+')), `${uri}: content-type`);
      assert.deepEqual(r.body, fs.readFileSync(path.join(html, uri)), `${uri}: body`);
    }
    assert.equal(sockets.size, 1, `the ${files.length} requests went over ${sockets.size} connections, not one kept alive`);
  } finally {
    agent.destroy();
  }
});

// The addresses of this machine other than loopback (IPv4).
function otherAddresses() {
  const out = [];
  for (const list of Object.values(require('node:os').networkInterfaces())) {
    for (const a of list || []) if (a.family === 'IPv4' && !a.internal) out.push(a.address);
  }
  return out;
}

test('with HTTP_ADDR 127.0.0.1 the web server answers on loopback only', { timeout: 60000 }, async (t) => {
  const others = otherAddresses();
  if (others.length === 0) { t.skip('no address besides loopback on this machine'); return; }
  const net = require('node:net');
  for (const address of others) {
    const connected = await new Promise((resolve) => {
      const s = net.connect({ host: address, port: env.srv.port, timeout: 3000 });
      s.on('connect', () => { s.destroy(); resolve(true); });
      s.on('timeout', () => { s.destroy(); resolve(false); });
      s.on('error', () => resolve(false));
    });
    assert.equal(connected, false, `the web port ${env.srv.port} accepts connections on ${address}`);
  }
});
