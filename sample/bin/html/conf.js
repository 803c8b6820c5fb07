// The configurator page: edits conf.xml, has the server check or apply it (the server's own
// messages are streamed into the page while it works), follows the restart after an apply, and
// shows the server's logs live. Uses TmSock (sock.js) and TmU (xq/xq_utils.js).
//
// Every text that comes from the server or from the configuration goes into the page as text
// (textContent, value, text nodes), never as markup.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  const OUTCOME_OK = 'OK.';
  const OUTCOME_FAIL = 'Ошибка инициализации.';
  const LOG_TAIL_BYTES = 20000;
  const LOG_MAX_LINES = 2000;
  const POLL_PERIOD_MS = 1000;
  const POLL_TIMEOUT_MS = 5000;
  const LOAD_TIMEOUT_MS = 30000;
  // The session ends after some minutes without a request (a live log does not count): while
  // the page is open it sends a small request this often.
  const KEEPALIVE_MS = 60000;
  // A command that needs only the session and changes nothing (it reports where the database
  // partition is configured): used to keep the session and to see the server answer again.
  const PING_WORD = 'dbpartget';
  // The editor's text kept across a trip to the login page when the session went away.
  const DRAFT_KEY = 'tm_conf_draft';
  // Without a held connection to see the web server go away, the restart is assumed to begin
  // within this time after the apply answered (the server stops its web part about two seconds
  // after the apply).
  const RESTART_GRACE_MS = 3000;
  // A held connection that outlives the apply this long means the restart was not seen going.
  const RESTART_WAIT_MS = 15000;

  // ---- Log text -------------------------------------------------------------------------------
  // The server's log lines are "<date> <time> | MES | text" (tags MES, ERR, WAR, INFO, DEBUG,
  // TRACE). Each line is written with its line feed in FRONT, so the newest line of a stream has
  // no line feed behind it until the next one comes; a message of several lines continues on
  // lines without a tag.
  const TAG_RE = /^[^|\n]{0,40} \|\s?(MES|ERR|WAR|INFO|DEBUG|TRACE)\s?\| ?/;

  function levelOf(line) {
    const m = TAG_RE.exec(line);
    return m ? m[1] : '';
  }
  // The message part of a tagged line, the whole line otherwise.
  function messageOf(line) {
    const m = TAG_RE.exec(line);
    return m ? line.slice(m[0].length) : line;
  }
  const LEVEL_CLASS = { ERR: 'lv-err', WAR: 'lv-war', DEBUG: 'lv-dbg', TRACE: 'lv-dbg' };

  // A <pre> that receives streamed log text: one span per line (coloured by its level, lines
  // without a tag take the level of the line above), at most maxLines lines kept (the oldest go
  // first), the view stays at the end unless the reader scrolled up. onLine(line, level) is told
  // about every completed line.
  class LogPane {
    constructor(pre, opts) {
      const o = opts || {};
      this.pre = pre;
      this.maxLines = o.maxLines || 0;
      this.onLine = o.onLine || null;
      this.onFollow = o.onFollow || null;
      this.follow = true;
      pre.addEventListener('scroll', () => {
        const at = this.atEnd();
        if (at !== this.follow) {
          this.follow = at;
          if (this.onFollow) this.onFollow(at);
        }
      });
      this.clear();
    }

    clear() {
      this.pre.textContent = '';
      this.lines = [];
      this.pending = '';
      this.level = '';
      this.started = false;
      this.tail = document.createElement('span');
      this.pre.appendChild(this.tail);
      this.setFollow(true);
    }

    atEnd() {
      const p = this.pre;
      return p.scrollHeight - p.scrollTop - p.clientHeight < 8;
    }

    setFollow(on) {
      this.follow = on;
      if (on) this.pre.scrollTop = this.pre.scrollHeight;
      if (this.onFollow) this.onFollow(on);
    }

    lineNode(text, cls) {
      const span = document.createElement('span');
      if (cls) span.className = cls;
      span.textContent = text;
      return span;
    }

    completeLine(line) {
      const lv = levelOf(line);
      if (lv) this.level = lv;
      const node = this.lineNode(line + '\n', LEVEL_CLASS[this.level] || '');
      this.pre.insertBefore(node, this.tail);
      this.lines.push(node);
      if (this.onLine) this.onLine(line, this.level);
    }

    showTail() {
      const lv = levelOf(this.pending) || this.level;
      this.tail.className = LEVEL_CLASS[lv] || '';
      this.tail.textContent = this.pending;
    }

    trim() {
      if (!this.maxLines) return;
      // Cut in batches so that a busy log does not rebuild the view on every line.
      if (this.lines.length <= this.maxLines + 50) return;
      const drop = this.lines.length - this.maxLines;
      for (let i = 0; i < drop; i++) this.lines[i].remove();
      this.lines.splice(0, drop);
    }

    push(text) {
      if (!text) return;
      const follow = this.follow;
      let all = this.pending + text;
      // The stream's very first line feed only opens its first line.
      if (!this.started) {
        this.started = true;
        if (all.startsWith('\r\n')) all = all.slice(2);
        else if (all.startsWith('\n')) all = all.slice(1);
      }
      const parts = all.split('\n');
      this.pending = parts.pop();
      for (const line of parts) this.completeLine(line.endsWith('\r') ? line.slice(0, -1) : line);
      this.showTail();
      this.trim();
      if (follow) this.pre.scrollTop = this.pre.scrollHeight;
    }

    // The stream ended: its last line is complete now.
    finish() {
      if (this.pending !== '') {
        const line = this.pending;
        this.pending = '';
        this.tail.textContent = '';
        this.completeLine(line);
      }
    }

    note(text) {
      const follow = this.follow;
      this.finish();
      this.pre.insertBefore(this.lineNode(text + '\n', 'lv-note'), this.tail);
      if (follow) this.pre.scrollTop = this.pre.scrollHeight;
    }
  }

  // ---- Small helpers ----------------------------------------------------------------------------
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // The server's answer to the small request: its text, null when it closed without an answer
  // (the session is not known), undefined when it could not be reached in time.
  async function ping(timeout) {
    try {
      return await TmSock.cmd(PING_WORD, '', { timeout });
    } catch (e) {
      return undefined;
    }
  }

  // "ERR - ..." answers (a refused right, a missing file) carry the reason after the dash.
  const isErr = (text) => /^ERR\b/.test(text);


  // ---- Page state -------------------------------------------------------------------------------
  const el = {};
  let busy = '';            // '' | 'load' | 'test' | 'apply' | 'restart'
  let loadedText = null;    // the text last read from the server (to show "изменено")
  let checkStream = null;   // the running test/apply stream
  let logNames = [];

  function setState(text, kind) {
    el.state.textContent = text;
    el.state.className = 'cf-state' + (kind ? ' st-' + kind : '');
  }
  function setNote(text) {
    el.note.textContent = text || '';
  }

  // The session went away (the server closed a request without any answer): the text being
  // edited is kept for this browser tab and put back after the next login.
  let leaving = false;
  function sessionGone() {
    leaving = true;
    const text = el.text.value;
    try {
      if (text !== '' && text !== loadedText) sessionStorage.setItem(DRAFT_KEY, text);
    } catch (e) {
      // no storage: the text is lost, the login is still needed
    }
    location.href = 'login.html';
  }

  function draftOf() {
    try {
      return sessionStorage.getItem(DRAFT_KEY);
    } catch (e) {
      return null;
    }
  }
  function dropDraft() {
    try {
      sessionStorage.removeItem(DRAFT_KEY);
    } catch (e) {
      // nothing kept
    }
  }

  function setBusy(what) {
    busy = what;
    const locked = what !== '';
    el.load.disabled = locked;
    el.test.disabled = locked;
    el.apply.disabled = locked;
    el.text.readOnly = what === 'apply' || what === 'restart';
    document.body.classList.toggle('cf-busy', locked);
  }

  let infoTimer = 0;
  function updateInfo() {
    infoTimer = 0;
    const text = el.text.value;
    const lines = text === '' ? 0 : text.split('\n').length;
    const changed = loadedText !== null && text !== loadedText;
    el.info.textContent =
      'conf.xml: ' + lines + ' стр., ' + TmSock.utf8Length(text) + ' байт' + (changed ? ' — изменено' : '');
    el.info.classList.toggle('cf-changed', changed);
  }
  function scheduleInfo() {
    if (!infoTimer) infoTimer = setTimeout(updateInfo, 200);
  }

  // ---- Tabs -----------------------------------------------------------------------------------
  function showTab(name) {
    for (const [tab, pane] of [['tab-conf', 'pane-conf'], ['tab-logs', 'pane-logs']]) {
      const on = tab === 'tab-' + name;
      $(tab).setAttribute('aria-selected', on ? 'true' : 'false');
      $(tab).classList.toggle('active', on);
      $(pane).hidden = !on;
    }
    if (name === 'logs' && logNames.length === 0) loadLogList();
    if (name === 'logs' && logPane.follow) logPane.setFollow(true);
  }

  // ---- Configuration text ------------------------------------------------------------------------
  // Reads conf.xml into the editor; true when it was read.
  async function loadConf(quiet) {
    let text;
    try {
      text = await TmSock.get('conf.xml', { timeout: LOAD_TIMEOUT_MS });
    } catch (e) {
      if (!quiet) setState('Нет связи с сервером', 'err');
      return false;
    }
    if (text === null) {
      // The server closes a request of an unknown session without any answer.
      setState('Сервер не ответил (сессия закрыта)', 'err');
      sessionGone();
      return false;
    }
    if (isErr(text)) {
      setState(text, 'err');
      return false;
    }
    el.text.value = text;
    loadedText = el.text.value;  // as the editor keeps it (line ends made "\n")
    el.text.scrollTop = 0;
    updateInfo();
    return true;
  }

  async function onLoad() {
    if (busy) return;
    setBusy('load');
    setNote('');
    setState('Загрузка…');
    const ok = await loadConf(false);
    if (ok) setState('Загружено', 'ok');
    setBusy('');
  }

  // ---- Test and apply ----------------------------------------------------------------------------
  const outPane = { pane: null };

  // Streams "test" or "apply" with the editor's text. Resolves with
  // {outcome: 'OK.' | 'Ошибка инициализации.' | '', afterOk: [error messages after "OK."], text}.
  function runCheck(word, text) {
    return new Promise((resolve) => {
      let outcome = '';
      let okAt = 0;
      let opened = false;
      const afterOk = [];
      let received = '';
      const pane = outPane.pane;
      pane.clear();
      pane.onLine = (line, level) => {
        const msg = messageOf(line).trim();
        if (msg === OUTCOME_OK || msg === OUTCOME_FAIL) {
          outcome = msg;
          if (msg === OUTCOME_OK) okAt = Date.now();
          setState(msg, msg === OUTCOME_OK ? 'ok' : 'err');
        } else if (outcome === OUTCOME_OK && level === 'ERR' && levelOf(line)) {
          afterOk.push(msg);
        }
      };
      let done = false;
      const s = TmSock.stream(word, text, {
        onText(t) {
          const first = received === '';
          if (received.length < 200) received += t.slice(0, 200);
          // A refusal is one counted answer: shown without its count.
          const m = first ? /^\d+#(ERR\b[\s\S]*)$/.exec(t) : null;
          pane.push(m ? m[1] : t);
        },
        onClose() {
          if (done) return;
          done = true;
          pane.finish();
          checkStream = null;
          resolve({ outcome, afterOk, text: received, opened, okAt });
        },
      });
      if (s.ws) s.ws.addEventListener('open', () => { opened = true; });
      checkStream = s;
    });
  }

  // What the stream said when it gave no outcome line: a refused right or an unknown command
  // comes as one answer ("<n>#ERR - ..." or plain "ERR - ...").
  function refusalOf(received, word) {
    const t = received.replace(/^\d+#/, '');
    if (isErr(t)) return t;
    if (received === '') return 'Нет связи с сервером';
    return word === 'apply' ? 'Применение прервано' : 'Проверка прервана';
  }

  async function onTest() {
    if (busy) return;
    const text = el.text.value;
    if (text.trim() === '') {
      setState('Нет текста конфигурации', 'err');
      return;
    }
    setBusy('test');
    setNote('');
    setState('Проверка…', 'run');
    const r = await runCheck('test', text);
    setBusy('');
    if (r.opened && r.text === '') {
      setState('Сервер не ответил (сессия закрыта)', 'err');
      sessionGone();
      return;
    }
    if (!r.outcome) setState(refusalOf(r.text, 'test'), 'err');
  }

  function onApplyAsk() {
    if (busy) return;
    if (el.text.value.trim() === '') {
      setState('Нет текста конфигурации', 'err');
      return;
    }
    el.dialog.showModal();
  }

  // A live log held open while the apply runs: the web server closes it when it stops for the
  // restart, which tells the page that the restart has begun.
  function openWatch() {
    const name = logNames.includes('tm_server.log') ? 'tm_server.log' : logNames[0];
    if (!name) return null;
    const w = { closedAt: 0, stream: null };
    w.stream = TmSock.stream('log', name + '=0', {
      onText() {},
      onClose() {
        w.closedAt = Date.now();
      },
    });
    return w;
  }

  async function onApply() {
    el.dialog.close();
    if (busy) return;
    const text = el.text.value;
    setBusy('apply');
    setNote('');
    setState('Применение…', 'run');
    if (logNames.length === 0) await loadLogList(true);
    const watch = openWatch();
    // Give the watching connection a moment to be attached before the apply starts.
    await sleep(150);
    const r = await runCheck('apply', text);
    if (r.outcome !== OUTCOME_OK) {
      if (watch) watch.stream.close();
      setBusy('');
      if (r.opened && r.text === '') {
        setState('Сервер не ответил (сессия закрыта)', 'err');
        sessionGone();
        return;
      }
      if (!r.outcome) setState(refusalOf(r.text, 'apply'), 'err');
      return;
    }
    if (r.afterOk.length) {
      // Refused (a standby server), or a step after the check failed (such as keeping the old
      // conf.xml as a copy) while the server goes on to restart. Only the web server going away
      // tells the two apart: the held log closes then.
      setState(r.afterOk[r.afterOk.length - 1], 'err');
      const okAt = r.okAt || Date.now();
      if (watch) {
        while (watch.closedAt === 0 && Date.now() - okAt < RESTART_WAIT_MS) await sleep(100);
      }
      if (!watch || watch.closedAt === 0) {
        if (watch) watch.stream.close();
        setBusy('');
        return;
      }
      await followRestart(watch, okAt);
      return;
    }
    loadedText = text;
    await followRestart(watch, Date.now());
  }

  // After a successful apply: waits until the web server went away (or long enough), then asks
  // for conf.xml every second until it answers.
  async function followRestart(watch, appliedAt) {
    setBusy('restart');
    setState('Перезапуск…', 'run');
    if (watch && watch.closedAt === 0) {
      while (watch.closedAt === 0 && Date.now() - appliedAt < RESTART_WAIT_MS) await sleep(100);
      if (watch.closedAt === 0) watch.stream.close();
    } else {
      await sleep(RESTART_GRACE_MS);
    }
    // The small request until the server answers again (each try closed after POLL_TIMEOUT_MS),
    // then conf.xml once.
    const started = Date.now();
    let silent = 0;  // answers in a row without any text: the session is not known any more
    for (;;) {
      setNote('ожидание сервера: ' + Math.round((Date.now() - appliedAt) / 1000) + ' с');
      const answer = await ping(POLL_TIMEOUT_MS);
      if (typeof answer === 'string') break;
      if (answer === null) {
        silent++;
        if (silent >= 3) {
          setNote('');
          setBusy('');
          sessionGone();
          return;
        }
      } else {
        silent = 0;  // not reachable yet: only answers in a row without text count
      }
      const waited = Date.now() - started;
      await sleep(Math.max(0, POLL_PERIOD_MS - (waited % POLL_PERIOD_MS)));
    }
    setNote('');
    setState('Перезапуск…', 'run');
    const loaded = await loadConf(true);
    if (loaded) setState('Соединение восстановлено', 'ok');
    else if (el.state.textContent === 'Перезапуск…') setState('Соединение восстановлено (conf.xml не прочитан)', 'err');
    setBusy('');
    // The log list and an open log view went with the old server.
    loadLogList(true);
  }

  // ---- Logs -------------------------------------------------------------------------------------
  let logPane = null;
  let logStream = null;
  let logName = '';

  function setLogState(text, kind) {
    el.logState.textContent = text;
    el.logState.className = 'cf-state' + (kind ? ' st-' + kind : '');
  }

  async function loadLogList(quiet) {
    let text;
    try {
      text = await TmSock.cmd('logs', '', { timeout: 15000 });
    } catch (e) {
      if (!quiet) setLogState('Нет связи с сервером', 'err');
      return;
    }
    if (text === null) {
      if (!quiet) setLogState('Сервер не ответил (сессия закрыта?)', 'err');
      return;
    }
    if (isErr(text)) {
      if (!quiet) setLogState(text, 'err');
      return;
    }
    const names = text.split('\r\n').map((s) => s.replace(/[\r\n]/g, '')).filter((s) => s !== '');
    logNames = names;
    const keep = el.logList.value;
    el.logList.textContent = '';
    for (const n of names) el.logList.appendChild(TmU.el('option', { value: n }, n));
    if (names.includes(keep)) el.logList.value = keep;
    else if (names.includes('tm_server.log')) el.logList.value = 'tm_server.log';
    el.logOpen.disabled = names.length === 0;
    if (!quiet && names.length === 0) setLogState('Журналов нет');
  }

  function closeLog() {
    if (!logStream) return;
    const s = logStream;
    logStream = null;
    s.close();
    logPane.note('— журнал ' + logName + ' закрыт —');
    setLogState('Закрыт: ' + logName);
    el.logStop.disabled = true;
  }

  function openLog() {
    const name = el.logList.value;
    if (!name) return;
    closeLog();
    logPane.clear();
    logName = name;
    setLogState('Открыт: ' + name, 'ok');
    el.logStop.disabled = false;
    let first = true;
    const s = TmSock.stream('log', name + '=' + LOG_TAIL_BYTES, {
      onText(t) {
        if (s !== logStream) return;
        if (first) {
          first = false;
          // A refusal comes instead of the tail as one counted answer.
          const m = /^\d+#(ERR\b[\s\S]*)$/.exec(t);
          if (m) {
            setLogState(m[1], 'err');
            return;
          }
        }
        logPane.push(t);
      },
      onClose() {
        if (s !== logStream) return;  // closed by the page: the note is there already
        logStream = null;
        el.logStop.disabled = true;
        logPane.note('— поток журнала закрыт сервером —');
        if (el.logState.className.indexOf('st-err') < 0) setLogState('Поток закрыт: ' + name, 'err');
      },
    });
    logStream = s;
  }

  // ---- Start --------------------------------------------------------------------------------------
  function start() {
    const sess = TmSock.session();
    if (!sess) {
      location.href = 'login.html';
      return;
    }
    el.state = $('conf-state');
    el.note = $('conf-note');
    el.info = $('conf-info');
    el.text = $('conf-text');
    el.load = $('conf-load');
    el.test = $('conf-test');
    el.apply = $('conf-apply');
    el.dialog = $('apply-dialog');
    el.logList = $('log-list');
    el.logOpen = $('log-open');
    el.logStop = $('log-stop');
    el.logState = $('log-state');

    $('whoami').textContent = TmSock.sessionUser(sess);
    $('logout').addEventListener('click', () => {
      if (logStream) logStream.close();
      TmSock.logout();
    });
    $('tab-conf').addEventListener('click', () => showTab('conf'));
    $('tab-logs').addEventListener('click', () => showTab('logs'));

    outPane.pane = new LogPane($('conf-output'));
    $('conf-output-clear').addEventListener('click', () => {
      if (!checkStream) outPane.pane.clear();
    });
    el.text.addEventListener('input', scheduleInfo);
    el.load.addEventListener('click', onLoad);
    el.test.addEventListener('click', onTest);
    el.apply.addEventListener('click', onApplyAsk);
    $('apply-yes').addEventListener('click', onApply);
    $('apply-no').addEventListener('click', () => el.dialog.close());

    const endBtn = $('log-end');
    logPane = new LogPane($('log-view'), {
      maxLines: LOG_MAX_LINES,
      onFollow: (on) => {
        endBtn.hidden = on;
      },
    });
    endBtn.addEventListener('click', () => logPane.setFollow(true));
    el.logOpen.addEventListener('click', openLog);
    el.logStop.addEventListener('click', closeLog);
    $('log-refresh').addEventListener('click', () => loadLogList(false));
    el.logList.addEventListener('dblclick', openLog);

    window.addEventListener('pagehide', () => {
      if (logStream) logStream.close();
    });

    updateInfo();
    // A text kept when the session went away comes back once conf.xml is read (so that it shows
    // as changed); it stays kept while this page has to go to the login page again.
    const draft = draftOf();
    onLoad().then(() => {
      if (draft === null || leaving) return;
      dropDraft();
      if (draft === el.text.value) return;
      el.text.value = draft;
      el.text.scrollTop = 0;
      updateInfo();
      setNote('восстановлен текст, не отправленный до выхода из сессии');
    });
    loadLogList(true);
    setInterval(() => {
      // The restart poll asks the server itself; a failed renewal shows in the next request.
      if (busy !== 'restart') ping(POLL_TIMEOUT_MS);
    }, KEEPALIVE_MS);
    TmU.loadPlugins('conf');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
