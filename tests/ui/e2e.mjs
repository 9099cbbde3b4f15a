// The console and installer UIs in a real browser against real processes: a fresh ravo-db and
// a ravo-murl without a configuration file, so it starts as the install wizard. The browser
// installs, lands on the console, signs in, creates a vhost, a topic, a member user and a
// token, watches the rate chart move while curl publishes, sees a WebSocket subscriber with
// its lag in the subscriptions table, and signs out. Every page is photographed in the light
// and the dark theme into --out (default build/release/ui-e2e).
//
//   node tests/ui/e2e.mjs [--build build/release] [--out DIR]
//
// Exits 77 (skipped) with the reason when something it needs is missing: the binaries, the
// UI packages (scripts/check-ui installs them), Chromium, or the wizard and console APIs in
// the binary. Traffic stays on loopback; every process started here is stopped by its pid.
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const SKIP = 77;
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const args = Object.fromEntries(
  process.argv
    .slice(2)
    .reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const build = resolve(args.build ?? join(repo, 'build/release'));
const out = resolve(args.out ?? join(build, 'ui-e2e'));
const chromiumPath = process.env.RAVO_CHROMIUM ?? '/usr/bin/chromium';
const run = promisify(execFile);

class Skip extends Error {}
let inMain = false;
// Before main starts nothing runs yet, so it can exit at once; inside, it unwinds first so the
// processes started so far are stopped.
function skip(why) {
  if (inMain) throw new Skip(why);
  console.log(`ui e2e: skipped: ${why}`);
  process.exit(SKIP);
}

const bins = { db: join(build, 'engine/app/ravo-db'), murl: join(build, 'src/app/ravo-murl') };
for (const [name, p] of Object.entries(bins)) if (!existsSync(p)) skip(`${name} binary not built (${p})`);
if (!existsSync(chromiumPath)) skip(`no Chromium at ${chromiumPath} (scripts/install-deps installs the chromium package)`);
let chromium;
try {
  ({ chromium } = createRequire(join(repo, 'ui/package.json'))('playwright-core'));
} catch {
  skip('playwright-core is not installed in ui/node_modules (scripts/check-ui installs it)');
}

const started = [];
let context;
const work = mkdtempSync(join(tmpdir(), 'ravo-ui-e2e-'));
mkdirSync(out, { recursive: true });

function start(name, bin, argv) {
  const log = openSync(join(out, `${name}.log`), 'w');
  const child = spawn(bin, argv, { cwd: work, stdio: ['ignore', log, log] });
  started.push(child);
  return child;
}

function stopAll() {
  for (const c of started) {
    if (c.exitCode === null && c.signalCode === null) {
      try {
        process.kill(c.pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
  }
}

async function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An error that ends a wait at once instead of counting as "not yet".
function fatal(message) {
  return Object.assign(new Error(message), { fatal: true });
}

// Polls until check returns a value other than undefined, or fails after `tries` rounds.
async function until(what, check, tries = 150, every = 200) {
  for (let i = 0; i < tries; i++) {
    const v = await check().catch((e) => {
      if (e instanceof Skip || e.fatal) throw e;
      return undefined;
    });
    if (v !== undefined) return v;
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function answer(url, init) {
  const res = await fetch(url, init);
  const type = res.headers.get('content-type') ?? '';
  const body = await res.text();
  let json = null;
  if (type.startsWith('application/json')) json = JSON.parse(body);
  return { status: res.status, json };
}

let failed = false;
const checks = [];
function check(name, ok, detail = '') {
  checks.push({ name, ok });
  console.log(`${ok ? 'ok' : 'FAIL'} - ${name}${detail ? `: ${detail}` : ''}`);
  if (!ok) failed = true;
}

// Presses Tab until the element has the focus, at most max times; true when it got there.
async function tabTo(locator, max = 15) {
  for (let i = 0; i < max; i++) {
    if (await isFocused(locator)) return true;
    await locator.page().keyboard.press('Tab');
  }
  return isFocused(locator);
}

async function isFocused(locator) {
  return locator.evaluate((el) => el === document.activeElement);
}

async function main() {
  const dbPort = await freePort();
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const dbPass = randomBytes(12).toString('hex');
  writeFileSync(join(work, 'engine-password'), dbPass, { mode: 0o600 });

  const db = start('ravo-db', bins.db, [
    '--listen', `127.0.0.1:${dbPort}`, '--data', join(work, 'engine'), '--user', 'ravo',
    '--password-file', join(work, 'engine-password'),
  ]);
  await until('ravo-db to listen', () => new Promise((ok, fail) => {
    if (db.exitCode !== null) return fail(fatal(`ravo-db exited with ${db.exitCode} (see ${out}/ravo-db.log)`));
    const s = net.connect(dbPort, '127.0.0.1', () => { s.end(); ok(true); });
    s.on('error', () => ok(undefined));
  }));

  const murl = start('ravo-murl', bins.murl, ['-config', join(work, 'ravo-murl.json'), '-listen', `127.0.0.1:${port}`]);
  const status = await until('the install wizard to answer', async () => {
    if (murl.exitCode !== null) {
      const log = readFileSync(join(out, 'ravo-murl.log'), 'utf8');
      if (log.includes('install wizard is not part of this build')) skip('the install wizard is not in this binary');
      throw fatal(`ravo-murl exited with ${murl.exitCode} (see ${out}/ravo-murl.log)`);
    }
    return await answer(`${base}/api/setup/status`);
  });
  if (status.status !== 200 || status.json?.mode !== 'setup') {
    skip(`the install wizard API is not in this binary (GET /api/setup/status answered ${status.status})`);
  }

  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));

  // Table cells whose content spills over into the next column (fixed-layout tables do not
  // grow a column for long content).
  async function overflowingCells() {
    return page.locator('td').evaluateAll((cells) =>
      cells.filter((td) => td.scrollWidth > td.clientWidth + 1).map((td) => td.textContent.trim()),
    );
  }

  // Both themes of what is on screen now, through the page's own theme switch.
  async function shoot(name) {
    const spilled = await overflowingCells();
    check(`${name}: no table cell overflows its column`, spilled.length === 0, spilled.join(' | '));
    const sw = page.getByRole('switch', { name: 'Dark theme' });
    const dark = await sw.isChecked();
    await page.screenshot({ path: join(out, `${name}-${dark ? 'dark' : 'light'}.png`), fullPage: true });
    await sw.setChecked(!dark);
    await page.screenshot({ path: join(out, `${name}-${dark ? 'light' : 'dark'}.png`), fullPage: true });
    await sw.setChecked(dark);
  }

  // --- Installer: empty state to console.
  await page.goto(`${base}/`);
  await page.getByRole('heading', { name: 'Engine' }).waitFor();
  await shoot('installer-1-engine');
  await page.getByLabel('Port').fill(String(dbPort));
  await page.getByLabel(/^User\b/).fill('ravo');
  await page.getByLabel(/^Password/).fill(dbPass);
  await page.getByRole('button', { name: 'Test connection' }).click();
  await page.getByText('Reachable').waitFor();
  const note = await page.getByTestId('engine-note').textContent();
  check('engine test reports the engine and an empty database', /^ravo-db /.test(note) || /schema|empty/.test(note), note);
  await shoot('installer-1-engine-tested');
  await page.getByRole('button', { name: 'Continue' }).click();
  const listen = await page.getByLabel('Console listen address').inputValue();
  check('console listen address is pre-filled from the wizard', listen === `127.0.0.1:${port}`, listen);
  await shoot('installer-2-network');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('Confirm password').waitFor();
  await shoot('installer-3-admin');
  const adminPass = `pw-${randomBytes(6).toString('hex')}`;
  await page.getByLabel(/^Password/).fill(adminPass);
  await page.getByLabel('Confirm password').fill(`${adminPass}x`);
  await page.getByRole('button', { name: 'Continue' }).click();
  check('mismatched passwords are refused', await page.getByText('Passwords do not match').isVisible());
  await page.getByLabel('Confirm password').fill(adminPass);
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('button', { name: 'Install & start' }).waitFor();
  await shoot('installer-4-finish');
  await page.getByRole('button', { name: 'Install & start' }).click();

  // The same process comes back as the console: the wizard's API answers 410 from the moment
  // it hands over, and the console's API answers once the restarted process listens.
  await until('the console to replace the wizard', async () => {
    const r = await answer(`${base}/api/setup/status`);
    return r.status === 410 ? true : undefined;
  }, 300);
  await until('the console API (GET /api/me answering 401 JSON)', async () => {
    const me = await answer(`${base}/api/me`);
    return me.status === 401 && me.json ? true : undefined;
  }, 300);

  // --- Console: sign in.
  await page.waitForURL(`${base}/`, { timeout: 60000 });
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  // The footer fills in when GET /api/version answers, which may be after the form shows.
  let footer = '';
  const shown = await until('the version in the sign-in footer', async () => {
    footer = await page.getByLabel('Version').textContent();
    return footer.includes('0.3.4') ? true : undefined;
  }, 100).catch(() => false);
  check('sign-in footer shows the version', shown, footer);
  for (const scheme of ['light', 'dark']) {
    await page.evaluate(() => localStorage.removeItem('murl.theme'));
    await page.emulateMedia({ colorScheme: scheme });
    await page.reload();
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await page.screenshot({ path: join(out, `console-0-signin-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.getByLabel('Username').fill('admin');
  await page.getByLabel('Password').fill('wrong');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('invalid username or password').waitFor();
  check('a wrong password shows the server message in place', true);
  // The real sign-in goes by keyboard alone, from a fresh page: Tab to the username, type,
  // Tab to the password, type, Enter.
  await page.reload();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  check('keyboard: Tab reaches the username field', await tabTo(page.getByLabel('Username')));
  await page.keyboard.type('admin');
  await page.keyboard.press('Tab');
  check('keyboard: the next Tab is the password field', await isFocused(page.getByLabel('Password')));
  await page.keyboard.type(adminPass);
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Overview' }).waitFor();

  // --- Vhost, topic, member user, token.
  await page.goto(`${base}/#/vhosts`);
  await page.getByRole('button', { name: 'Add vhost' }).click();
  const vdlg = page.getByRole('dialog');
  await vdlg.getByLabel('Name').fill('shop');
  await vdlg.getByLabel('Description').fill('web shop events');
  await vdlg.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('link', { name: 'shop', exact: true }).waitFor();
  check('vhost created', true);
  await shoot('console-2-vhosts');
  await page.getByRole('link', { name: 'shop', exact: true }).click();
  await page.getByRole('heading', { name: 'Virtual host shop' }).waitFor();
  await shoot('console-3-vhost-detail');

  await page.goto(`${base}/#/topics`);
  await page.getByRole('button', { name: 'Add topic' }).click();
  const tdlg = page.getByRole('dialog');
  await tdlg.getByLabel('Virtual host').selectOption('shop');
  await tdlg.getByLabel('Name').fill('orders');
  await page.screenshot({ path: join(out, 'console-4-topic-panel.png') });
  await tdlg.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('cell', { name: 'orders', exact: true }).waitFor();
  check('topic created', true);
  await shoot('console-4-topics');

  await page.goto(`${base}/#/users`);
  await page.getByRole('button', { name: 'Add user' }).click();
  const udlg = page.getByRole('dialog');
  await udlg.getByLabel('Username').fill('alice');
  await udlg.getByLabel('Password').fill('alice-password-1');
  await udlg.getByRole('radio', { name: 'member' }).check();
  await udlg.getByRole('radio', { name: 'Selected vhosts only' }).check();
  await udlg.getByRole('checkbox', { name: 'shop' }).check();
  await udlg.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('cell', { name: 'alice', exact: true }).waitFor();
  check('member user created', (await page.getByRole('row', { name: /alice/ }).textContent()).includes('member'));
  await shoot('console-6-users');

  await page.goto(`${base}/#/settings`);
  await page.getByRole('button', { name: 'Create token' }).click();
  const kdlg = page.getByRole('dialog');
  await kdlg.getByLabel('Name').fill('e2e');
  await kdlg.getByRole('radio', { name: 'All vhosts' }).check();
  await kdlg.getByRole('button', { name: 'Create token' }).click();
  const token = await kdlg.getByTestId('new-token').inputValue();
  check('token text shown once', token.length >= 16, `${token.length} characters`);
  await page.screenshot({ path: join(out, 'console-7-token-created.png') });
  await kdlg.getByRole('button', { name: 'Done' }).click();
  await page.getByRole('cell', { name: 'e2e', exact: true }).waitFor();
  check('token list does not show the token text', !(await page.content()).includes(token));
  await shoot('console-7-settings');

  // --- A WebSocket subscriber in a second tab; it grants no credit, so what is published
  // waits as lag.
  const subPage = await context.newPage();
  await subPage.goto(`${base}/`);
  const hello = await subPage.evaluate(
    ({ url }) =>
      new Promise((ok, fail) => {
        const ws = new WebSocket(url);
        window.murlSub = ws;
        ws.onmessage = (ev) => typeof ev.data === 'string' && ok(JSON.parse(ev.data));
        ws.onerror = () => fail(new Error('WebSocket failed'));
      }),
    { url: `${base.replace('http', 'ws')}/v1/sub/shop/orders/e2e?create=1&start=earliest&token=${token}` },
  );
  check('subscriber attached', hello.t === 'hello', JSON.stringify(hello));

  // --- Publish with curl and watch the rate chart.
  await page.goto(`${base}/#/overview`);
  await page.getByRole('heading', { name: 'Overview' }).waitFor();
  const publishes = (async () => {
    for (let i = 0; i < 40; i++) {
      await run('curl', [
        '-sS', '--fail', '-X', 'POST', '-H', `Authorization: Bearer ${token}`, '-H', 'X-Subject: order.created',
        '--data-binary', `{"order":${i}}`, `${base}/v1/pub/shop/orders`,
      ]);
      await sleep(100);
    }
  })();
  await page.waitForFunction(
    () => Number.parseFloat(document.querySelector('[data-testid="value-publish"]')?.textContent ?? '0') > 0,
    null,
    { timeout: 60000 },
  );
  check('publish rate above 0 on the overview chart', true);
  await publishes;
  await shoot('console-1-overview');

  // --- The subscriber with its lag. The page is reached by keyboard: Tab to its link in the
  // navigation, which shows a focus ring, and Enter.
  const subsLink = page.getByRole('navigation', { name: 'Pages' }).getByRole('link', { name: 'Subscriptions' });
  check('keyboard: Tab reaches the Subscriptions link', await tabTo(subsLink, 40));
  const ring = await subsLink.evaluate((el) => {
    const st = getComputedStyle(el);
    return st.outlineStyle !== 'none' && Number.parseFloat(st.outlineWidth) > 0 ? `${st.outlineWidth} ${st.outlineStyle}` : '';
  });
  check('keyboard: the focused link shows a focus ring', ring !== '', ring || 'no outline');
  await page.keyboard.press('Enter');
  await page.waitForURL(`${base}/#/subscriptions`);
  const row = page.locator('[data-sub="shop/orders/e2e"]');
  await row.getByText('1 attached').waitFor();
  const lag = await until('lag to show the unread messages', async () => {
    const t = (await row.getByTestId('lag').textContent()).replace(/,/g, '');
    return Number(t) > 0 ? Number(t) : undefined;
  });
  check('subscriber shown attached with its lag', lag > 0, `lag ${lag}`);
  await shoot('console-5-subscriptions');

  // --- Sign out.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  const after = await page.evaluate(async () => (await fetch('/api/me')).status);
  check('signed out: /api/me answers 401', after === 401, String(after));

  check('no script errors in the page', pageErrors.length === 0, pageErrors.join('; '));
  await subPage.close();
}

let skipped = '';
try {
  inMain = true;
  await main();
} catch (e) {
  if (e instanceof Skip) skipped = e.message;
  else {
    failed = true;
    console.log(`FAIL - ${e.stack ?? e}`);
  }
} finally {
  await context?.close().catch(() => {});
  stopAll();
  rmSync(work, { recursive: true, force: true });
}
if (skipped) {
  console.log(`ui e2e: skipped: ${skipped}`);
  process.exit(SKIP);
}
const passed = checks.filter((c) => c.ok).length;
console.log(`screenshots in ${out}`);
const failures = checks.length - passed + (failed && passed === checks.length ? 1 : 0);
console.log(`ui e2e: ${passed} passed, ${failures} failed`);
process.exit(failed ? 1 : 0);
