'use strict';
// Logging in and out through login.html in the browser.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useServer({}, { browser: true });

const onLoginPage = (page) => page.evaluate(() => !!document.querySelector('#login') && !!document.querySelector('#user'));

test('login: a wrong password is refused on login.html; oper lands on client.html, conf on conf.html', { timeout: 120000 }, async () => {
  const page = await h.isolatedPage(env.browser);
  try {
    // refusals: wrong password, unknown user, another user's password, a user without the
    // right of the chosen page
    const wrong = 'Неверное имя пользователя или пароль.';
    const cases = [
      ['oper', 'wrong', 'client', (m) => m === wrong],
      ['nobody', 'pw_oper', 'client', (m) => m === wrong],
      ['viewer', 'pw_oper', 'conf', (m) => m === wrong],
      ['oper', 'pw_oper', 'conf', (m) => m.startsWith("У пользователя 'oper' нет прав открыть ")],
    ];
    for (const [user, password, mode, messOk] of cases) {
      const r = await h.login(page, env.srv, user, password, mode);
      await h.shot(page, `login-refused-${user}-${mode}`);
      assert.equal(r.path, '/login.html', `${user}/${mode}: stays on login.html`);
      assert.ok(messOk(r.mess), `${user}/${mode}: #loginmess shows the server's text, got ${JSON.stringify(r.mess)}`);
      assert.equal(await page.evaluate(() => document.cookie.includes('conf_sess=')), false, `${user}: no session cookie`);
    }

    const oper = await h.login(page, env.srv, 'oper', 'pw_oper', 'client');
    await h.shot(page, 'login-oper-client');
    assert.equal(oper.path, '/client.html');
    assert.equal(await onLoginPage(page), false, 'client.html is served, not the login page');
    await page.waitForFunction(() => document.querySelector('#whoami')?.textContent.includes('oper'), { timeout: 15000 });
    assert.match(await page.evaluate(() => document.cookie), /conf_sess=oper_[0-9a-f]{32}/);

    const conf = await h.login(page, env.srv, 'conf', 'pw_conf', 'conf');
    await h.shot(page, 'login-conf-conf');
    assert.equal(conf.path, '/conf.html');
    assert.equal(await onLoginPage(page), false, 'conf.html is served, not the login page');
    await page.waitForFunction(() => document.querySelector('#whoami')?.textContent.includes('conf'), { timeout: 15000 });
    h.assertClean(page);
  } finally {
    await h.closePage(page);
  }
});

test('logout: the old session id no longer opens client.html', { timeout: 120000 }, async () => {
  const page = await h.isolatedPage(env.browser);
  try {
    const r = await h.login(page, env.srv, 'oper', 'pw_oper', 'client');
    assert.equal(r.path, '/client.html');
    await page.waitForFunction(() => document.querySelector('#link')?.textContent.trim() === 'связь', { timeout: 15000 });
    const old = (await page.cookies()).find((c) => c.name === 'conf_sess');
    assert.ok(old && old.value.startsWith('oper_'), 'session cookie after login');
    await h.shot(page, 'logout-before');

    await Promise.all([
      page.waitForNavigation({ timeout: 20000 }).catch(() => null),
      page.click('#logout'),
    ]);
    await h.waitFor(() => page.evaluate(() => !!document.querySelector('#login')), { timeout: 15000 });
    await h.shot(page, 'logout-after');
    assert.equal(await onLoginPage(page), true, 'the login page after #logout');
    const now = (await page.cookies()).find((c) => c.name === 'conf_sess');
    assert.ok(!now || now.value === '', 'the cookie is cleared');

    // the old id set again: the server no longer knows it
    await page.setCookie({ name: 'conf_sess', value: old.value, url: env.srv.base });
    await page.goto(env.srv.base + 'client.html', { waitUntil: 'load' });
    await h.shot(page, 'logout-old-session');
    assert.equal(await onLoginPage(page), true, 'client.html with the old session id gives the login page');
    h.assertClean(page);
  } finally {
    await h.closePage(page);
  }
});
