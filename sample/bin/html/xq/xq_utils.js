// Small helpers shared by the pages: element building (text always goes in as text), the
// session cookie, the status letters as words, time formatting and the loading of plug-ins.
'use strict';

var TmU = (function () {
  // Status letters of a value, bit 0 upwards, with the word shown to the operator and the CSS
  // class that colours it. Invalid and not-topical values stand out; hand-entered, substituted
  // and blocked ones get their own colour; the rest are informational.
  const QUALITY = {
    v: { word: 'переполнение', cls: 'q-info' },
    p: { word: 'сомнительно', cls: 'q-info' },
    c: { word: 'вычислено', cls: 'q-info' },
    d: { word: 'в работе', cls: 'q-info' },
    h: { word: 'ручной ввод', cls: 'q-hand' },
    n: { word: 'замещено', cls: 'q-hand' },
    o: { word: 'неактуально', cls: 'q-old' },
    f: { word: 'недостоверно', cls: 'q-bad' },
    r: { word: 'обновление', cls: 'q-info' },
    b: { word: 'заблокировано', cls: 'q-hand' },
    s: { word: 'прямая запись', cls: 'q-info' },
  };
  const ORDER = 'fonhbpvcdrs';  // most important first

  const pad = (n, w) => String(n).padStart(w || 2, '0');

  function append(node, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) {
      for (const c of child) append(node, c);
    } else if (typeof child === 'object' && child.nodeType) {
      node.appendChild(child);
    } else {
      node.appendChild(document.createTextNode(String(child)));
    }
  }

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const key of Object.keys(props)) {
        const value = props[key];
        if (value === undefined) continue;
        if (key === 'dataset') {
          for (const d of Object.keys(value)) node.dataset[d] = String(value[d]);
        } else if (key === 'style' && typeof value === 'object') {
          Object.assign(node.style, value);
        } else if (key === 'attrs') {
          for (const a of Object.keys(value)) node.setAttribute(a, String(value[a]));
        } else {
          node[key] = value;
        }
      }
    }
    append(node, children);
    return node;
  }

  function cookie(name) {
    const all = document.cookie ? document.cookie.split(';') : [];
    for (const piece of all) {
      const eq = piece.indexOf('=');
      const key = (eq < 0 ? piece : piece.slice(0, eq)).trim();
      if (key === name) return eq < 0 ? '' : piece.slice(eq + 1).trim();
    }
    return '';
  }

  const secure = () => (typeof location !== 'undefined' && location.protocol === 'https:' ? '; Secure' : '');

  function setSessionCookie(id) {
    document.cookie = 'conf_sess=' + id + '; path=/; SameSite=Strict' + secure();
  }

  function clearSessionCookie() {
    document.cookie = 'conf_sess=; path=/; SameSite=Strict; Max-Age=0; expires=Thu, 01 Jan 1970 00:00:00 GMT' + secure();
  }

  // Status letters ("fo", "nh"...) -> [{letter, word, cls}], the most important first; unknown
  // characters are skipped, each letter counts once.
  function quality(letters) {
    if (typeof letters !== 'string' || letters === '') return [];
    const out = [];
    for (const letter of ORDER) {
      if (letters.indexOf(letter) >= 0) out.push({ letter, word: QUALITY[letter].word, cls: QUALITY[letter].cls });
    }
    return out;
  }

  function fmtTime(ms) {
    const d = new Date(Number(ms));
    if (isNaN(d.getTime())) return '';
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' + pad(d.getMilliseconds(), 3);
  }

  function fmtDate(ms) {
    const d = new Date(Number(ms));
    if (isNaN(d.getTime())) return '';
    return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + d.getFullYear();
  }

  function addScript(src) {
    return new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = src;
      s.onload = () => resolve(true);
      s.onerror = () => resolve(false);
      document.head.appendChild(s);
    });
  }

  // Plug-ins of a page: "plugins/<kind>/plinit.js" defines tm_plugins_fns(), which lists the
  // scripts and style sheets (paths from the html root) to add. No plug-in file: nothing happens.
  async function loadPlugins(kind) {
    if (kind !== 'client' && kind !== 'conf') return [];
    const src = location.origin + '/plugins/' + kind + '/plinit.js';
    // The server answers a missing file with a closed connection: the script just fails to load.
    if (!(await addScript(src)) || typeof window.tm_plugins_fns !== 'function') return [];
    let list;
    try {
      list = window.tm_plugins_fns();
    } catch (e) {
      console.error('plug-ins of ' + kind + ':', e);
      return [];
    }
    if (!Array.isArray(list)) return [];
    const root = location.origin + '/';
    const loaded = [];
    for (const item of list) {
      if (typeof item !== 'string' || item === '') continue;
      const href = new URL(item.replace(/^\/+/, ''), root).href;
      if (/\.css(\?|$)/i.test(item)) {
        document.head.appendChild(el('link', { rel: 'stylesheet', href }));
        loaded.push(item);
      } else if (/\.js(\?|$)/i.test(item)) {
        if (await addScript(href)) loaded.push(item);
      }
    }
    return loaded;
  }

  return { el, cookie, setSessionCookie, clearSessionCookie, quality, fmtTime, fmtDate, loadPlugins };
})();
