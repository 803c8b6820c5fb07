// Websocket access to the server for every page: login, live data, commands, lists and live
// streams. Every connection starts with the session id from the cookie "conf_sess".
// Uses TmHash (xq/xq_hash.js) and TmU (xq/xq_utils.js).
'use strict';

var TmSock = (function () {
  const cookieOf = (name) => {
    if (typeof TmU !== 'undefined') return TmU.cookie(name);
    const m = (document.cookie || '').split(';').map((s) => s.trim()).find((s) => s.startsWith(name + '='));
    return m ? m.slice(name.length + 1) : '';
  };

  function session() {
    return cookieOf('conf_sess') || '';
  }

  // The user of a session (the own one without an argument): its id is the user name, "_" and
  // 32 hex digits.
  function sessionUser(id) {
    const sid = id === undefined ? session() : String(id);
    const m = /^(.*)_[0-9a-f]{32}$/i.exec(sid);
    if (m) return m[1];
    const i = sid.indexOf('_');
    return i < 0 ? sid : sid.slice(0, i);
  }

  function url() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';
  }

  // Number of UTF-8 bytes of a text (what the command frame announces).
  function utf8Length(text) {
    return new TextEncoder().encode(text).length;
  }

  // Answers "<n>#<text>" where n counts characters (code points, so a character outside the
  // basic plane counts once although it is two UTF-16 units). An answer may span frames and a
  // frame may hold several answers. Text that does not start with a count (an uncounted answer
  // such as "ERR - not supported ...") goes to onRaw (onAnswer when not given) as it comes.
  function countedParser(onAnswer, onRaw) {
    const raw = onRaw || onAnswer;
    let head = '';        // digits of the count gathered so far
    let remaining = -1;   // code points still missing from the current answer; -1: reading a count
    let parts = [];       // pieces of the current answer
    let rawMode = false;
    let highPending = false;  // the last unit taken was a high surrogate (its pair may follow)

    function push(frame) {
      let text = String(frame);
      if (rawMode) {
        if (text) raw(text);
        return;
      }
      let i = 0;
      while (i < text.length) {
        if (remaining < 0) {
          // Reading "<digits>#".
          const c = text.charCodeAt(i);
          if (c >= 48 && c <= 57) {
            head += text[i];
            i++;
            continue;
          }
          if (c === 35 && head !== '') {  // "#"
            remaining = parseInt(head, 10);
            head = '';
            i++;
            highPending = false;
            if (remaining === 0) {
              remaining = -1;
              onAnswer('');
            }
            continue;
          }
          // Not a count: the rest of the stream is taken as raw text.
          rawMode = true;
          raw(head + text.slice(i));
          head = '';
          return;
        }
        // Inside an answer: take up to `remaining` code points.
        const start = i;
        if (highPending) {
          const c = text.charCodeAt(i);
          if (c >= 0xdc00 && c <= 0xdfff) i++;  // the second half of a pair split between frames
          highPending = false;
        }
        while (i < text.length && remaining > 0) {
          const c = text.charCodeAt(i);
          i++;
          remaining--;
          if (c >= 0xd800 && c <= 0xdbff) {
            if (i < text.length) {
              const d = text.charCodeAt(i);
              if (d >= 0xdc00 && d <= 0xdfff) i++;
            } else {
              highPending = true;
            }
          }
        }
        if (remaining === 0 && highPending && i >= text.length) {
          // The answer's last character is a pair cut by the frame: its low half comes next.
          parts.push(text.slice(start, i));
          return;
        }
        parts.push(text.slice(start, i));
        if (remaining === 0) {
          const answer = parts.join('');
          parts = [];
          remaining = -1;
          highPending = false;
          onAnswer(answer);
        }
      }
    }

    return {
      push,
      // True while nothing is half-read (no count digits, no open answer).
      idle: () => remaining < 0 && head === '' && !highPending,
    };
  }

  // Complete JSON values (objects or arrays) out of a stream of frames: the bracket depth is
  // followed outside strings, with escapes inside strings, so a value may be cut anywhere.
  // A value that does not parse goes to onError (console when not given) and is dropped.
  function jsonParser(onValue, onError) {
    let buf = '';
    let pos = 0;        // next character of buf to examine
    let depth = 0;
    let inString = false;
    let escaped = false;
    let start = -1;     // where the current value starts in buf

    function push(frame) {
      buf += String(frame);
      let cut = 0;
      const done = [];
      for (; pos < buf.length; pos++) {
        const ch = buf[pos];
        if (inString) {
          if (escaped) escaped = false;
          else if (ch === '\\') escaped = true;
          else if (ch === '"') inString = false;
          continue;
        }
        if (depth === 0 && start < 0) {
          if (ch === '{' || ch === '[') {
            start = pos;
            depth = 1;
          } else {
            cut = pos + 1;  // blanks (or stray text) between values
          }
          continue;
        }
        if (ch === '"') inString = true;
        else if (ch === '{' || ch === '[') depth++;
        else if (ch === '}' || ch === ']') {
          depth--;
          if (depth === 0) {
            done.push(buf.slice(start, pos + 1));
            start = -1;
            cut = pos + 1;
          }
        }
      }
      if (start >= 0) {
        buf = buf.slice(start);
        pos -= start;
        start = 0;
      } else {
        buf = buf.slice(cut);
        pos -= cut;
      }
      for (const text of done) {
        let value;
        try {
          value = JSON.parse(text);
        } catch (e) {
          if (onError) onError(e, text);
          else console.error('JSON:', e.message);
          continue;
        }
        onValue(value);
      }
    }

    return { push, pending: () => buf.length };
  }

  // Reply of "tm_login": items "key=value;" in the order conf_sess, user, loginmess. The message
  // is the last item and is taken whole (it may itself hold ";").
  function parseLoginReply(text) {
    const out = { sess: '', user: '', mess: '' };
    let rest = String(text);
    const take = (key) => {
      if (!rest.startsWith(key + '=')) return null;
      const end = rest.indexOf(';', key.length + 1);
      const value = rest.slice(key.length + 1, end < 0 ? rest.length : end);
      rest = end < 0 ? '' : rest.slice(end + 1);
      return value;
    };
    const sess = take('conf_sess');
    if (sess !== null) out.sess = sess;
    const user = take('user');
    if (user !== null) out.user = user;
    if (rest.startsWith('loginmess=')) {
      let mess = rest.slice('loginmess='.length);
      if (mess.endsWith(';')) mess = mess.slice(0, -1);
      out.mess = mess;
    }
    return out;
  }

  function login(user, password, client) {
    const name = String(user).replace(/[\r\n]/g, '');
    const hash = TmHash.sha256hex(String(password) + name);
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(url(), 'tm_login');
      } catch (e) {
        reject(e);
        return;
      }
      let answered = false;
      let opened = false;
      ws.onopen = () => {
        opened = true;
        ws.send('user=' + name + '\nhash=' + hash + '\nclient=' + (client ? 1 : 0) + '\n');
      };
      ws.onmessage = (ev) => {
        if (answered) return;
        answered = true;
        resolve(parseLoginReply(ev.data));
        ws.close();
      };
      ws.onclose = () => {
        if (answered) return;
        answered = true;
        if (opened) resolve({ sess: '', user: '', mess: '' });  // closed unanswered
        else reject(new Error('no connection'));
      };
    });
  }

  // Live data "tm_data": the first JSON value is the greeting, every later one a reply array.
  // The page calls ok() once it has drawn the greeting and after each reply it has drawn.
  // A greeting or reply that does not parse would leave the page waiting for a reply it never
  // gets (and so never sending "OK" again): onError(error, text) is told and the connection is
  // closed, so that the page's usual reconnect (onClose) starts afresh.
  function data(opts) {
    const o = opts || {};
    const ws = new WebSocket(url(), 'tm_data');
    let greeted = false;
    let broken = false;
    const parser = jsonParser((value) => {
      if (broken) return;
      if (!greeted) {
        greeted = true;
        if (o.onGreeting) o.onGreeting(value);
      } else if (o.onReply) {
        o.onReply(value);
      }
    }, (e, text) => {
      if (broken) return;
      broken = true;
      console.error('tm_data: ' + (greeted ? 'reply' : 'greeting') + ' does not parse:', e.message);
      if (o.onError) {
        try {
          o.onError(e, text);
        } catch (err) {
          console.error(err);
        }
      }
      ws.close();
    });
    ws.onopen = () => ws.send(session() + '*' + (o.client ? 'client' : '') + '#');
    ws.onmessage = (ev) => {
      if (!broken) parser.push(typeof ev.data === 'string' ? ev.data : '');
    };
    ws.onclose = (ev) => {
      if (o.onClose) o.onClose(ev);
    };
    const send = (obj) => {
      if (!broken && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
    };
    return {
      ws,
      send,
      ok: () => send({ OK: 1 }),
      close: () => ws.close(),
    };
  }

  function frameOf(word, payload) {
    const body = String(payload);
    return session() + '*' + word + '$' + utf8Length(body) + '#' + body;
  }

  // One "tm_send" command: resolves with all the text received once the server closes, rejects
  // when no connection could be made. Options: onFrame(text) per frame; timeout (ms): the
  // connection is closed and the promise rejected with Error('timeout') when the server has not
  // closed by then; signal: an AbortSignal (or anything with `aborted` and an 'abort' event)
  // that closes the connection and rejects with Error('aborted'). The promise also has close(),
  // which does the same as an abort.
  function send(word, payload, opts) {
    const o = opts || {};
    let stop = () => {};
    const promise = new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(url(), 'tm_send');
      } catch (e) {
        reject(e);
        return;
      }
      let opened = false;
      let settled = false;
      let timer = 0;
      const parts = [];
      const onAbort = () => finish(new Error('aborted'));
      function finish(err, text) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (o.signal && o.signal.removeEventListener) o.signal.removeEventListener('abort', onAbort);
        if (err) {
          if (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN) ws.close();
          reject(err);
        } else {
          resolve(text);
        }
      }
      stop = onAbort;
      if (o.timeout > 0) timer = setTimeout(() => finish(new Error('timeout')), o.timeout);
      if (o.signal) {
        if (o.signal.aborted) {
          onAbort();
          return;
        }
        if (o.signal.addEventListener) o.signal.addEventListener('abort', onAbort);
      }
      ws.onopen = () => {
        opened = true;
        if (!settled) ws.send(frameOf(word, payload));
      };
      ws.onmessage = (ev) => {
        if (settled) return;
        const text = typeof ev.data === 'string' ? ev.data : '';
        parts.push(text);
        if (o.onFrame) o.onFrame(text);
      };
      ws.onclose = () => {
        if (opened) finish(null, parts.join(''));
        else finish(new Error('no connection'));
      };
    });
    promise.close = () => stop();
    return promise;
  }

  // The text of counted answers (joined), or the text itself when it carries no count.
  function decodeCounted(text) {
    const answers = [];
    let raw = null;
    const p = countedParser((a) => answers.push(a), (r) => { raw = (raw || '') + r; });
    p.push(text);
    if (raw !== null || !p.idle() || answers.length === 0) return text;
    return answers.join('');
  }

  // send("send", payload) with the counted answers decoded. Resolves with null when the server
  // closed without any answer (the way it drops a request of a session it does not know), so
  // that an empty answer ("0#", e.g. an empty file) stays "". Takes the options of send(); the
  // promise has close() as well.
  function command(payload, opts) {
    const sent = send('send', payload, opts);
    const p = sent.then((text) => (text === '' ? null : decodeCounted(text)));
    p.close = sent.close;
    return p;
  }
  const cmd = (word, rest, opts) => command('cmd#' + word + '#' + (rest === undefined || rest === null ? '' : rest), opts);
  const get = (name, opts) => command('get#' + name + '#', opts);

  // A "tm_send" connection held open (live log, streamed test or apply): every frame's text is
  // handed over as it comes.
  function stream(word, payload, opts) {
    const o = opts || {};
    const ws = new WebSocket(url(), 'tm_send');
    ws.onopen = () => ws.send(frameOf(word, payload));
    ws.onmessage = (ev) => {
      if (o.onText) o.onText(typeof ev.data === 'string' ? ev.data : '');
    };
    ws.onclose = (ev) => {
      if (o.onClose) o.onClose(ev);
    };
    return { ws, close: () => ws.close() };
  }

  // Lines ended by "#" out of a stream of frames (a line may be cut anywhere).
  function lineParser(onLine) {
    let rest = '';
    return {
      push(frame) {
        const text = rest + String(frame);
        const pieces = text.split('#');
        rest = pieces.pop();
        for (const line of pieces) onLine(line);
      },
      rest: () => rest,
    };
  }

  // "tm_list": one request; the journal lines come first, then new ones live.
  function list(request, opts) {
    const o = opts || {};
    const ws = new WebSocket(url(), 'tm_list');
    const lines = lineParser((line) => {
      if (o.onLine) o.onLine(line);
    });
    ws.onopen = () => ws.send(session() + '*' + request + '#');
    ws.onmessage = (ev) => lines.push(typeof ev.data === 'string' ? ev.data : '');
    ws.onclose = (ev) => {
      if (o.onClose) o.onClose(ev);
    };
    return { ws, close: () => ws.close() };
  }

  // Ends the session on the server (waiting at most LOGOUT_WAIT_MS for it), clears the cookie
  // and goes to the login page.
  const LOGOUT_WAIT_MS = 3000;
  async function logout() {
    const id = session();
    try {
      if (id) await cmd('logout', id, { timeout: LOGOUT_WAIT_MS });
    } catch (e) {
      // The server may be gone already or slow: leaving the page is what matters.
    }
    if (typeof TmU !== 'undefined') TmU.clearSessionCookie();
    else document.cookie = 'conf_sess=; path=/; Max-Age=0';
    location.href = 'login.html';
  }

  return {
    session, sessionUser, url, utf8Length, countedParser, jsonParser, lineParser, parseLoginReply, decodeCounted,
    login, data, send, command, cmd, get, stream, list, logout,
  };
})();
