// The operator's tasks in headless Chromium, by keyboard alone: sign in through the local
// authorization server, approve a candidate and open its queue, search with a prefix and compare
// the list with its counts, open domains and see only the actions that apply, read a feed's last
// checks and the overview's charts; axe-core on the
// dashboard (dark and light), the sign-in page and the accounts directory; screenshots of every
// view at 1400×900 and 390×844. Started by the web_dashboard_browser_test binary, which sets
// BASE_URL, CONSENT_URL, DIRECTORY_URL, CHROMIUM and SCREENSHOT_DIR.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const axeSource = require('axe-core').source;

const { BASE_URL, CONSENT_URL, DIRECTORY_URL, CHROMIUM, SCREENSHOT_DIR } = process.env;
const WIDE = { width: 1400, height: 900 };
const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true };

function step(text) {
  process.stdout.write('- ' + text + '\n');
}

// Serious and critical axe-core violations of the page as it stands.
async function accessibilityFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.map((n) => n.target.join(' ') + ' ' + n.failureSummary).join(' | '));
}

async function expectAccessible(page, what) {
  const faults = await accessibilityFaults(page);
  assert.deepEqual(faults, [], what + ' has serious accessibility faults');
  const landmarks = await page.evaluate(() => ({
    main: document.querySelectorAll('main').length,
    h1: document.querySelectorAll('h1').length,
  }));
  assert.deepEqual(landmarks, { main: 1, h1: 1 }, what + ': one main landmark and one h1');
}

// Screenshots of the current view at both sizes; the page returns to the wide one.
async function shoot(page, name) {
  for (const [size, viewport] of [['wide', WIDE], ['phone', PHONE]]) {
    await page.setViewport(viewport);
    await new Promise((r) => setTimeout(r, 150));
    if (size === 'phone') {
      const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
      assert.ok(fits, name + ': the phone view scrolls sideways');
    }
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, name + '-' + size + '.png') });
  }
  await page.setViewport(WIDE);
}

// Presses Tab until the focused element satisfies `match` (run in the page), at most `limit` times.
async function tabTo(page, match, what, limit = 80) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(match)) return;
  }
  throw new Error('Tab never reached ' + what);
}

const focusedText = (text) => new Function('return (document.activeElement.textContent || "").trim() === ' + JSON.stringify(text));
const focusedStarts = (text) => new Function('return (document.activeElement.textContent || "").trim().startsWith(' + JSON.stringify(text) + ')');

async function waitForView(page, hash, selector) {
  await page.waitForFunction((h) => window.location.hash === h, { timeout: 15000 }, hash);
  if (selector) await page.waitForSelector(selector, { timeout: 15000 });
}

// The labels of the enabled and disabled buttons of the view's action bar.
async function actionStates(page) {
  return page.$$eval('#output .actions button.action', (buttons) => ({
    enabled: buttons.filter((b) => !b.disabled).map((b) => b.textContent.trim()),
    disabled: buttons.filter((b) => b.disabled).map((b) => b.textContent.trim()),
  }));
}

