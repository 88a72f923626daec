// The dashboard script's plain parts, loaded the way the page cannot: through Node's module system.
// Run with `node --test tests/web/dashboard_script_test.js`.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const d = require(path.join(root, 'static', 'dashboard.js'));

// The page's count cards as the service writes them, and the API paths it registers.
const page = fs.readFileSync(path.join(root, 'src', 'web', 'dashboard_page.cpp'), 'utf8');
const routes = fs.readFileSync(path.join(root, 'src', 'web', 'routes.cpp'), 'utf8');

function pageCards() {
  const cards = [];
  for (const m of page.matchAll(/class="card clickable" data-filter="(\w+)" data-(status|type)="(\w+)"/g)) {
    cards.push({ filter: m[1], [m[2]]: m[3] });
  }
  return cards;
}

function registered(apiPath) {
  return routes.includes('{"' + apiPath + '",');
}

test('API URLs encode every value and leave out empty ones', () => {
  const cases = [
    ['/api/stats', undefined, '/api/stats'],
    ['/api/stats', {}, '/api/stats'],
    ['/api/search', { q: 'solar power' }, '/api/search?q=solar%20power'],
    ['/api/search', { q: 'a&b=c#d+e%f' }, '/api/search?q=a%26b%3Dc%23d%2Be%25f'],
    ['/api/search', { q: 'café/日本' }, '/api/search?q=caf%C3%A9%2F%E6%97%A5%E6%9C%AC'],
    ['/api/feedInfo', { url: 'example.com/feed?x=1&y=2' }, '/api/feedInfo?url=example.com%2Ffeed%3Fx%3D1%26y%3D2'],
    // An offset of 0 is a value, not a missing one.
    ['/api/domainsByStatus', { status: 'pass', limit: 100, offset: 0 }, '/api/domainsByStatus?status=pass&limit=100&offset=0'],
    ['/api/setPublishStatus', { url: 'x', status: '', account: undefined, other: null }, '/api/setPublishStatus?url=x'],
  ];
  for (const [p, params, want] of cases) assert.equal(d.apiUrl(p, params), want, JSON.stringify(params));
});

