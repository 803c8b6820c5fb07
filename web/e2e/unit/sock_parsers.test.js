'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, plain } = require('./load');

const { TmSock } = load('xq/xq_hash.js', 'xq/xq_utils.js', 'sock.js');

// Feeds frames to a counted parser; returns the answers (and raw text, if any).
function counted(frames) {
  const answers = [];
  const raw = [];
  const p = TmSock.countedParser((a) => answers.push(a), (r) => raw.push(r));
  for (const f of frames) p.push(f);
  return { answers, raw: raw.join(''), idle: p.idle() };
}

// A counted answer as the server writes it: the count is in code points.
const framed = (text) => [...text].length + '#' + text;

test('counted answers across and within frames', () => {
  const emoji = 'сигнал 😀 ок';
  const cases = [
    { name: 'one answer in two frames', frames: ['11#Hello', ' world'], want: ['Hello world'] },
    { name: 'two answers in one frame', frames: ['2#OK3#ERR'], want: ['OK', 'ERR'] },
    { name: 'count split from its #', frames: ['1', '2#', 'abcdefghijkl'], want: ['abcdefghijkl'] },
    { name: 'digits split ("12" | "#...")', frames: ['12', '#abcdefghijkl'], want: ['abcdefghijkl'] },
    { name: 'Cyrillic counts once per letter', frames: ['6#Привет2#да'], want: ['Привет', 'да'] },
    { name: 'an emoji counts once', frames: [framed(emoji) + framed('x')], want: [emoji, 'x'] },
    { name: 'emoji answer cut inside', frames: [framed(emoji).slice(0, 9), framed(emoji).slice(9)], want: [emoji] },
    { name: 'surrogate pair cut by the frame', frames: ['3#a\ud83d', '\ude00b'], want: ['a😀b'] },
    { name: 'pair as the last character, cut', frames: ['2#a\ud83d', '\ude001#z'], want: ['a😀', 'z'] },
    { name: '# and digits inside an answer', frames: ['5#1#2#3', '4#ab#c'], want: ['1#2#3', 'ab#c'] },
    { name: 'empty answer', frames: ['0#2#OK'], want: ['', 'OK'] },
    { name: 'answer then start of the next', frames: ['2#OK1', '0#0123456789'], want: ['OK', '0123456789'] },
  ];
  for (const c of cases) {
    const r = counted(c.frames);
    assert.deepEqual(r.answers, c.want, c.name);
    assert.equal(r.raw, '', c.name);
    assert.equal(r.idle, true, c.name);
  }
});

test('an incomplete answer is held back', () => {
  const r = counted(['10#abc']);
  assert.deepEqual(r.answers, []);
  assert.equal(r.idle, false);
});

test('text without a count is passed on raw', () => {
  const r = counted(['ERR - not supported ', 'foo']);
  assert.deepEqual(r.answers, []);
  assert.equal(r.raw, 'ERR - not supported foo');
  assert.equal(TmSock.decodeCounted('OK'), 'OK');
  assert.equal(TmSock.decodeCounted('5#Ответ'), 'Ответ');
  assert.equal(TmSock.decodeCounted('9#short'), '9#short');
});

test('a long answer over many frames', () => {
  const text = ('строка 😀 #' + 'x'.repeat(50) + '\n').repeat(300);
  const whole = framed(text);
  const frames = [];
  for (let i = 0; i < whole.length; i += 97) frames.push(whole.slice(i, i + 97));
  assert.deepEqual(counted(frames).answers, [text]);
});

function json(frames) {
  const values = [];
  const errors = [];
  const p = TmSock.jsonParser((v) => values.push(plain(v)), (e, t) => errors.push(t));
  for (const f of frames) p.push(f);
  return { values, errors, pending: p.pending() };
}

test('JSON values across and within frames', () => {
  const greeting = { VER: 3, VERARH: 'RUT9XX', PROTS: { a: { a: 1 } }, clientPars: { t: 'скобки ] } [ {' } };
  const reply = [['(dt)', 1700000000000], ['sig"1', '1.5', 'fo', { d: 1, u: 'к\\В', n: 'a "quoted" ] name' }]];
  const g = JSON.stringify(greeting);
  const r = JSON.stringify(reply);
  const cases = [
    { name: 'two values in one frame', frames: [g + r], want: [greeting, reply] },
    { name: 'cut inside a string holding "]"', frames: [r.slice(0, r.indexOf(']', 30)), r.slice(r.indexOf(']', 30))], want: [reply] },
    { name: 'cut right after a backslash', frames: [r.slice(0, r.indexOf('\\\\') + 1), r.slice(r.indexOf('\\\\') + 1)], want: [reply] },
    { name: 'cut right after an escaped quote', frames: [r.slice(0, r.indexOf('\\"') + 2), r.slice(r.indexOf('\\"') + 2)], want: [reply] },
    { name: 'one character per frame', frames: [...(g + '\n' + r)], want: [greeting, reply] },
    { name: 'value and half of the next', frames: [g + r.slice(0, 10), r.slice(10)], want: [greeting, reply] },
    { name: 'empty reply array', frames: ['[]', '[["(T)","12:00:00"]]'], want: [[], [['(T)', '12:00:00']]] },
  ];
  for (const c of cases) {
    const out = json(c.frames);
    assert.deepEqual(out.values, c.want, c.name);
    assert.deepEqual(out.errors, [], c.name);
    assert.equal(out.pending, 0, c.name);
  }
});

test('a malformed value is reported and the next one still parses', () => {
  const out = json(['[1,,2]', '{"a":1}']);
  assert.deepEqual(out.values, [{ a: 1 }]);
  assert.deepEqual(out.errors, ['[1,,2]']);
});

test('login reply items', () => {
  const cases = [
    ['conf_sess=admin_0123;user=admin;', { sess: 'admin_0123', user: 'admin', mess: '' }],
    ['user=oper;loginmess=Неверное имя пользователя или пароль.;', { sess: '', user: 'oper', mess: 'Неверное имя пользователя или пароль.' }],
    ['loginmess=У пользователя \'a;b\' нет прав открыть RO-zevodu.;', { sess: '', user: '', mess: 'У пользователя \'a;b\' нет прав открыть RO-zevodu.' }],
  ];
  for (const [text, want] of cases) assert.deepEqual({ ...TmSock.parseLoginReply(text) }, want, text);
});

test('journal lines gathered across frames', () => {
  const lines = [];
  const p = TmSock.lineParser((l) => lines.push(l));
  for (const f of ['a|1#b|', '2', '#c|3#', 'd|4']) p.push(f);
  assert.deepEqual(lines, ['a|1', 'b|2', 'c|3']);
  assert.equal(p.rest(), 'd|4');
});

test('the command frame announces the payload length in UTF-8 bytes', () => {
  assert.equal(TmSock.utf8Length('cmd#logs#'), 9);
  assert.equal(TmSock.utf8Length('Тест😀'), 12);
});

test('the user of a session id keeps a "_" inside the user name', () => {
  const hex = '0123456789abcdef0123456789ABCDEF';
  const rows = [
    ['oper_' + hex, 'oper'],
    ['tester_a_' + hex, 'tester_a'],
    ['odd_id', 'odd'],   // no 32-digit tail: the part before the first "_"
    ['plain', 'plain'],
  ];
  for (const [id, user] of rows) assert.equal(TmSock.sessionUser(id), user, id);
});
