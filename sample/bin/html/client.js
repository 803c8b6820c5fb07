// Operator client: live signal table, commands, journal of events and acknowledgements.
// Every text that comes from the server is put into the page as text (textContent, text nodes,
// value), never as markup.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  const RETRY_MS = 2000;        // pause before a closed connection is opened again
  const JOURNAL_RETRY_MAX_MS = 60000;  // longest pause between tries of a journal that stays closed
  const ACK_WAIT_MS = 3000;     // an acknowledgement the server took answers with a new "*" list
  const QUICK_FAILS = 3;        // refused data connections in a row that mean "session gone"
  const JOURNAL_REQUEST = '1;200';  // read the newest 200 events, then follow live
  const JOURNAL_MAX_ROWS = 500;
  const REPLY_PACE_MS = 100;    // shortest time between two replies of the live data

  const session = TmSock.session();
  const sessionUser = TmSock.sessionUser(session);

  // ---- Header ------------------------------------------------------------------------------

  const linkEl = $('link');
  function setLink(on) {
    linkEl.textContent = on ? 'связь' : 'нет связи';
    linkEl.className = on ? 'on' : 'off';
    document.body.classList.toggle('cl-offline', !on);
  }

  const statusLine = $('status-line');
  function showStatus(text) {
    statusLine.textContent = text;
  }

  // ---- Tabs --------------------------------------------------------------------------------

  const tabs = [
    { button: $('tab-signals'), pane: $('pane-signals') },
    { button: $('tab-journal'), pane: $('pane-journal') },
  ];
  for (const t of tabs) {
    t.button.addEventListener('click', () => {
      for (const o of tabs) {
        const on = o === t;
        o.button.setAttribute('aria-selected', on ? 'true' : 'false');
        o.button.classList.toggle('active', on);
        o.pane.hidden = !on;
      }
    });
  }

  // ---- Signal classes (from the greeting) ----------------------------------------------------

  let classes = {};   // class id -> {v0, v1, ...}

  // The state word of a class for a value 0 or 1 ("" when the class has none).
  function classWord(clsId, value) {
    const c = clsId ? classes[clsId] : null;
    if (!c) return '';
    if (value === 0 || value === '0') return typeof c.v0 === 'string' ? c.v0 : '';
    if (value === 1 || value === '1') return typeof c.v1 === 'string' ? c.v1 : '';
    return '';
  }

  // ---- Signal table --------------------------------------------------------------------------

  const sigBody = document.querySelector('#signals tbody');
  const sigCount = $('sig-count');
  const rows = new Map();     // name -> row record
  const order = [];           // names in table order (sorted)
  let filterText = '';

  function isMeasure(d) {
    return d === 1 || d === 2;
  }

  // Text of a value as the table shows it (without the unit).
  function valueText(rec, value) {
    if (typeof value === 'string') return value;     // "NaN" and any other text
    if (typeof value !== 'number') return String(value);
    if (isMeasure(rec.d) && rec.z > 0 && rec.z <= 9) return value.toFixed(rec.z);
    return String(value);
  }

  function matchesFilter(rec) {
    if (!filterText) return true;
    return rec.name.toLowerCase().includes(filterText) || rec.n.toLowerCase().includes(filterText);
  }

  // Position of a name in the sorted order (first index whose name is not below it).
  function orderIndex(name) {
    let lo = 0, hi = order.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (order[mid] < name) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function newRow(name) {
    const tdName = TmU.el('td', { className: 'sig-name' }, name);
    const tdDesc = TmU.el('td', { className: 'sig-desc' });
    // The value and the time change all the time: their text nodes are kept and rewritten in
    // place, so that updates create no nodes.
    const valueNode = document.createTextNode('');
    const timeNode = document.createTextNode('');
    const tdValue = TmU.el('td', { className: 'sig-value' }, valueNode);
    const tdQual = TmU.el('td', { className: 'sig-quality' });
    const tdTime = TmU.el('td', { className: 'sig-time' }, timeNode);
    const tdAct = TmU.el('td', { className: 'sig-act' });
    const tr = TmU.el('tr', { dataset: { sig: name } }, tdName, tdDesc, tdValue, tdQual, tdTime, tdAct);
    const rec = {
      name, tr, tdDesc, tdValue, tdQual, tdTime, tdAct, valueNode, timeNode,
      d: 0, z: 0, c: 0, u: '', n: '', l: '',
      value: undefined, valueShown: null, status: null, valueCls: 'sig-value', time: '', cmdButton: null,
    };
    const at = orderIndex(name);
    const before = at < order.length ? rows.get(order[at]).tr : null;
    order.splice(at, 0, name);
    sigBody.insertBefore(tr, before);
    rows.set(name, rec);
    if (filterText && !matchesFilter(rec)) tr.hidden = true;
    return rec;
  }

  function applyDescription(rec, desc) {
    rec.d = typeof desc.d === 'number' ? desc.d : 0;
    rec.z = typeof desc.z === 'number' ? desc.z : 0;
    rec.c = desc.c === 1 ? 1 : 0;
    rec.u = typeof desc.u === 'string' ? desc.u : '';
    rec.n = typeof desc.n === 'string' ? desc.n : '';
    rec.l = typeof desc.l === 'string' ? desc.l : '';
    if (rec.tdDesc.textContent !== rec.n) {
      rec.tdDesc.textContent = rec.n;
      rec.tdDesc.title = rec.n;  // a long description is cut in the row
    }
    if (rec.c && !rec.cmdButton) {
      rec.cmdButton = TmU.el('button', { type: 'button', className: 'sig-cmd', title: 'Подать команду' }, 'Команда');
      rec.cmdButton.dataset.sig = rec.name;
      rec.tdAct.appendChild(rec.cmdButton);
    } else if (!rec.c && rec.cmdButton) {
      rec.cmdButton.remove();
      rec.cmdButton = null;
    }
    rec.valueShown = null;  // the precision or the unit may have changed
    if (filterText) rec.tr.hidden = !matchesFilter(rec);
  }

  // Worst quality class of a status, for the colour of the value cell.
  const QUALITY_RANK = { 'q-bad': 3, 'q-old': 2, 'q-hand': 1 };

  function applyStatus(rec, letters) {
    rec.status = letters;
    const list = letters ? TmU.quality(letters) : [];
    const cell = rec.tdQual;
    if (list.length === 0) {
      cell.replaceChildren(TmU.el('span', { className: 'q-ok' }, 'норма'));
      rec.valueCls = 'sig-value';
      return;
    }
    let worst = '', rank = 0;
    const spans = [];
    for (const q of list) {
      if (spans.length) spans.push(', ');
      spans.push(TmU.el('span', { className: q.cls || '', title: q.letter }, q.word));
      const r = QUALITY_RANK[q.cls] || 0;
      if (r > rank) { rank = r; worst = q.cls; }
    }
    cell.replaceChildren(...spans);
    rec.valueCls = worst ? 'sig-value ' + worst : 'sig-value';
  }

  function showValue(rec) {
    let text = valueText(rec, rec.value);
    if (rec.u && rec.value !== 'NaN') text += ' ' + rec.u;
    if (text !== rec.valueShown) {
      rec.valueNode.data = text;
      rec.valueShown = text;
      const word = rec.l ? classWord(rec.l, rec.value) : '';
      if (rec.tdValue.title !== word) rec.tdValue.title = word;
    }
    if (rec.tdValue.className !== rec.valueCls) rec.tdValue.className = rec.valueCls;
  }

  // One value item [name, value(, status)(, description)].
  function applyItem(item, timeText) {
    const name = item[0];
    let rec = rows.get(name);
    const isNew = !rec;
    if (isNew) rec = newRow(name);
    const desc = item.length > 3 && item[3] && typeof item[3] === 'object' ? item[3] : null;
    if (desc) applyDescription(rec, desc);
    const letters = typeof item[2] === 'string' ? item[2] : '';
    if (letters !== rec.status) applyStatus(rec, letters);
    rec.value = item[1];
    showValue(rec);
    if (timeText && rec.time !== timeText) {
      rec.timeNode.data = timeText;
      rec.time = timeText;
    }
    return isNew;
  }

  function showCount() {
    if (!filterText) {
      sigCount.textContent = 'сигналов: ' + rows.size;
      return;
    }
    let shown = 0;
    for (const rec of rows.values()) if (!rec.tr.hidden) shown++;
    sigCount.textContent = 'показано ' + shown + ' из ' + rows.size;
  }

  $('sig-filter').addEventListener('input', (ev) => {
    filterText = ev.target.value.trim().toLowerCase();
    for (const rec of rows.values()) {
      const hide = !matchesFilter(rec);
      if (rec.tr.hidden !== hide) rec.tr.hidden = hide;
    }
    showCount();
  });

  sigBody.addEventListener('click', (ev) => {
    const b = ev.target.closest('button.sig-cmd');
    if (!b) return;
    const rec = rows.get(b.dataset.sig);
    if (rec) openCommand(rec);
  });

  // ---- Command dialog ------------------------------------------------------------------------

  const dlg = $('cmd-dialog');
  const cmdForm = $('cmd-form');
  const cmdConfirm = $('cmd-confirm');
  const cmdError = $('cmd-error');
  const cmdStatus = $('cmd-status');
  let cmdRec = null;      // the signal of the open dialog
  let cmdValue = null;    // the value text chosen
  let cmdWords = '';

  function valueWords(rec, v) {
    if (isMeasure(rec.d)) return rec.u ? v + ' ' + rec.u : v;
    const word = v === '1' ? 'Включить' : 'Отключить';
    const cls = classWord(rec.l, v);
    return cls ? word + ' (' + cls + ')' : word;
  }

  function openCommand(rec) {
    cmdRec = rec;
    cmdValue = null;
    $('cmd-signal').replaceChildren(
      TmU.el('span', { className: 'cl-cmd-name' }, rec.name),
      rec.n ? TmU.el('span', { className: 'cl-cmd-desc' }, ' — ' + rec.n) : null);
    let input;
    if (isMeasure(rec.d)) {
      input = TmU.el('input', { id: 'cmd-value', type: 'text', inputMode: 'decimal', autocomplete: 'off' });
      if (typeof rec.value === 'number') input.value = valueText(rec, rec.value);
    } else {
      input = TmU.el('select', { id: 'cmd-value' },
        TmU.el('option', { value: '1' }, 'Включить'),
        TmU.el('option', { value: '0' }, 'Отключить'));
      // Offer the opposite of the current state first.
      input.value = rec.value === 1 ? '0' : '1';
    }
    $('cmd-value-box').replaceChildren(input);
    if (rec.u && isMeasure(rec.d)) $('cmd-value-box').appendChild(document.createTextNode(' ' + rec.u));
    cmdError.textContent = '';
    cmdForm.hidden = false;
    cmdConfirm.hidden = true;
    $('cmd-yes').disabled = false;
    if (!dlg.open) dlg.showModal();
    input.focus();
  }

  function closeCommand() {
    if (dlg.open) dlg.close();
    cmdRec = null;
  }

  $('cmd-send').addEventListener('click', () => {
    if (!cmdRec) return;
    const input = $('cmd-value');
    let v = String(input.value).trim();
    if (isMeasure(cmdRec.d)) {
      v = v.replace(',', '.');
      if (v === '' || !Number.isFinite(Number(v))) {
        cmdError.textContent = 'Введите число';
        input.focus();
        return;
      }
    } else if (v !== '1' && v !== '0') {
      return;
    }
    cmdValue = v;
    cmdWords = valueWords(cmdRec, v);
    $('cmd-confirm-value').textContent = cmdRec.name + ' = ' + cmdWords;
    cmdError.textContent = '';
    cmdForm.hidden = true;
    cmdConfirm.hidden = false;
    $('cmd-yes').disabled = false;
    $('cmd-yes').focus();
  });

  $('cmd-no').addEventListener('click', () => {
    cmdConfirm.hidden = true;
    cmdForm.hidden = false;
    const input = $('cmd-value');
    if (input) input.focus();
  });

  $('cmd-cancel').addEventListener('click', closeCommand);
  dlg.addEventListener('close', () => { cmdRec = null; });
  $('cmd-value-box').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); $('cmd-send').click(); }
  });

  $('cmd-yes').addEventListener('click', () => {
    if (!cmdRec || cmdValue === null) return;
    const yes = $('cmd-yes');
    if (yes.disabled) return;
    yes.disabled = true;  // one click, one command
    const name = cmdRec.name;
    const value = cmdValue;
    closeCommand();
    if (!dataLink || !dataOpen) {
      cmdStatus.textContent = 'Нет связи: команда не отправлена';
      cmdStatus.className = 'cl-cmd-status cl-error';
      return;
    }
    dataLink.send({ set: { cmd: '', vls: [[name, String(value), '']] } });
    cmdStatus.textContent = 'Команда отправлена: ' + name + ' = ' + value;
    cmdStatus.className = 'cl-cmd-status';
  });

  // ---- Quick command buttons of the client description ----------------------------------------

  const quickButtons = [];   // {sig, button} of the client description's buttons

  function applyClientPars(pars) {
    const box = $('quick-buttons');
    box.replaceChildren();
    if (!Array.isArray(pars)) return;
    // The description that names this user, else the first one that names nobody.
    let mine = pars.find((p) => p && Array.isArray(p.users) && p.users.includes(sessionUser));
    if (!mine) mine = pars.find((p) => p && !Array.isArray(p.users));
    if (!mine || !Array.isArray(mine.buttons)) return;
    for (const b of mine.buttons) {
      if (!b || typeof b.sig !== 'string') continue;
      const button = TmU.el('button', { type: 'button', className: 'cl-quick-btn', title: b.sig }, b.sig);
      button.addEventListener('click', () => {
        const rec = rows.get(b.sig);
        if (rec && rec.c) openCommand(rec);
        else showStatus('Сигнал ' + b.sig + ' не является командой');
      });
      box.appendChild(button);
      quickButtons.push({ sig: b.sig, button });
    }
  }

  function labelQuickButtons() {
    for (const q of quickButtons) {
      const rec = rows.get(q.sig);
      if (rec && rec.n && q.button.textContent !== rec.n) q.button.textContent = rec.n;
    }
  }

  // ---- Journal -------------------------------------------------------------------------------

  const evBody = document.querySelector('#journal tbody');
  const unackedEl = $('unacked');
  const unackedBadge = $('unacked-badge');
  const journalState = $('journal-state');
  const evRecs = [];          // journal lines in table order reversed: oldest first
  let unackedCount = 0;
  let ackTimes = new Map();   // signal id -> time of this user's latest acknowledgement
  let ackAllTime = 0;

  const STATUS_LETTERS = 'vpcdhnofrbs';
  function statusLetters(st) {
    let s = '';
    for (let i = 0; i < STATUS_LETTERS.length; i++) if (st & (1 << i)) s += STATUS_LETTERS[i];
    return s;
  }

  function needsAck(ev) {
    if (ev.kind !== '0' && ev.kind !== '1') return false;
    const t = Math.max(ackTimes.get(ev.id) || 0, ackAllTime);
    return ev.time > t;
  }

  function showAckState(ev) {
    const want = needsAck(ev);
    if (want === ev.unacked) return;
    ev.unacked = want;
    ev.tr.classList.toggle('ev-unacked', want);
    if (want) {
      const b = TmU.el('button', { type: 'button', className: 'ev-ack' }, 'Квитировать');
      b.dataset.id = ev.id;
      ev.tdAck.replaceChildren(b);
    } else {
      ev.tdAck.replaceChildren(ev.kind === '0' || ev.kind === '1' ? 'квитировано' : '');
    }
  }

  function showUnacked() {
    unackedEl.textContent = String(unackedCount);
    unackedBadge.textContent = String(unackedCount);
    unackedBadge.hidden = unackedCount === 0;
  }

  // Splits a journal line: identifier;kind;group;description;time;value;status;user;class;
  // (every field is followed by ";"). The description may hold ";", so the fields are taken
  // from both ends.
  function parseLine(line) {
    const f = line.split(';');
    if (f.length >= 10 && f[f.length - 1] === '') f.pop();
    if (f.length < 9) return null;
    const tail = f.slice(f.length - 5);
    return {
      id: f[0], kind: f[1], group: f[2], desc: f.slice(3, f.length - 5).join(';'),
      time: Number(tail[0]) || 0, value: tail[1], status: tail[2], user: tail[3], cls: tail[4],
    };
  }

  function eventValueCell(ev) {
    const td = TmU.el('td', { className: 'ev-value' });
    if (ev.kind === '30') {
      td.appendChild(document.createTextNode(ev.id === 'cvitALL' ? 'общее квитирование' : 'квитирование'));
      return td;
    }
    if (ev.kind === '31') return td;  // a start or stop of the server: the description says it all
    // A whole number stored as "1.0" is shown as "1".
    const v = /^-?\d+\.0*$/.test(ev.value) ? String(parseInt(ev.value, 10)) : ev.value;
    const word = classWord(ev.cls, v);
    td.appendChild(document.createTextNode(word ? v + ' (' + word + ')' : v));
    const st = Number(ev.status) || 0;
    const letters = statusLetters(st);
    if (letters) {
      const box = TmU.el('span', { className: 'ev-quality' });
      for (const q of TmU.quality(letters)) {
        if (box.firstChild) box.appendChild(document.createTextNode(', '));
        box.appendChild(TmU.el('span', { className: q.cls || '' }, q.word));
      }
      td.appendChild(document.createTextNode(' '));
      td.appendChild(box);
    }
    return td;
  }

  function addJournalLine(line) {
    if (!line) return;
    const ev = parseLine(line);
    if (!ev) return;
    const when = ev.time ? TmU.fmtDate(ev.time) + ' ' + TmU.fmtTime(ev.time) : '';
    ev.tdAck = TmU.el('td', { className: 'ev-ackstate' });
    ev.tr = TmU.el('tr', { className: 'ev ev-kind-' + ev.kind },
      TmU.el('td', { className: 'ev-time' }, when),
      TmU.el('td', { className: 'ev-sig' }, ev.id),
      TmU.el('td', { className: 'ev-desc' }, ev.desc),
      eventValueCell(ev),
      TmU.el('td', { className: 'ev-user' }, ev.user),
      ev.tdAck);
    ev.tr.dataset.id = ev.id;
    ev.unacked = null;
    showAckState(ev);
    if (ev.unacked) unackedCount++;
    evBody.insertBefore(ev.tr, evBody.firstChild);
    evRecs.push(ev);
    while (evRecs.length > JOURNAL_MAX_ROWS) {
      const old = evRecs.shift();
      if (old.unacked) unackedCount--;
      old.tr.remove();
    }
    showUnacked();
  }

  function recheckAcks() {
    let n = 0;
    for (const ev of evRecs) {
      showAckState(ev);
      if (ev.unacked) n++;
    }
    unackedCount = n;
    showUnacked();
  }

  function applyAckList(list) {
    const m = new Map();
    let all = 0;
    if (Array.isArray(list)) {
      for (const p of list) {
        if (!Array.isArray(p) || typeof p[0] !== 'string') continue;
        const t = Number(p[1]) || 0;
        if (p[0] === 'cvitALL') all = Math.max(all, t);
        else if (t > (m.get(p[0]) || 0)) m.set(p[0], t);
      }
    }
    ackTimes = m;
    ackAllTime = all;
    recheckAcks();
    ackAnswered();
  }

  // An acknowledgement the server takes comes back as a new "*" list; without one (no right to
  // acknowledge: the server drops it silently) the buttons are given back with a word why.
  const ackAllButton = $('ack-all');
  let ackTimer = 0;
  function ackSent() {
    clearTimeout(ackTimer);
    ackTimer = setTimeout(() => {
      ackTimer = 0;
      ackAllButton.disabled = false;
      for (const b of evBody.querySelectorAll('button.ev-ack')) b.disabled = false;
      showStatus('Нет прав на квитирование');
    }, ACK_WAIT_MS);
  }
  function ackAnswered() {
    if (!ackTimer) return;
    clearTimeout(ackTimer);
    ackTimer = 0;
    ackAllButton.disabled = false;
  }

  evBody.addEventListener('click', (ev) => {
    const b = ev.target.closest('button.ev-ack');
    if (!b || !dataLink || !dataOpen) return;
    b.disabled = true;
    dataLink.send({ cvit: [b.dataset.id] });
    ackSent();
  });

  ackAllButton.addEventListener('click', () => {
    if (!dataLink || !dataOpen) return;
    ackAllButton.disabled = true;
    dataLink.send({ cvit: ['cvitALL'] });
    ackSent();
  });

  let journal = null;
  let journalTimer = 0;
  let journalDelay = RETRY_MS;  // doubles while the journal keeps closing without a line
  function openJournal() {
    journalTimer = 0;
    journalState.textContent = 'загрузка…';
    let first = true;
    // The archive answers at least "#"; silence means that the journal is not open to this user.
    const silent = setTimeout(() => {
      if (first) journalState.textContent = 'журнал не отвечает (нет прав на просмотр архива?)';
    }, 5000);
    journal = TmSock.list(JOURNAL_REQUEST, {
      onLine(line) {
        if (first) {
          // A journal opened again starts afresh: the archive sends its newest lines again.
          first = false;
          journalDelay = RETRY_MS;
          clearTimeout(silent);
          evBody.replaceChildren();
          evRecs.length = 0;
          unackedCount = 0;
          journalState.textContent = '';
        }
        addJournalLine(line);
      },
      onClose() {
        clearTimeout(silent);
        journal = null;
        journalState.textContent = 'журнал недоступен';
        if (!leaving && !journalTimer) {
          journalTimer = setTimeout(openJournal, journalDelay);
          journalDelay = Math.min(journalDelay * 2, JOURNAL_RETRY_MAX_MS);
        }
      },
    });
  }

  // ---- Data connection -----------------------------------------------------------------------

  let dataLink = null;
  let dataOpen = false;      // the greeting arrived on the current connection
  let socketOpened = false;  // the current websocket was accepted
  let refusedInRow = 0;
  let dataTimer = 0;
  let leaving = false;

  function goLogin() {
    leaving = true;
    window.location = 'login.html';
  }

  function onNotification(tag, text) {
    if (tag === '(USR)') {
      const names = String(text).split(',').map((s) => s.trim());
      if (names.includes(sessionUser)) {
        // This user was changed: the session ends here (Back must not lead to a live page).
        leaving = true;
        TmSock.logout();
        return;
      }
      showStatus('Изменены пользователи');
    } else if (tag === '(CFG)') {
      showStatus('Изменён файл конфигурации: ' + text);
    } else if (tag === '(SCH)') {
      showStatus('Изменена схема: ' + text);
    } else if (tag === '(MAP)') {
      showStatus('Изменена карта: ' + text);
    }
  }

  let redS = null, redR = null;
  function showRedundancy() {
    const el = $('redund');
    const parts = [];
    if (redS !== null) parts.push('состояние ' + redS);
    if (redR !== null) parts.push('связь ' + redR);
    el.textContent = 'резерв: ' + parts.join(', ');
    el.title = 'Резервирование: ' + parts.join(', ');
    el.hidden = parts.length === 0;
  }

  const srvDate = $('srvdate');
  const srvTime = $('srvtime');

  function onReply(items) {
    if (!Array.isArray(items)) return;
    let timeText = '';
    let added = false;
    for (const item of items) {
      if (!Array.isArray(item) || item.length < 2 || typeof item[0] !== 'string') continue;
      const name = item[0];
      const c = name.charCodeAt(0);
      if (c === 40 /* ( */) {
        switch (name) {
          case '(dt)': timeText = TmU.fmtTime(Number(item[1])); break;
          case '(D)': srvDate.textContent = String(item[1]); break;
          case '(T)': srvTime.textContent = String(item[1]); break;
          case '(S)': redS = item[1]; showRedundancy(); break;
          case '(R)': redR = item[1]; showRedundancy(); break;
          case '(USR)': case '(CFG)': case '(SCH)': case '(MAP)':
            onNotification(name, item[1]);
            if (leaving) return;
            break;
          default: break;
        }
      } else if (name === '*') {
        applyAckList(item[1]);
      } else if (c === 35 /* # raw data */) {
        // raw data inputs are not shown by this page
      } else if (applyItem(item, timeText)) {
        added = true;
      }
    }
    if (added) {
      showCount();
      labelQuickButtons();
    }
    readyForNext(added);
  }

  // The next reply is asked for once this one has been on the screen for a moment: while the
  // page waits the server keeps only the newest value of each signal, so a busy stream costs
  // a few frames a second instead of one per reply, and nothing piles up. While new signals
  // still arrive (the first snapshot) the next reply is asked for at once.
  let okTimer = 0;
  let lastOk = 0;
  function readyForNext(hurry) {
    if (okTimer || !dataLink) return;
    const link = dataLink;
    const wait = hurry ? 0 : Math.max(0, lastOk + REPLY_PACE_MS - performance.now());
    okTimer = setTimeout(() => {
      okTimer = 0;
      if (link !== dataLink) return;
      lastOk = performance.now();
      link.ok();
    }, wait);
  }

  function connectData() {
    dataTimer = 0;
    clearTimeout(okTimer);
    okTimer = 0;
    dataOpen = false;
    socketOpened = false;
    let garbled = false;  // closed by us over a greeting or reply that did not parse
    const link = TmSock.data({
      client: true,
      onGreeting(g) {
        if (link !== dataLink) return;
        dataOpen = true;
        refusedInRow = 0;
        setLink(true);
        if (g && typeof g === 'object') {
          classes = g.ClassTS && typeof g.ClassTS === 'object' ? g.ClassTS : {};
          quickButtons.length = 0;
          applyClientPars(g.clientPars);
        }
        link.ok();
      },
      onReply(items) {
        if (link !== dataLink) return;
        onReply(items);
      },
      onError() {
        if (link !== dataLink) return;
        garbled = true;
        showStatus('Искажённый ответ сервера: соединение открывается заново');
      },
      onClose() {
        if (link !== dataLink) return;
        const refused = socketOpened && !dataOpen && !garbled;
        dataLink = null;
        dataOpen = false;
        setLink(false);
        if (leaving) return;
        // Accepted and closed without a greeting: the server no longer knows the session.
        if (refused && ++refusedInRow >= QUICK_FAILS) { goLogin(); return; }
        if (!dataTimer) dataTimer = setTimeout(connectData, RETRY_MS);
      },
    });
    dataLink = link;
    if (link.ws) link.ws.addEventListener('open', () => { if (link === dataLink) socketOpened = true; });
  }

  // ---- Start -------------------------------------------------------------------------------

  $('whoami').textContent = sessionUser;
  $('logout').addEventListener('click', () => {
    leaving = true;
    TmSock.logout();
  });
  window.addEventListener('beforeunload', () => { leaving = true; });

  setLink(false);
  showUnacked();
  if (!session) {
    goLogin();
    return;
  }
  TmU.loadPlugins('client');
  connectData();
  openJournal();
})();