async function main() {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args, userDataDir: profile });
  try {
    const page = await browser.newPage();
    await page.setViewport(WIDE);
    page.on('pageerror', (err) => { throw new Error('script error on the page: ' + err.message); });
    // Chromium reports what a page's Content-Security-Policy refused on the console.
    const refused = [];
    page.on('console', (msg) => { if (/Content Security Policy/i.test(msg.text())) refused.push(msg.text()); });
    const missing = [];
    page.on('response', (res) => { if (res.status() === 404) missing.push(res.url()); });
    // Every API call of the page carries the header that marks the page's own requests.
    const unmarked = [];
    page.on('request', (req) => {
      if (req.url().startsWith(BASE_URL + '/api/') && req.headers()['x-sorvane-request'] !== '1') unmarked.push(req.url());
    });
    // The authorization server's page lives at the test's consent server.
    await page.setRequestInterception(true);
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (url.hostname === 'auth.test') {
        return req.respond({ status: 302, headers: { Location: CONSENT_URL + '/authorize' + url.search } });
      }
      return req.continue();
    });

    step('a view asked for before signing in leads to the sign-in page');
    await page.goto(BASE_URL + '/dashboard#publish=candidates');
    assert.equal(new URL(page.url()).pathname, '/auth/login');
    await expectAccessible(page, 'the sign-in page');
    await shoot(page, 'sign-in');
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }, { name: 'prefers-reduced-motion', value: 'reduce' }]);
    await expectAccessible(page, 'the sign-in page in light');
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }, { name: 'prefers-reduced-motion', value: 'reduce' }]);

    step('signing in with the keyboard returns to that view');
    await page.focus('#handle');
    await page.keyboard.type('alice.test');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.keyboard.press('Enter')]);
    await page.waitForFunction(() => window.location.pathname === '/dashboard', { timeout: 15000 });
    await waitForView(page, '#publish=candidates', '#output table.list');

    step('the candidate shows its derived handle, items and language');
    const candidate = await page.$eval('#output tbody tr', (tr) => ({
      title: tr.querySelector('td').textContent,
      handle: tr.querySelector('td.handle').textContent,
      cells: [...tr.querySelectorAll('td')].map((td) => td.textContent.trim()),
    }));
    assert.match(candidate.title, /Example Solar Daily/);
    assert.match(candidate.handle, /\.sorvane\.test$/);
    assert.ok(candidate.cells.includes('3') && candidate.cells.includes('en'), candidate.cells.join(' | '));
    await expectAccessible(page, 'the candidates view');
    await shoot(page, 'candidates');

    step('approving by keyboard shows the PDS answer and refreshes the counts');
    await tabTo(page, focusedStarts('Approve as'), 'the Approve button');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => {
      const line = document.querySelector('#output .action-result.ok, #output .action-result.failed');
      return line && /^Approve/.test(line.textContent) && !/…$/.test(line.textContent);
    }, { timeout: 60000 });
    const answer = await page.$eval('#output .action-result.ok, #output .action-result.failed', (n) => ({ cls: n.className, text: n.textContent }));
    assert.match(answer.cls, /\bok\b/, answer.text);
    assert.match(answer.text, /^Approve: status now approved, account .*\.sorvane\.test/);
    await shoot(page, 'candidate-approved');

    step('the approved list leads to the feed\'s queue');
    await tabTo(page, focusedText('Approved'), 'the Approved link');
    await page.keyboard.press('Enter');
    await waitForView(page, '#publish=approved', '#output table.list');
    await shoot(page, 'approved');
    // The publish loop may have posted some of the items by now.
    await tabTo(page, () => document.activeElement.getAttribute('href') === '#queue=dailysun.com%2Ffeed',
      'the queue link of the approved feed');
    await page.keyboard.press('Enter');
    await waitForView(page, '#queue=dailysun.com%2Ffeed', '#output ul.items');
    const queue = await page.$$eval('#output ul.items li .post-state', (s) => s.map((n) => n.textContent));
    assert.equal(queue.length, 3);
    for (const state of queue) assert.ok(state === 'Waiting' || state === 'Posted', state);
    await expectAccessible(page, 'the queue view');
    await shoot(page, 'queue');

    step('a posted item links its post');
    await page.evaluate(() => { window.location.hash = '#queue=' + encodeURIComponent('news.example.org/rss.xml'); });
    await page.waitForSelector('#output ul.items li .post-state.posted');
    const postLink = await page.$eval('#output ul.items li a[href*="/post/"]', (a) => a.href);
    assert.equal(postLink, 'https://bsky.app/profile/did:plc:orgnews/post/3kabc');

    step('the denied list');
    await page.evaluate(() => { window.location.hash = '#publish=denied'; });
    await page.waitForSelector('#output table.list');
    await shoot(page, 'denied');

    step('a search with a prefix lists exactly what its counts count');
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'searchInput');
    await page.keyboard.type('t:solar');
    await page.keyboard.press('Enter');
    await waitForView(page, '#search=t%3Asolar', '#output table.list');
    const search = await page.evaluate(async () => {
      const stats = await (await fetch('/api/searchStats?search=t%3Asolar', { headers: { 'X-Sorvane-Request': '1' } })).json();
      return {
        total: stats.total_feeds,
        rows: document.querySelectorAll('#output .search-part:first-of-type table.list tbody tr').length,
        shown: document.querySelector('#output .search-part:first-of-type .view-head .muted').textContent,
        domainTotal: stats.total_domains,
        domainRows: document.querySelectorAll('#output .search-part:last-of-type table.list tbody tr').length,
        counts: document.querySelector('#output .search-stats').textContent,
      };
    });
    assert.equal(search.total, 2);
    assert.equal(search.rows, search.total);
    assert.equal(search.shown, '2 of 2 shown');
    assert.match(search.counts, /Feeds 2/);
    assert.equal(search.domainRows, search.domainTotal);
    await expectAccessible(page, 'the search view');
    await shoot(page, 'search');

    step('a search naming no known TLD shows no database text');
    await page.evaluate(() => { window.location.hash = '#search=john.smith'; });
    await page.waitForFunction(() => !/Loading/.test(document.getElementById('output').textContent));
    await new Promise((r) => setTimeout(r, 300));
    const smith = await page.$eval('#output', (n) => n.textContent);
    assert.doesNotMatch(smith, /SQLSTATE|tld_enum|ERROR:/);

    step('a passing domain offers only the actions that apply');
    await page.evaluate(() => { window.location.hash = ''; });
    await page.evaluate(() => document.body.focus());
    await tabTo(page, () => document.activeElement.dataset && document.activeElement.dataset.status === 'pass' &&
      document.activeElement.dataset.filter === 'domain', 'the Pass domains card');
    await page.keyboard.press('Enter');
    await waitForView(page, '#domains=pass', '#output a.row-link');
    await page.keyboard.press('j');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'dailysun.com');
    await page.keyboard.press('j');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'news.example.org');
    await page.keyboard.press('k');
    await page.keyboard.press('Enter');
    await waitForView(page, '#domain=dailysun.com', '#output .actions button');
    assert.deepEqual(await actionStates(page), {
      enabled: ['Hold', 'Skip', 'Deny', 'Revisit', 'Priority crawl'], disabled: ['Pass', 'Undeny', 'Drop'],
    });
    assert.match(await page.$eval('#output table.details', (t) => t.textContent), /Status\s*pass.*Crawl\s*crawled 2024-05-01/s);
    await expectAccessible(page, 'the domain view');
    await shoot(page, 'domain');

    step('Esc goes back; a skipped domain offers undeny and drop');
    await page.keyboard.press('Escape');
    await waitForView(page, '#domains=pass', '#output a.row-link');
    await page.evaluate(() => { window.location.hash = '#domains=skip'; });
    await page.waitForSelector('#output a.row-link');
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await waitForView(page, '#domain=spam.example.net', '#output .actions button');
    assert.deepEqual(await actionStates(page), {
      enabled: ['Pass', 'Hold', 'Undeny', 'Drop'], disabled: ['Skip', 'Deny', 'Revisit', 'Priority crawl'],
    });
    assert.match(await page.$eval('#output table.details', (t) => t.textContent), /denied by the operator/);

    step('a feed links its domain and site and names its states apart');
    await page.evaluate(() => { window.location.hash = '#feed=' + encodeURIComponent('dailysun.com/feed'); });
    await page.waitForSelector('#output table.details');
    const feed = await page.$eval('#output table.details', (t) => ({
      text: t.textContent,
      domain: t.querySelector('a[href="#domain=dailysun.com"]') !== null,
      site: t.querySelector('a[href="https://dailysun.com/"]') !== null,
    }));
    assert.ok(feed.domain && feed.site, 'domain and site links');
    assert.match(feed.text, /Check status\s*pass/);
    assert.match(feed.text, /Publishing\s*approved/);
    await expectAccessible(page, 'the feed view');
    await shoot(page, 'feed');

    step('a feed\'s page lists its last checks, newest first, and its posts link their place on Bluesky');
    await page.waitForSelector('#output table.checks tbody tr');
    const checks = await page.$$eval('#output table.checks tbody tr', (rows) => rows.map((r) => r.textContent));
    assert.ok(checks.length >= 3, checks.join(' | '));
    const kept = checks.slice(-3);
    assert.match(kept[0], /no reply.*connection refused/);
    assert.match(kept[1], /304\s*yes/);
    assert.match(kept[2], /200\s*no\s*3/);
    await page.evaluate(() => { window.location.hash = '#feed=' + encodeURIComponent('news.example.org/rss.xml'); });
    await page.waitForSelector('#output ul.items li a[href*="/post/"]');
    assert.equal(await page.$eval('#output ul.items li a[href*="/post/"]', (a) => a.href),
      'https://bsky.app/profile/did:plc:orgnews/post/3kabc');
    await page.waitForSelector('#output .feed-history h3');
    await expectAccessible(page, 'the feed view with its checks');

    step('? lists the shortcuts, Esc closes them');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press('?');
    assert.equal(await page.$eval('#shortcutHelp', (n) => n.hidden), false);
    await shoot(page, 'shortcuts');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#shortcutHelp', (n) => n.hidden), true);

    step('the overview, dark and light; on a phone the view comes before the counts');
    await page.evaluate(() => { window.location.hash = ''; });
    await page.waitForSelector('#output table.snapshot');
    step('the overview charts the last hour from the history, in words too; the day by keyboard');
    const drawn = () => page.waitForFunction(() => [...document.querySelectorAll('#output figure.chart-box')]
      .filter((f) => Number(f.dataset.points) > 1 && f.querySelector('svg path.chart-line')).length >= 4, { timeout: 15000 });
    await drawn();
    const charts = await page.$$eval('#output figure.chart-box', (figures) => figures.map((f) => ({
      series: f.dataset.series, points: Number(f.dataset.points), label: f.querySelector('svg').getAttribute('aria-label'),
      rows: f.querySelectorAll('table.visually-hidden tbody tr').length,
    })));
    const checksChart = charts.find((c) => c.series === 'checks');
    assert.ok(checksChart.points >= 50, JSON.stringify(checksChart));
    assert.match(checksChart.label, /^Feed checks per minute: latest [\d,]+, lowest [\d,]+, highest [\d,]+$/);
    assert.equal(checksChart.rows, 12);
    await tabTo(page, focusedText('Last day'), 'the Last day button');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.getAttribute('aria-pressed') === 'true');
    await drawn();
    await expectAccessible(page, 'the overview');
    await shoot(page, 'overview');
    await page.setViewport(PHONE);
    const order = await page.evaluate(() => document.getElementById('outputCard').getBoundingClientRect().top <
      document.getElementById('topSection').getBoundingClientRect().top);
    assert.ok(order, 'the view comes first on a phone');
    await page.setViewport(WIDE);
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }, { name: 'prefers-reduced-motion', value: 'reduce' }]);
    await expectAccessible(page, 'the overview in light');
    await shoot(page, 'overview-light');
    await page.evaluate(() => { window.location.hash = '#domain=dailysun.com'; });
    await page.waitForSelector('#output .actions button');
    await expectAccessible(page, 'the domain view in light');
    await shoot(page, 'domain-light');
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }, { name: 'prefers-reduced-motion', value: 'reduce' }]);

    step('the accounts directory');
    await page.goto(DIRECTORY_URL);
    await page.waitForSelector('#accountsList');
    await expectAccessible(page, 'the accounts directory');
    await shoot(page, 'directory');

    step('signing out ends the session');
    await page.goto(BASE_URL + '/dashboard');
    await page.waitForSelector('#signOutBtn');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#signOutBtn')]);
    assert.equal(new URL(page.url()).pathname, '/auth/login', 'the sign-in page, not a way back to the dashboard');
    await page.goto(BASE_URL + '/dashboard');
    assert.equal(new URL(page.url()).pathname, '/auth/login', 'the dashboard asks for a new sign-in');

    assert.deepEqual(missing, [], 'no page asks for something that is not there (a favicon included)');
    assert.deepEqual(unmarked, [], 'every API request carries X-Sorvane-Request');
    assert.deepEqual(refused, [], 'no page loads or runs what its Content-Security-Policy refuses');
    step('done');
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write((err && err.stack) || String(err));
  process.stderr.write('\n');
  process.exit(1);
});
