'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, plain } = require('./load');

const { TmU: raw } = load('xq/xq_utils.js');
const TmU = { ...raw, quality: (l) => plain(raw.quality(l)) };

test('status letters become words with a colour class, most important first', () => {
  const q = TmU.quality('vfo');
  assert.deepEqual(q.map((x) => x.letter), ['f', 'o', 'v']);
  assert.deepEqual(q.map((x) => x.cls), ['q-bad', 'q-old', 'q-info']);
  for (const x of q) assert.match(x.word, /^[а-яё ]+$/);
  assert.deepEqual(TmU.quality('nhb').map((x) => x.cls), ['q-hand', 'q-hand', 'q-hand']);
  const all = TmU.quality('vpcdhnofrbs');
  assert.equal(all.length, 11);
  assert.equal(new Set(all.map((x) => x.word)).size, 11);
  assert.deepEqual(TmU.quality(''), []);
  assert.deepEqual(TmU.quality(0), []);
  assert.deepEqual(TmU.quality(undefined), []);
});

test('time and date in local form', () => {
  const ms = new Date(2026, 0, 5, 7, 8, 9, 45).getTime();
  assert.equal(TmU.fmtTime(ms), '07:08:09.045');
  assert.equal(TmU.fmtDate(ms), '05.01.2026');
  assert.equal(TmU.fmtTime('x'), '');
});