test('every view survives the trip through the location hash', () => {
  const states = [
    { view: 'search', value: 'solar power' },
    { view: 'search', value: 'd:example.com' },
    { view: 'search', value: 'a=b&c=d#e%20' },
    { view: 'search', value: 'naïve 日本' },
    { view: 'domains', value: 'all' },
    { view: 'feeds', value: 'hold' },
    { view: 'feedType', value: 'rss' },
    { view: 'domain', value: 'news.example.co.uk' },
    { view: 'feed', value: 'example.com/feed.xml?a=1&b=2' },
  ];
  for (const state of states) {
    const hash = d.writeHash(state);
    assert.match(hash, /^#\w+=[^#&\s]*$/, hash);
    assert.deepEqual(d.readHash(hash), state, hash);
  }
  assert.equal(d.writeHash(null), '');
  assert.equal(d.writeHash({ view: 'search', value: '' }), '');
  assert.equal(d.writeHash({ view: 'admin', value: 'x' }), '');
});

test('hashes that name no view give the default view', () => {
  for (const hash of ['', '#', '#search', '#search=', '#unknown=x', '#=x', '#search=%E0%A4%A', undefined]) {
    assert.equal(d.readHash(hash), null, String(hash));
  }
  // Only the first "=" separates; the rest belongs to the value, also without the "#".
  assert.deepEqual(d.readHash('search=a=b'), { view: 'search', value: 'a=b' });
});

test('every count card of the page opens a list served by a registered endpoint', () => {
  const cards = pageCards();
  assert.ok(cards.some((c) => c.filter === 'domain') && cards.some((c) => c.type), 'cards found in the page');
  for (const card of cards) {
    const state = d.cardView(card);
    assert.ok(state, JSON.stringify(card));
    const req = d.listRequest(state, 0);
    assert.ok(registered(req.path), req.path + ' for ' + JSON.stringify(card));
    assert.equal(req.params.offset, 0);
    assert.equal(req.params.limit, d.PAGE_SIZE);
    assert.deepEqual(d.readHash(d.writeHash(state)), state, 'the card view is linkable');
  }
});

test('cards and views choose their endpoint and filter', () => {
  const cases = [
    [{ filter: 'domain', status: 'all' }, '/api/domains', {}],
    [{ filter: 'domain', status: 'dead' }, '/api/domainsByStatus', { status: 'dead' }],
    [{ filter: 'feed', status: 'all' }, '/api/feeds', {}],
    [{ filter: 'feed', status: 'skip' }, '/api/feedsByStatus', { status: 'skip' }],
    [{ filter: 'feed', type: 'atom' }, '/api/domains', { feedTypes: 'atom' }],
    [{ filter: 'feed', type: 'empty' }, '/api/domains', { feedTypes: 'empty' }],
  ];
  for (const [card, want, filter] of cases) {
    const req = d.listRequest(d.cardView(card), 300);
    assert.equal(req.path, want, JSON.stringify(card));
    assert.deepEqual(req.params, { ...filter, limit: d.PAGE_SIZE, offset: 300 }, JSON.stringify(card));
  }
  assert.deepEqual(d.listRequest({ view: 'domain', value: 'example.org' }, 100),
    { path: '/api/domainFeeds', params: { host: 'example.org', limit: d.PAGE_SIZE, offset: 100 } });
  assert.equal(d.cardView({ filter: 'domain' }), null);
  assert.equal(d.cardView({}), null);
});

test('numbers, shares and times read as the page writes them', () => {
  const commas = [[0, '0'], [999, '999'], [1000, '1,000'], [1234567, '1,234,567'], [-1234, '-1,234'],
    [1.5, '0'], ['12', '0'], [undefined, '0'], [null, '0']];
  for (const [n, want] of commas) assert.equal(d.comma(n), want, String(n));
  for (const [n, want] of [[0, '0 items'], [1, '1 item'], [2, '2 items'], [1500, '1,500 items']]) {
    assert.equal(d.count(n, 'item'), want);
  }
  // Search counts that stopped at the cap are least numbers.
  assert.equal(d.leastCount(1000, true), 'at least 1,000');
  assert.equal(d.leastCount(1234, false), '1,234');
  assert.equal(d.leastCount(7, undefined), '7');

  const shares = [[1, 4, '25.0%'], [1, 3, '33.3%'], [5, 0, '0%'], [0, 7, '0.0%'], [undefined, 7, '0%']];
  for (const [a, b, want] of shares) assert.equal(d.percent(a, b), want, `${a}/${b}`);

  assert.equal(d.wallClock('2024-03-05T07:08:09.123+02:00'), '2024-03-05 07:08:09');
  const times = [
    ['2024-03-05T07:08:09+02:00', '2024-03-05 07:08'],
    ['2024-03-05T07:08:09.5Z', '2024-03-05 07:08'],
    ['2024-03-05 07:08', '2024-03-05 07:08'],
    ['0001-01-01T00:00:00Z', ''],
    ['', ''],
    [undefined, ''],
    ['yesterday', ''],
  ];
  for (const [t, want] of times) assert.equal(d.shortTime(t), want, String(t));
});

test('only web addresses become links', () => {
  const cases = [
    ['https://example.com/a', true], ['http://example.com', true], ['HTTPS://EXAMPLE.COM', true],
    ['javascript:alert(1)', false], ['JavaScript:alert(1)', false], ['data:text/html,<b>x</b>', false],
    [' https://example.com', false], ['https://', false], ['//example.com', false], ['example.com/feed', false],
    ['', false], [undefined, false], [42, false],
  ];
  for (const [url, want] of cases) assert.equal(d.isHttpUrl(url), want, String(url));
});

test('descriptions lose their markup and are cut to length', () => {
  const cases = [
    ['<p>Hello <b>world</b></p>', 80, 'Hello world'],
    ['Fish &amp; chips &lt;3 &quot;ok&quot; &#39;x&#39; &#x263A;', 80, 'Fish & chips <3 "ok" \'x\' ☺'],
    ['<img src=x onerror=alert(1)>caption', 80, 'caption'],
    ['a&nbsp;&nbsp;b\n\n  c', 80, 'a b c'],
    ['&bogus; &#0; &#x110000;', 80, '&bogus; &#0; &#x110000;'],
    ['one two three four', 10, 'one two…'],
    ['abcdefghijkl', 5, 'abcd…'],
    [undefined, 10, ''],
  ];
  for (const [html, max, want] of cases) assert.equal(d.plainText(html, max), want, String(html));
});

test('actions address their target and ask before destroying', () => {
  const domainActions = Object.fromEntries(d.DOMAIN_ACTIONS.map((a) => [a.label, a]));
  const cases = [
    ['Pass', '/api/setDomainStatus', { host: 'example.org', status: 'pass' }, false],
    ['Hold', '/api/setDomainStatus', { host: 'example.org', status: 'hold' }, false],
    ['Skip', '/api/setDomainStatus', { host: 'example.org', status: 'skip' }, true],
    ['Deny', '/api/denyDomain', { host: 'example.org' }, true],
    ['Undeny', '/api/undenyDomain', { host: 'example.org' }, true],
    ['Drop', '/api/dropDomain', { host: 'example.org' }, true],
    ['Revisit', '/api/revisitDomain', { host: 'example.org' }, false],
    ['Priority crawl', '/api/priorityCrawl', { host: 'example.org' }, false],
  ];
  for (const [label, want, params, asks] of cases) {
    const action = domainActions[label];
    assert.deepEqual(d.actionRequest(action, 'example.org'), { path: want, params }, label);
    const question = d.confirmText(action, 'example.org');
    assert.equal(question.includes('example.org'), asks, label);
    assert.equal(question !== '', asks, label);
  }
  for (const action of [...d.DOMAIN_ACTIONS, ...d.PUBLISH_ACTIONS]) assert.ok(registered(action.path), action.path);
  for (const list of Object.values(d.PUBLISH_LISTS)) assert.ok(registered(list.path), list.path);

  const statuses = d.PUBLISH_ACTIONS.map((a) => d.actionRequest(a, 'example.com/feed').params);
  assert.deepEqual(statuses.map((p) => p.status), ['pass', 'hold', 'skip', 'drop']);
  for (const p of statuses) assert.equal(p.url, 'example.com/feed');
  const asking = d.PUBLISH_ACTIONS.filter((a) => d.confirmText(a, 'x')).map((a) => a.params.status);
  assert.deepEqual(asking, ['drop']);

  // A refused item's retry names the item and asks nothing.
  assert.deepEqual(d.actionRequest(d.RETRY_ACTION, '7'), { path: '/api/retryItem', params: { itemId: '7' } });
  assert.ok(registered(d.RETRY_ACTION.path) && registered('/api/publishFailures'));
  assert.equal(d.confirmText(d.RETRY_ACTION, '7'), '');
  assert.deepEqual(d.describeReply('Retry', { itemId: 7, status: 'queued' }),
    { ok: true, text: 'Retry: tried again by the next publishing cycle' });
});

test('action replies read as sentences, and an error anywhere inside is a failure', () => {
  const cases = [
    ['Revisit', { host: 'example.org', status: 'queued' }, true, 'Revisit: queued for a new crawl'],
    ['Hold', { host: 'example.org', status: 'hold' }, true, 'Hold: status now hold'],
    ['Skip', { success: true, host: 'example.org', action: 'skip', feeds_affected: 3, accounts_affected: 1 }, true,
      'Skip: skip done, 3 feeds changed, 1 account changed'],
    ['Undeny', { success: true, host: 'a.org', action: 'restore', account_errors: ['did:plc:1: refused', 'did:plc:2: gone'] }, false,
      'Undeny: restore done. Failed: did:plc:1: refused; did:plc:2: gone'],
    ['Approve', { account: 'news.example.com', error: 'PDS credentials not configured', status: 'pass', url: 'example.com/feed' }, false,
      'Approve: status now approved, account news.example.com. Failed: PDS credentials not configured'],
    ['Approve', { account: 'news.example.com', status: 'pass', url: 'example.com/feed' }, true,
      'Approve: status now approved, account news.example.com'],
    // A failure nested inside a part of the reply is still a failure.
    ['Drop', { account: 'a.test', cleanup: { account_deleted: false, posts_deleted: 0, session_error: 'auth failed' }, status: 'drop', url: 'x' }, false,
      'Drop: status now drop, account a.test, 0 posts deleted. Failed: auth failed'],
    ['Drop', { account: '', cleanup: { account_deleted: true, posts_deleted: 2 }, status: 'drop', url: 'x' }, true,
      'Drop: status now drop, 2 posts deleted, account deleted'],
    ['Priority crawl', { error: 'fetch failed', feeds: [{ url: 'a' }], feeds_found: 1, host: 'h' }, false,
      'Priority crawl: 1 feed found. Failed: fetch failed'],
    ['Check', { changed: true, itemCount: 3, status: 'pass', items: [] }, true, 'Checked: feed changed, 3 items stored; status pass'],
    ['Check', { changed: false, error: 'timeout', itemCount: 0, status: 'pass' }, false, 'Checked: no change; status pass. Failed: timeout'],
    ['Pass', { success: false }, false, 'Pass: done. Failed: the service reports a failure'],
  ];
  for (const [label, reply, ok, text] of cases) {
    assert.deepEqual(d.describeReply(label, reply), { ok, text }, JSON.stringify(reply));
  }
});

test('domain actions apply only in the states they can act on', () => {
  const enabled = (status) => d.DOMAIN_ACTIONS.filter((a) => d.applies(a, status)).map((a) => a.label);
  assert.deepEqual(enabled('pass'), ['Hold', 'Skip', 'Deny', 'Revisit', 'Priority crawl']);
  assert.deepEqual(enabled('hold'), ['Pass', 'Skip', 'Deny', 'Revisit', 'Priority crawl']);
  assert.deepEqual(enabled('skip'), ['Pass', 'Hold', 'Undeny', 'Drop']);
  assert.deepEqual(enabled('drop'), []);
  const publishing = (status) => d.PUBLISH_ACTIONS.filter((a) => d.applies(a, status)).map((a) => a.label);
  assert.deepEqual(publishing('hold'), ['Approve', 'Deny']);
  assert.deepEqual(publishing('pass'), ['Hold', 'Deny', 'Drop']);
  assert.deepEqual(publishing('skip'), ['Approve', 'Hold', 'Drop']);
});

test('items say whether they were posted and link their post', () => {
  assert.deepEqual(d.itemPostState({ published_at: '0001-01-01T00:00:00Z' }), { posted: false, link: '', when: '' });
  assert.deepEqual(d.itemPostState({ published_at: '2024-03-05T07:08:09Z', published_uri: 'at://did:plc:a/app.bsky.feed.post/r1',
    post_url: 'https://bsky.app/profile/did:plc:a/post/r1' }),
    { posted: true, link: 'https://bsky.app/profile/did:plc:a/post/r1', when: '2024-03-05 07:08' });
  // A link that is not http(s) is not used.
  assert.equal(d.itemPostState({ post_url: 'javascript:alert(1)', published_uri: 'x' }).link, '');
});

test('shortcuts: typing fields keep their keys, j and k stay inside the list', () => {
  for (const [target, typing] of [[{ tagName: 'INPUT' }, true], [{ tagName: 'TEXTAREA' }, true],
    [{ tagName: 'DIV', isContentEditable: true }, true], [{ tagName: 'A' }, false], [null, false]]) {
    assert.equal(d.typingTarget(target), typing, JSON.stringify(target));
  }
  const steps = [[-1, 5, 'j', 0], [0, 5, 'j', 1], [4, 5, 'j', 4], [-1, 5, 'k', 0], [3, 5, 'k', 2], [0, 5, 'k', 0], [-1, 0, 'j', -1]];
  for (const [current, n, key, want] of steps) assert.equal(d.stepIndex(current, n, key), want, `${current} ${n} ${key}`);
  assert.deepEqual(d.SHORTCUTS.map(([k]) => k), ['/', 'Esc', 'j / k', '?']);
});

test('server failures never show their text on the page; refusals do', () => {
  const dbText = 'ERROR: invalid input value for enum tld_enum: "smith" (SQLSTATE 22P02)';
  assert.doesNotMatch(d.failureText('/api/searchStats', 500, dbText), /SQLSTATE|enum/);
  assert.equal(d.failureText('/api/searchStats', 400, 'unknown TLD: smith'), 'unknown TLD: smith');
});

test('the script never hands text to the page as markup', () => {
  const script = fs.readFileSync(path.join(root, 'static', 'dashboard.js'), 'utf8');
  assert.doesNotMatch(script, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/);
});

test('history: a span keeps its points in order, a gap breaks the line, the scale starts at 0', () => {
  const h = { at: [1000, 1060, 1120, 1400, 'x'], checks: [4, 8, null, 2, 5] };
  assert.deepEqual(d.historyPoints(h, 'checks', 6, 1400), [[1060, 8], [1400, 2]]);
  assert.deepEqual(d.historyPoints(h, 'checks', 60, 1100), [[1000, 4], [1060, 8]]);
  assert.deepEqual(d.historyPoints({}, 'checks', 60, 1100), []);
  // 60 s apart joins; 340 s apart starts anew. The highest value touches the top.
  const { d: path, top } = d.chartPath([[1000, 4], [1060, 8], [1400, 2]], 1000, 1400, 400, 80);
  assert.equal(path, 'M0.0 40.0L60.0 0.0M400.0 60.0');
  assert.equal(top, 8);
  assert.equal(d.chartPath([[0, 0]], 0, 60, 60, 80).top, 1, 'all zero: a flat line at the bottom');
  assert.deepEqual(d.seriesSummary([[1, 3], [2, 1], [3, 2]]), { latest: 2, low: 1, high: 3 });
  assert.equal(d.seriesSummary([]), null);
  const many = Array.from({ length: 60 }, (_, i) => [i, i]);
  const sampled = d.samplePoints(many, 12);
  assert.equal(sampled.length, 12);
  assert.deepEqual(sampled[11], [59, 59], 'the latest point is always there');
  assert.ok(sampled.every((p, i) => i === 0 || p[0] > sampled[i - 1][0]), 'oldest first');
  assert.ok(registered('/api/statsHistory'));
  assert.ok(d.HISTORY_SERIES.length >= 4);
});

test('a feed page words its checks and shows only the schedule keys it was given', () => {
  assert.deepEqual(d.checkCells({ at: '2024-05-01T10:00:00+02:00', httpStatus: 304, conditional: true, itemsWritten: 0,
    durationMs: 1234 }), { when: '2024-05-01 10:00', status: '304', conditional: 'yes', items: '0', duration: '1.2 s', error: '' });
  assert.deepEqual(d.checkCells({ at: '', httpStatus: null, conditional: false, itemsWritten: 1200, durationMs: 80,
    error: 'connection refused' }), { when: '', status: 'no reply', conditional: 'no', items: '1,200', duration: '80 ms',
    error: 'connection refused' });
  assert.deepEqual(d.scheduleRows({ nextCrawlAt: '2024-05-01T10:00:00Z' }), [['Next check', '2024-05-01 10:00']]);
  assert.deepEqual(d.scheduleRows({ nextCrawlAt: '2024-05-01T10:00:00Z', nextCheckReason: 'no news for 3 checks',
    pushed: false, hub: 'https://hub.example/', leaseExpires: '2024-05-09T00:00:00Z' }).map(([label]) => label),
  ['Next check', 'Why then', 'Pushed by its hub', 'Hub', 'Subscription until']);
  for (const p of ['/api/feedChecks', '/api/opml', '/api/importOpml']) assert.ok(registered(p), p);
});
