'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { load, loadWith } = require('./load');

const { TmHash } = load('xq/xq_hash.js');
const nodeHash = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

test('sha256hex matches the published vectors', () => {
  assert.equal(TmHash.sha256hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(TmHash.sha256hex('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
});

test('sha256hex hashes the UTF-8 bytes, lower-case, at every padding boundary', () => {
  const cases = [
    'Пароль оператора',
    'пароль😀admin',
    'x'.repeat(1000),
    'a'.repeat(55), 'a'.repeat(56), 'a'.repeat(63), 'a'.repeat(64), 'a'.repeat(65),
    'я'.repeat(28),  // 56 bytes
    'pw_operoper',
  ];
  for (const text of cases) {
    const got = TmHash.sha256hex(text);
    assert.match(got, /^[0-9a-f]{64}$/);
    assert.equal(got, nodeHash(text), JSON.stringify(text.slice(0, 20)));
  }
});

test('TmSock.login sends the user, the digest of password + user name and the client flag', async () => {
  // A websocket stand-in: records what the page opens and sends, answers like a server that
  // accepts the login.
  const opened = [];
  class FakeSocket {
    constructor(url, protocol) {
      this.sent = [];
      opened.push({ url, protocol, socket: this });
      Promise.resolve().then(() => this.onopen && this.onopen({}));
    }
    send(text) {
      this.sent.push(text);
      Promise.resolve().then(() => this.onmessage && this.onmessage({ data: 'conf_sess=u_0123;user=u;loginmess=;' }));
    }
    close() { Promise.resolve().then(() => this.onclose && this.onclose({ code: 1000 })); }
  }
  FakeSocket.OPEN = 1;
  const ctx = loadWith({
    WebSocket: FakeSocket,
    location: { protocol: 'http:', host: 'tm.test:8080', href: 'http://tm.test:8080/login.html' },
    document: { cookie: '' },
  }, 'xq/xq_hash.js', 'sock.js');
  const r = await ctx.TmSock.login('u', 'p', true);
  assert.equal(opened.length, 1, 'one connection');
  assert.equal(opened[0].url, 'ws://tm.test:8080/');
  assert.equal(opened[0].protocol, 'tm_login');
  const sent = opened[0].socket.sent;
  assert.equal(sent.length, 1, `one message: ${JSON.stringify(sent)}`);
  const lines = sent[0].split('\n').filter((l) => l !== '');
  assert.deepEqual(lines, ['user=u', 'hash=' + nodeHash('pu'), 'client=1']);
  assert.equal(r.sess, 'u_0123');
});
