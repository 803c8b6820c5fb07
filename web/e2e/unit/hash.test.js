'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { load } = require('./load');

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

test('the login hash is the digest of the password followed by the user name', () => {
  // What the server's users store compares: SHA-256 hex of password + name.
  const { TmHash: h } = load('xq/xq_hash.js');
  assert.equal(h.sha256hex('admin' + 'admin'), nodeHash('adminadmin'));
});
