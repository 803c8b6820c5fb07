'use strict';
// Loads the browser's shared scripts into a fresh vm context, with only the globals they need.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const HTML = path.resolve(__dirname, '../../../sample/bin/html');

function load(...files) {
  return loadWith({}, ...files);
}

// The same with more globals in the context (stubs of browser objects: WebSocket, location...).
function loadWith(globals, ...files) {
  const ctx = vm.createContext(Object.assign({ TextEncoder, console, URL }, globals));
  for (const f of files) {
    const file = path.join(HTML, f);
    vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  }
  return ctx;
}

// Values made inside the context carry its own Object/Array prototypes: copy them into this
// realm before a deep comparison.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

module.exports = { load, loadWith, plain, HTML };
