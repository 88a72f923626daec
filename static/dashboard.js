// Sorvane dashboard: keeps the page's counts current from /api/stats and lets the operator browse
// and moderate domains and feeds and run publishing in #output. Every view has a location hash
// (#search=…, #domains=pass, #domain=example.com, #feed=…, #publish=candidates, #queue=…) so it
// can be linked, reloaded, reached with Back and found again after signing in anew.
//
// The first half is plain functions without the page (URLs, hash state, formatting, which endpoint
// serves which card, how an action reply reads); Node loads them for the tests. The second half
// draws the views. Text from the API only ever reaches the page through textContent.
(function () {
  'use strict';

  // ---- Plain functions (no page needed) ---------------------------------------------------

  // The service recomputes its statistics every 10 seconds; asking more often shows nothing new.
  const REFRESH_MS = 10000;

  // Rows asked for per page of a list; the lists' own default, so "more" pages line up with it.
  const PAGE_SIZE = 100;

  // Items shown under a feed; the newest are the interesting ones.
  const FEED_ITEMS = 50;

  // Element id on the page → key of the /api/stats reply.
  const COUNTS = {
    totalDomains: 'total_domains',
    passDomains: 'pass_domains',
    skipDomains: 'skip_domains',
    holdDomains: 'hold_domains',
    deadDomains: 'dead_domains',
    livenessRate: 'liveness_rate',
    crawlRate: 'crawl_rate',
    checkRate: 'check_rate',
    totalFeeds: 'total_feeds',
    passFeeds: 'pass_feeds',
    skipFeeds: 'skip_feeds',
    holdFeeds: 'hold_feeds',
    deadFeeds: 'dead_feeds',
    emptyFeeds: 'empty_feeds',
    rssFeeds: 'rss_feeds',
    atomFeeds: 'atom_feeds',
    jsonFeeds: 'json_feeds',
    unknownFeeds: 'unknown_feeds',
  };

  // Hash key of each view. A hash with any other key is the default view.
  const VIEWS = ['search', 'domains', 'feeds', 'feedType', 'domain', 'feed', 'publish', 'queue'];

  // The publishing lists: their endpoint and heading.
  const PUBLISH_LISTS = {
    candidates: { path: '/api/publishCandidates', title: 'Publishing candidates', params: { limit: 200 } },
    approved: { path: '/api/publishEnabled', title: 'Approved feeds' },
    denied: { path: '/api/publishDenied', title: 'Denied feeds' },
  };

  // Keyboard shortcuts, as the help lists them.
  const SHORTCUTS = [
    ['/', 'Search'],
    ['Esc', 'Back to the previous view (or leave the search box)'],
    ['j / k', 'Next / previous row of the list'],
    ['?', 'Show or hide this list'],
  ];

  // Digits grouped by three with ",", as the page itself writes them; "0" for anything else.
  function comma(n) {
    if (!Number.isInteger(n)) return '0';
    const digits = String(Math.abs(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return n < 0 ? '-' + digits : digits;
  }

  // "1 item", "2 items", "1,234 feeds".
  function count(n, word) {
    return comma(n) + ' ' + word + (n === 1 ? '' : 's');
  }

  // A search count; one that stopped at the service's cap is only a least number.
  function leastCount(n, capped) {
    return (capped ? 'at least ' : '') + comma(n);
  }

  function percent(a, b) {
    if (!Number.isFinite(a) || !Number.isFinite(b) || b === 0) return '0%';
    return (a * 100 / b).toFixed(1) + '%';
  }

  // "2006-01-02T15:04:05.123+02:00" → "2006-01-02 15:04:05", the service's own wall clock.
  function wallClock(rfc3339) {
    return String(rfc3339).slice(0, 10) + ' ' + String(rfc3339).slice(11, 19);
  }

  // A time of the API to the minute, as the service's wall clock; "" for none. Records write a
  // missing time either as "" or as the zero instant of year 1; the check's item summaries
  // already come as "2006-01-02 15:04".
  function shortTime(time) {
    const text = typeof time === 'string' ? time : '';
    if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(text) || text.startsWith('0001-01-01')) return '';
    return text.slice(0, 10) + ' ' + text.slice(11, 16);
  }

  // Path plus query string; each value percent-encoded, empty and missing values left out (the API
  // treats a missing parameter and an empty one alike).
  function apiUrl(path, params) {
    const parts = [];
    for (const [key, value] of Object.entries(params || {})) {
      if (value === undefined || value === null || value === '') continue;
      parts.push(encodeURIComponent(key) + '=' + encodeURIComponent(String(value)));
    }
    return parts.length ? path + '?' + parts.join('&') : path;
  }

  // "#domains=pass" → { view: 'domains', value: 'pass' }; null for the default view (no hash, an
  // unknown key, an empty value, broken percent-encoding).
  function readHash(hash) {
    const text = String(hash || '').replace(/^#/, '');
    const eq = text.indexOf('=');
    if (eq < 0) return null;
    const view = text.slice(0, eq);
    if (!VIEWS.includes(view)) return null;
    let value;
    try {
      value = decodeURIComponent(text.slice(eq + 1));
    } catch (_) {
      return null;
    }
    return value === '' ? null : { view, value };
  }

  // The inverse of readHash; "" for the default view.
  function writeHash(state) {
    if (!state || !VIEWS.includes(state.view) || !state.value) return '';
    return '#' + state.view + '=' + encodeURIComponent(state.value);
  }

  // The view a count card opens, from its data attributes.
  function cardView(dataset) {
    if (dataset.filter === 'domain' && dataset.status) return { view: 'domains', value: dataset.status };
    if (dataset.filter === 'feed' && dataset.type) return { view: 'feedType', value: dataset.type };
    if (dataset.filter === 'feed' && dataset.status) return { view: 'feeds', value: dataset.status };
    return null;
  }

  // The endpoint and parameters of one page of a list view. Feed kinds have no feed listing of
  // their own; the domain listing filtered by feed type gives each domain with its feeds of that kind.
  function listRequest(state, offset) {
    const page = { limit: PAGE_SIZE, offset: offset || 0 };
    switch (state.view) {
      case 'domains':
        return state.value === 'all'
          ? { path: '/api/domains', params: page }
          : { path: '/api/domainsByStatus', params: { status: state.value, ...page } };
      case 'feeds':
        return state.value === 'all'
          ? { path: '/api/feeds', params: page }
          : { path: '/api/feedsByStatus', params: { status: state.value, ...page } };
      case 'feedType':
        return { path: '/api/domains', params: { feedTypes: state.value, ...page } };
      case 'domain':
        return { path: '/api/domainFeeds', params: { host: state.value, ...page } };
      default:
        return null;
    }
  }

  // A heading for a list view.
  function viewTitle(state) {
    const value = state.value;
    switch (state.view) {
      case 'domains':
        return value === 'all' ? 'Domains (skipped ones left out)' : 'Domains with status ' + value;
      case 'feeds':
        return value === 'all' ? 'All feeds' : 'Feeds with status ' + value;
      case 'feedType':
        return value === 'empty' ? 'Domains with feeds without items' : 'Domains with ' + value + ' feeds';
      case 'domain':
        return 'Feeds of ' + value;
      case 'search':
        return 'Search: ' + value;
      case 'feed':
        return 'Feed ' + value;
      case 'publish':
        return (PUBLISH_LISTS[value] || { title: 'Publishing' }).title;
      case 'queue':
        return 'Publishing queue of ' + value;
      default:
        return '';
    }
  }

  // A domain's full host name, the form that feeds and the moderation endpoints use.
  function fullHost(domain) {
    return domain.tld ? domain.host + '.' + domain.tld : domain.host;
  }

  // Only web addresses become links; anything else (javascript:, data:, relative text) stays text.
  function isHttpUrl(text) {
    return typeof text === 'string' && /^https?:\/\/[^\s]/i.test(text);
  }

  // Feed descriptions are HTML: tags out, the common entities decoded, white space folded, cut to
  // `max` characters at a word. The result is still only ever shown as text.
  function plainText(html, max) {
    const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };
    const text = String(html || '')
      .replace(/<[^>]*>/g, ' ')
      .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name) => {
        if (name[0] !== '#') return named[name.toLowerCase()] ?? whole;
        const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
      })
      .replace(/\s+/g, ' ')
      .trim();
    if (text.length <= max) return text;
    const cut = text.slice(0, max - 1);
    const space = cut.lastIndexOf(' ');
    return (space > 0 ? cut.slice(0, space) : cut).trimEnd() + '…';
  }

  // The operator's actions on a domain. `confirm` is asked first for those that take accounts
  // down, delete data or publish a whole domain again.
  // `when` lists the domain statuses under which the action applies: undeny and drop only act on
  // a skipped domain, and revisit and priority crawl would pass a skipped one silently.
  const DOMAIN_ACTIONS = [
    { label: 'Pass', path: '/api/setDomainStatus', params: { status: 'pass' }, when: ['hold', 'skip', 'dead'] },
    { label: 'Hold', path: '/api/setDomainStatus', params: { status: 'hold' }, when: ['pass', 'skip', 'dead'] },
    {
      label: 'Skip', path: '/api/setDomainStatus', params: { status: 'skip' }, when: ['pass', 'hold', 'dead'],
      confirm: 'Skip %s? Its feeds are skipped and their accounts taken down.',
    },
    {
      label: 'Deny', path: '/api/denyDomain', when: ['pass', 'hold', 'dead'],
      confirm: 'Deny %s? Its feeds are skipped and their accounts taken down.',
    },
    {
      label: 'Undeny', path: '/api/undenyDomain', when: ['skip'],
      confirm: 'Undeny %s? Every feed of it is set to pass and published again.',
    },
    {
      label: 'Drop', path: '/api/dropDomain', when: ['skip'],
      confirm: 'Drop %s for good? Its feeds, items and accounts are deleted.', danger: true,
    },
    { label: 'Revisit', path: '/api/revisitDomain', when: ['pass', 'hold', 'dead'] },
    { label: 'Priority crawl', path: '/api/priorityCrawl', when: ['pass', 'hold', 'dead'] },
  ];

  // Whether an action applies to a target in the given status; actions without a rule always do.
  function applies(action, status) {
    return !action.when || action.when.includes(status);
  }

  // Publishing states of a feed; "drop" tears its account and posts down.
  const PUBLISH_ACTIONS = [
    { label: 'Approve', path: '/api/setPublishStatus', params: { status: 'pass' }, when: ['hold', 'skip', ''] },
    { label: 'Hold', path: '/api/setPublishStatus', params: { status: 'hold' }, when: ['pass', 'skip', ''] },
    { label: 'Deny', path: '/api/setPublishStatus', params: { status: 'skip' }, when: ['pass', 'hold', ''] },
    {
      label: 'Drop', path: '/api/setPublishStatus', params: { status: 'drop' }, when: ['pass', 'skip'],
      confirm: 'Drop publishing of %s? Its account and posts are deleted.', danger: true,
    },
  ];

  // The words for a feed's publishing status.
  const PUBLISH_WORDS = { pass: 'approved', hold: 'candidate', skip: 'denied' };

  // A refused item tried again by the next publishing cycle.
  const RETRY_ACTION = { label: 'Retry', path: '/api/retryItem', key: 'itemId' };

  // The request of an action on a target: a domain's full host, a feed's URL or the action's own key.
  function actionRequest(action, target) {
    const key = action.key || (action.path === '/api/setPublishStatus' ? 'url' : 'host');
    return { path: action.path, params: { [key]: target, ...(action.params || {}) } };
  }

  // The question asked before an action, or "" when it needs none.
  function confirmText(action, target) {
    return action.confirm ? action.confirm.replace('%s', target) : '';
  }

  // The failures a reply carries anywhere inside it: an "error" (or "…_error") text, a non-empty
  // error list, or success false.
  function replyErrors(reply) {
    const found = [];
    (function walk(value) {
      if (value === null || typeof value !== 'object') return;
      if (Array.isArray(value)) return value.forEach(walk);
      for (const [key, v] of Object.entries(value)) {
        if (/(^|_)errors?$/.test(key) && typeof v === 'string' && v) found.push(v);
        else if (/(^|_)errors$/.test(key) && Array.isArray(v)) found.push(...v.map(String));
        else walk(v);
      }
      if (value.success === false && !found.length) found.push('the service reports a failure');
    })(reply);
    return found;
  }

  function plural(n, word) {
    return count(Number.isInteger(n) ? n : 0, word);
  }

  // The sentence that says what an action did, from its label and JSON reply; `ok` is false
  // when the reply carries an error anywhere inside it.
  function describeReply(label, reply) {
    const r = reply && typeof reply === 'object' ? reply : {};
    const errors = replyErrors(r);
    let text;
    switch (label) {
      case 'Check': {
        const news = r.changed ? 'feed changed, ' + plural(r.itemCount, 'item') + ' stored' : 'no change';
        text = 'Checked: ' + news + (r.status ? '; status ' + r.status : '');
        break;
      }
      case 'Pass': case 'Hold': case 'Skip': case 'Deny': case 'Undeny': case 'Drop':
      case 'Approve': case 'Revisit': case 'Priority crawl': {
        const parts = [];
        if (r.status === 'queued') parts.push('queued for a new crawl');
        else if (r.status) parts.push('status now ' + (PUBLISH_WORDS[r.status] && r.url ? PUBLISH_WORDS[r.status] : r.status));
        else if (r.action) parts.push(r.action + ' done');
        if (r.account) parts.push('account ' + r.account);
        if (Number.isInteger(r.feeds_affected)) parts.push(plural(r.feeds_affected, 'feed') + ' changed');
        if (Number.isInteger(r.accounts_affected)) parts.push(plural(r.accounts_affected, 'account') + ' changed');
        if (Number.isInteger(r.feeds_found)) parts.push(plural(r.feeds_found, 'feed') + ' found');
        if (r.cleanup && typeof r.cleanup === 'object') {
          parts.push(plural(r.cleanup.posts_deleted, 'post') + ' deleted');
          if (r.cleanup.account_deleted) parts.push('account deleted');
        }
        text = label + ': ' + (parts.join(', ') || 'done');
        break;
      }
      case 'Retry':
        text = 'Retry: tried again by the next publishing cycle';
        break;
      default:
        text = label + ': done';
    }
    if (errors.length) text += '. Failed: ' + errors.join('; ');
    return { ok: errors.length === 0, text };
  }

  // An item's publishing state: posted (with the link to its post, which the server builds) or waiting.
  function itemPostState(item) {
    const link = isHttpUrl(item.post_url) ? item.post_url : '';
    const posted = !!(link || item.published_uri || shortTime(item.published_at));
    return { posted, link, when: shortTime(item.published_at) };
  }

  // Whether a key press belongs to a field being typed in rather than to the page's shortcuts.
  function typingTarget(target) {
    if (!target || !target.tagName) return false;
    return /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName) || target.isContentEditable === true;
  }

  // The index to focus after j/k in a list of `n` rows, from the current one (-1 for none).
  function stepIndex(current, n, key) {
    if (n === 0) return -1;
    if (key === 'j') return current < 0 ? 0 : Math.min(current + 1, n - 1);
    return current < 0 ? 0 : Math.max(current - 1, 0);
  }

  // A failure's message for the page: the service's own words for refusals, never a database text.
  function failureText(path, status, body) {
    if (status >= 500) return 'The service could not answer this request (status ' + status + ').';
    return (body || 'refused (status ' + status + ')');
  }

  const pure = {
    REFRESH_MS, PAGE_SIZE, COUNTS, DOMAIN_ACTIONS, PUBLISH_ACTIONS, PUBLISH_LISTS, SHORTCUTS,
    comma, count, leastCount, percent, wallClock, shortTime, apiUrl, readHash, writeHash, cardView, listRequest,
    RETRY_ACTION, viewTitle, fullHost, isHttpUrl, plainText, actionRequest, confirmText, applies, describeReply,
    replyErrors, itemPostState, typingTarget, stepIndex, failureText,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = pure;
  if (typeof document === 'undefined') return;

  // ---- The page ---------------------------------------------------------------------------

  // Thrown once the browser is on its way to the sign-in page, so no view draws an error meanwhile.
  class SignedOut extends Error {}

  // The view to come back to after signing in again: the hash does not reach the server.
  const RETURN_KEY = 'sorvane.returnHash';

  // GET of an endpoint's JSON. Every call carries the header the service expects of its own page.
  // A 401 (the session is gone) keeps the view and sends the browser to sign in again; other
  // failures become errors with a message fit for the page.
  async function api(path, params) {
    const url = apiUrl(path, params);
    const res = await fetch(url, {
      headers: { Accept: 'application/json', 'X-Sorvane-Request': '1' },
      credentials: 'same-origin',
    });
    if (res.status === 401) {
      try { window.sessionStorage.setItem(RETURN_KEY, window.location.hash); } catch (_) { /* private mode */ }
      window.location.href = '/auth/login';
      throw new SignedOut('signed out');
    }
    if (!res.ok) throw new Error(failureText(path, res.status, (await res.text()).trim()));
    return res.json();
  }

  // Signing out is a POST from the page itself, so that no other site can sign the operator out.
  async function signOut() {
    try {
      await fetch('/auth/logout', { method: 'POST', headers: { 'X-Sorvane-Request': '1' }, credentials: 'same-origin' });
    } finally {
      window.location.href = '/auth/login';
    }
  }

  // createElement with a class and children; strings become text nodes, never markup.
  function el(tag, className, ...children) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    for (const child of children) {
      if (child === null || child === undefined || child === '' || child === false) continue;
      node.append(typeof child === 'string' || typeof child === 'number' ? String(child) : child);
    }
    return node;
  }

  // An outside address as a link opening in a new tab, or plain text when it is not http(s).
  function webLink(url, text) {
    const label = text || url || '';
    if (!isHttpUrl(url)) return el('span', '', label);
    const a = el('a', 'external', label);
    a.href = url;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    return a;
  }

  // A link to one of the dashboard's own views; its href is a hash this script built. Row links
  // are the stops of j/k.
  function viewLink(state, text, row) {
    const a = el('a', row === false ? 'view-link' : 'view-link row-link', text);
    a.href = writeHash(state);
    return a;
  }

  function badge(status, words) {
    if (!status) return '';
    return el('span', 'badge status-' + status.replace(/[^a-z]/g, ''), (words && words[status]) || status);
  }

  function button(label, className, onClick) {
    const b = el('button', className || 'action', label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function output() {
    return document.getElementById('output');
  }

  function problem(text) {
    return el('p', 'problem', text);
  }

  // Each navigation bumps this; a reply that arrives after the operator moved on is dropped.
  let viewSeq = 0;
  let lastStats = null;

  function isCurrent(seq) {
    return seq === viewSeq;
  }

  // Runs a view's loading; its failure replaces the view with the message.
  async function draw(seq, load) {
    try {
      await load();
    } catch (err) {
      if (err instanceof SignedOut || !isCurrent(seq)) return;
      output().replaceChildren(problem(err.message));
    }
  }

  function heading(text, ...extra) {
    return el('div', 'view-head', el('h2', '', text), ...extra);
  }

  // ---- Default view: a reading of the latest statistics ----

  function snapshotRow(label, value, className) {
    return el('tr', '', el('th', '', label), el('td', className, value));
  }

  function snapshotTable(s) {
    return el('table', 'snapshot',
      snapshotRow('Domains passing', percent(s.pass_domains, s.total_domains), 'status-pass'),
      snapshotRow('Domains on hold', percent(s.hold_domains, s.total_domains), 'status-hold'),
      snapshotRow('Domains dead', percent(s.dead_domains, s.total_domains), 'status-dead'),
      snapshotRow('Feeds with items', comma(s.total_feeds - s.empty_feeds)),
      snapshotRow('Feeds passing', percent(s.pass_feeds, s.total_feeds), 'status-pass'),
      snapshotRow('Hosts crawled since start', comma(s.hosts_processed)));
  }

  function showDefault() {
    output().replaceChildren(heading('Overview'),
      lastStats ? snapshotTable(lastStats) : el('p', 'muted', 'Loading statistics…'));
  }

  // ---- Lists of domains and feeds ----

  function table(headings, className) {
    const head = el('tr', '', ...headings.map((h) => el('th', '', h)));
    return el('table', 'list ' + (className || ''), el('thead', '', head), el('tbody', ''));
  }

  // A cell with its column's name, which the phone layout shows beside the value.
  function cell(label, className, ...children) {
    const td = el('td', className, ...children);
    td.dataset.label = label;
    return td;
  }

  function feedTitleCell(feed) {
    return cell('Feed', 'feed-cell',
      viewLink({ view: 'feed', value: feed.url }, feed.title || feed.url),
      feed.title ? el('div', 'sub', feed.url) : '');
  }

  function domainRow(d) {
    const host = fullHost(d);
    return el('tr', '',
      cell('Domain', '', viewLink({ view: 'domain', value: host }, host)),
      cell('Status', '', badge(d.status)),
      cell('Feeds', 'num', comma(d.feed_count)),
      cell('Last error', 'error-text', d.last_error || ''));
  }

  // A domain of /api/domains brings its feeds along; they follow it as indented rows.
  function attachedFeedRows(d) {
    return (d.feeds || []).map((f) => el('tr', 'attached',
      cell('Feed', '', el('span', 'indent', '↳ '), viewLink({ view: 'feed', value: f.url }, f.title || f.url, false)),
      cell('Status', '', badge(f.status)),
      cell('Items', 'num', comma(f.item_count || 0)),
      cell('Details', 'sub', [f.type, f.publish_status && 'publishing ' + (PUBLISH_WORDS[f.publish_status] || f.publish_status), f.language].filter(Boolean).join(' · '))));
  }

  // A domain's own feed list has no host column: they all share it.
  function feedRow(f, withHost) {
    const host = f.source_host;
    return el('tr', '',
      feedTitleCell(f),
      cell('Type', '', f.type || ''),
      withHost ? cell('Domain', '', host ? viewLink({ view: 'domain', value: host }, host, false) : '') : '',
      cell('Status', '', badge(f.status), f.publish_status ? el('span', 'sub', ' publishing ' + (PUBLISH_WORDS[f.publish_status] || f.publish_status)) : ''),
      cell('Items', 'num', comma(f.item_count || 0)),
      cell('Last error', 'error-text', f.last_error || ''));
  }

  // How each list view draws: its columns and the rows of one reply element.
  function listShape(state) {
    if (state.view === 'domains' && state.value !== 'all') {
      return { headings: ['Domain', 'Status', 'Feeds', 'Last error'], rows: (d) => [domainRow(d)] };
    }
    if (state.view === 'domains' || state.view === 'feedType') {
      return { headings: ['Domain / feed', 'Status', 'Feeds / items', 'Details'], rows: (d) => [domainRow(d), ...attachedFeedRows(d)] };
    }
    if (state.view === 'domain') {
      return { headings: ['Feed', 'Type', 'Status', 'Items', 'Last error'], rows: (f) => [feedRow(f, false)] };
    }
    return { headings: ['Feed', 'Type', 'Domain', 'Status', 'Items', 'Last error'], rows: (f) => [feedRow(f, true)] };
  }

  // A paged list: the first page now, further pages appended by "More" until one comes back
  // short. `request(offset)` gives the endpoint of a page; `total`, when known, is said beside.
  async function pagedList(seq, container, { title, headings, rows, request, total, capped, empty }) {
    const grid = table(headings);
    const body = grid.querySelector('tbody');
    const more = button('More', 'more', () => loadPage().then(() => { note.textContent = ''; }, (err) => {
      if (err instanceof SignedOut) return;
      more.disabled = false;
      note.textContent = err.message;
    }));
    const note = el('span', 'problem', '');
    const shownLine = el('span', 'muted', '');
    let shown = 0;

    async function loadPage() {
      more.disabled = true;
      const req = request(shown);
      const list = (await api(req.path, req.params)) || [];
      if (!isCurrent(seq)) return;
      for (const r of list) body.append(...rows(r));
      shown += list.length;
      const of = Number.isInteger(total) ? ' of ' + leastCount(total, capped) : '';
      shownLine.textContent = shown ? comma(shown) + of + ' shown' : 'none';
      more.hidden = list.length < PAGE_SIZE;
      more.disabled = false;
    }

    await loadPage();
    if (!isCurrent(seq)) return;
    container.append(heading(title, shownLine), shown ? el('div', 'table-wrap', grid) : el('p', 'muted', empty || 'Nothing to list.'),
      el('div', 'paging', more, note));
  }

  function showList(seq, state, container) {
    const shape = listShape(state);
    return pagedList(seq, container, {
      title: viewTitle(state), headings: shape.headings, rows: shape.rows,
      request: (offset) => listRequest(state, offset),
    });
  }

  async function showListView(seq, state) {
    const box = el('div', '');
    await showList(seq, state, box);
    if (isCurrent(seq)) output().replaceChildren(box);
  }

  // ---- Actions ----

  // A row of buttons; each asks first where it must, calls its endpoint and says in `line` what
  // happened. Only the actions that apply to `status` are enabled (all when it is undefined).
  function actionBar(actions, target, line, after, status) {
    const bar = el('div', 'actions');
    for (const action of actions) {
      const b = button(action.label, action.danger ? 'action danger' : 'action', () => runAction(action, target, line, b, after));
      if (status !== undefined && !applies(action, status)) {
        b.disabled = true;
        b.title = 'Does not apply while the status is ' + (status || 'unset');
      }
      bar.append(b);
    }
    return bar;
  }

  function say(line, summary) {
    line.className = 'action-result ' + (summary.ok ? 'ok' : 'failed');
    line.textContent = summary.text;
  }

  async function runAction(action, target, line, b, after) {
    const question = confirmText(action, target);
    if (question && !window.confirm(question)) return;
    const req = actionRequest(action, target);
    b.disabled = true;
    line.className = 'action-result busy';
    line.textContent = action.label + '…';
    try {
      say(line, describeReply(action.label, await api(req.path, req.params)));
      refresh();
      if (after) after();
    } catch (err) {
      b.disabled = false;
      if (err instanceof SignedOut) return;
      say(line, { ok: false, text: action.label + ' failed: ' + err.message });
    }
  }

  // ---- One domain: its state, the actions that apply, its feeds ----

  function detailsTable(rows) {
    return el('table', 'details', ...rows.filter(Boolean).map(([label, value]) =>
      el('tr', '', el('th', '', label), el('td', '', value))));
  }

  const CRAWL_WORDS = { unchecked: 'not checked yet', live: 'answered, not crawled yet', crawled: 'crawled' };

  function domainDetails(d) {
    return detailsTable([
      ['Status', badge(d.status)],
      d.last_error ? ['Last error', el('span', 'error-text', d.last_error)] : null,
      ['Crawl', (CRAWL_WORDS[d.crawl_state] || d.crawl_state || '') + (d.crawled_at ? ' ' + shortTime(d.crawled_at) : '')],
      ['Misses', comma(d.miss_count)],
      ['Feeds', comma(d.feed_count) + ' stored (' + comma(d.feeds_found) + ' found at the last crawl), ' +
        comma(d.publishing_feeds) + ' approved for publishing'],
      ['Items', comma(d.item_count)],
    ]);
  }

  async function showDomain(seq, state) {
    const host = state.value;
    const line = el('div', 'action-result', '');
    line.setAttribute('role', 'status');
    const top = el('div', '');
    const feeds = el('div', '');
    const site = webLink('https://' + host + '/', 'open site');
    async function load() {
      let info = null;
      try {
        info = await api('/api/domainInfo', { host });
      } catch (err) {
        if (err instanceof SignedOut) throw err;
        if (!isCurrent(seq)) return;
        top.replaceChildren(problem(err.message));
      }
      if (!isCurrent(seq)) return;
      if (info) top.replaceChildren(domainDetails(info), actionBar(DOMAIN_ACTIONS, host, line, reload, info.status));
      feeds.replaceChildren();
      await showList(seq, state, feeds);
    }
    function reload() {
      draw(seq, load);
    }
    output().replaceChildren(heading('Domain ' + host, site), top, line, feeds);
    await load();
  }

  // ---- One feed: details, publishing, check, items ----

  // [label, key, kind] of the /api/feedInfo reply, in reading order; absent keys are skipped.
  const FEED_FIELDS = [
    ['Title', 'title'], ['Type', 'type'], ['Category', 'category'], ['Check status', 'status', 'badge'],
    ['Last error', 'lastError', 'error'], ['Site', 'siteUrl', 'link'], ['Domain', 'sourceHost', 'domain'],
    ['Language', 'language'], ['Description', 'description', 'html'], ['Items stored', 'itemCount', 'count'],
    ['Newest item', 'newestItemDate', 'time'], ['Oldest item', 'oldestItemDate', 'time'],
    ['Discovered', 'discoveredAt', 'time'], ['Last checked', 'lastCrawledAt', 'time'],
    ['Next check', 'nextCrawlAt', 'time'], ['Next check because', 'nextCheckReason'],
    ['Pushed by hub', 'pushed', 'yesno'], ['Hub', 'hub'], ['Hub lease until', 'leaseExpires', 'time'],
    ['Last build', 'lastBuildDate', 'time'],
    ['Publishing', 'publishStatus', 'publish'], ['Account', 'publishAccount'],
    ['Publishing error', 'publishError', 'error'], ['Publishing error at', 'publishErrorAt', 'time'],
  ];

  // Stored feed and site URLs often carry no scheme; the sites answer on https nearly always.
  function siteAddress(text) {
    return isHttpUrl(text) ? text : 'https://' + text;
  }

  function fieldValue(kind, value) {
    switch (kind) {
      case 'badge': return badge(String(value));
      case 'publish': return el('span', 'publish-state publish-' + value, PUBLISH_WORDS[value] || String(value));
      case 'link': return webLink(siteAddress(String(value)), String(value));
      case 'domain': return viewLink({ view: 'domain', value: String(value) }, String(value), false);
      case 'html': return plainText(value, 400);
      case 'count': return comma(value);
      case 'yesno': return value ? 'yes' : 'no';
      case 'time': return shortTime(value);
      case 'error': return el('span', 'error-text', String(value));
      default: return String(value);
    }
  }

  function feedDetails(info) {
    const rows = [['URL', webLink(siteAddress(info.url), info.url)]];
    for (const [label, key, kind] of FEED_FIELDS) {
      if (info[key] === undefined || info[key] === '' || info[key] === null) continue;
      rows.push([label, fieldValue(kind, info[key])]);
    }
    return detailsTable(rows);
  }

  // Items of the Item record (feedItems) or of SearchItem (search): title linked, date, author,
  // and with `withPosts` whether each was posted, with a link to its post.
  function itemList(items, withPosts) {
    if (!items || !items.length) return el('p', 'muted', 'No items.');
    return el('ul', 'items', ...items.map((it) => {
      const post = withPosts ? itemPostState(it) : null;
      return el('li', '',
        post ? el('span', 'post-state ' + (post.posted ? 'posted' : 'waiting'), post.posted ? 'Posted' : 'Waiting') : '',
        post ? ' ' : '',
        webLink(it.link, it.title || it.link || it.guid || '(untitled)'),
        el('span', 'sub', [shortTime(it.pub_date), it.author, post && post.when && 'posted ' + post.when].filter(Boolean).join(' · ')),
        post && post.link ? webLink(post.link, 'view post') : '');
    }));
  }

  async function showFeed(seq, state) {
    const url = state.value;
    const [info, items] = await Promise.all([
      api('/api/feedInfo', { url }),
      api('/api/feedItems', { url, limit: FEED_ITEMS }),
    ]);
    if (!isCurrent(seq)) return;
    const line = el('div', 'action-result', '');
    line.setAttribute('role', 'status');
    const details = el('div', '', feedDetails(info));
    const bar = el('div', '');
    const itemsBox = el('div', '', itemList(items, true));
    const check = button('Check now', 'action', async () => {
      check.disabled = true;
      line.className = 'action-result busy';
      line.textContent = 'Checking…';
      try {
        const reply = await api('/api/checkFeed', { url });
        say(line, describeReply('Check', reply));
        itemsBox.replaceChildren(itemList(reply.items, false));
        reload();
        refresh();
      } catch (err) {
        if (err instanceof SignedOut) return;
        say(line, { ok: false, text: 'Check failed: ' + err.message });
      } finally {
        check.disabled = false;
      }
    });
    // After a check or a publishing change the stored state moved; the reply line stays as it is.
    function drawActions(fresh) {
      const actions = actionBar(PUBLISH_ACTIONS, url, line, reload, fresh.publishStatus || '');
      actions.prepend(check, el('span', 'sep', ''));
      actions.append(viewLink({ view: 'queue', value: url }, 'Publishing queue', false));
      bar.replaceChildren(actions);
    }
    function reload() {
      api('/api/feedInfo', { url }).then(
        (fresh) => { if (isCurrent(seq)) { details.replaceChildren(feedDetails(fresh)); drawActions(fresh); } },
        (err) => { if (!(err instanceof SignedOut) && isCurrent(seq)) details.replaceChildren(problem(err.message)); });
    }
    drawActions(info);
    output().replaceChildren(heading(info.title || url), bar, line, details, el('h3', '', 'Newest items'), itemsBox);
  }

  // ---- Publishing ----

  function candidateRow(f, seq) {
    const line = el('div', 'action-result', '');
    line.setAttribute('role', 'status');
    const approve = { label: 'Approve', path: '/api/setPublishStatus', params: { status: 'pass', account: f.derived_handle } };
    const deny = { label: 'Deny', path: '/api/setPublishStatus', params: { status: 'skip' } };
    const bar = el('div', 'actions');
    const after = () => { if (isCurrent(seq)) for (const b of bar.querySelectorAll('button')) b.disabled = true; };
    for (const action of [approve, deny]) {
      const b = button(action.label + (action === approve ? ' as ' + f.derived_handle : ''), 'action',
        () => runAction(action, f.url, line, b, after));
      bar.append(b);
    }
    return [el('tr', '',
      feedTitleCell(f),
      cell('Handle', 'handle', f.derived_handle || ''),
      cell('Items', 'num', comma(f.item_count || 0)),
      cell('Language', '', f.language || ''),
      cell('Decision', '', bar, line))];
  }

  function approvedRow(f) {
    const error = f.publish_error || '';
    return [el('tr', '',
      feedTitleCell(f),
      cell('Account', 'handle', f.account || ''),
      cell('Waiting', 'num', viewLink({ view: 'queue', value: f.url }, comma(f.unpublished_count || 0) + ' waiting', false)),
      cell('Last publishing error', 'error-text', error ? error + (f.publish_error_at ? ' (' + shortTime(f.publish_error_at) + ')' : '') : ''))];
  }

  function deniedRow(f) {
    return [el('tr', '',
      feedTitleCell(f),
      cell('Domain', '', f.source_host ? viewLink({ view: 'domain', value: f.source_host }, f.source_host, false) : ''))];
  }

  const PUBLISH_SHAPES = {
    candidates: { headings: ['Feed', 'Derived handle', 'Items', 'Language', 'Decision'], rows: candidateRow },
    approved: { headings: ['Feed', 'Account', 'Queue', 'Last publishing error'], rows: approvedRow },
    denied: { headings: ['Feed', 'Domain'], rows: deniedRow },
  };

  // The publishing lists are not paged by the service; they come whole.
  async function showPublish(seq, state) {
    const list = PUBLISH_LISTS[state.value];
    const shape = PUBLISH_SHAPES[state.value];
    if (!list) return output().replaceChildren(problem('No such publishing list: ' + state.value));
    const rows = (await api(list.path, list.params)) || [];
    if (!isCurrent(seq)) return;
    const grid = table(shape.headings);
    grid.querySelector('tbody').append(...rows.flatMap((r) => shape.rows(r, seq)));
    output().replaceChildren(heading(list.title, el('span', 'muted', count(rows.length, 'feed'))),
      rows.length ? el('div', 'table-wrap', grid) : el('p', 'muted', 'No feeds here.'));
  }

  // An item the PDS refused: its reason, attempts, when it is tried next, and a retry.
  function refusedRow(it) {
    const line = el('div', 'action-result', '');
    line.setAttribute('role', 'status');
    const bar = el('div', 'actions');
    const retry = button('Retry', 'action', () => runAction(RETRY_ACTION, String(it.id), line, retry, () => { retry.disabled = true; }));
    bar.append(retry);
    return el('tr', '',
      cell('Item', '', webLink(it.link, it.title || it.link || '(untitled)')),
      cell('Reason', 'error-text', it.reason || ''),
      cell('Attempts', 'num', comma(it.attempts || 0)),
      cell('Last attempt', '', shortTime(it.last_attempt)),
      cell('Next try', '', it.retry_at ? shortTime(it.retry_at) : 'next cycle'),
      cell('Action', '', bar, line));
  }

  function refusedItems(list) {
    if (!list || !list.length) return '';
    const grid = table(['Item', 'Reason', 'Attempts', 'Last attempt', 'Next try', ''], 'refused');
    grid.querySelector('tbody').append(...list.map(refusedRow));
    return el('div', '', el('h3', '', 'Refused by the PDS'), el('div', 'table-wrap', grid));
  }

  // A feed's queue: every recent item with whether it was posted, the waiting ones by the
  // service's count, and those the PDS refused.
  async function showQueue(seq, state) {
    const url = state.value;
    const [info, items, waiting, refused] = await Promise.all([
      api('/api/feedInfo', { url }),
      api('/api/feedItems', { url, limit: FEED_ITEMS }),
      api('/api/unpublishedItems', { url }),
      api('/api/publishFailures', { url }),
    ]);
    if (!isCurrent(seq)) return;
    const publishing = info.publishStatus || '';
    const error = info.publishError || '';
    output().replaceChildren(
      heading('Publishing queue', viewLink({ view: 'feed', value: url }, info.title || url, false)),
      detailsTable([
        ['Publishing', fieldValue('publish', publishing || 'hold')],
        info.publishAccount ? ['Account', info.publishAccount] : null,
        ['Waiting', count((waiting || []).length, 'item')],
        error ? ['Last publishing error', el('span', 'error-text', error)] : null,
      ]),
      refusedItems(refused),
      el('h3', '', 'Items'),
      itemList(items, true));
  }

  // ---- Search ----

  function statLine(label, s, keys) {
    return el('div', 'stat-line', el('strong', '', label + ' ' + leastCount(s['total_' + keys], s.capped)),
      ...['pass', 'skip', 'hold', 'dead'].map((k) => el('span', 'status-' + k, ' · ' + k + ' ' + comma(s[k + '_' + keys]))));
  }

  function searchCounts(s) {
    return el('div', 'search-stats', statLine('Domains', s, 'domains'), statLine('Feeds', s, 'feeds'),
      el('div', 'stat-line muted', ['empty', 'rss', 'atom', 'json', 'unknown'].map((k) => k + ' ' + comma(s[k + '_feeds'])).join(' · ')),
      s.capped ? el('div', 'stat-line muted', 'Counts stop at the first matches of each kind; there are more.') : '');
  }

  function searchResult(r) {
    const f = r.feed;
    const meta = [f.type, f.language, f.item_count ? count(f.item_count, 'item') : ''].filter(Boolean).join(' · ');
    return [el('tr', '', el('td', 'result',
      el('div', 'result-head', viewLink({ view: 'feed', value: f.url }, f.title || f.url), badge(f.status),
        f.source_host ? viewLink({ view: 'domain', value: f.source_host }, f.source_host, false) : ''),
      el('div', 'sub', f.url + (meta ? ' — ' + meta : '')),
      f.description ? el('div', 'desc', plainText(f.description, 240)) : '',
      r.items && r.items.length ? itemList(r.items, false) : ''))];
  }

  // Counts first: the lists are the feeds and domains they count, so each says how many of them it shows.
  async function showSearch(seq, state) {
    const q = state.value;
    let stats = null;
    const box = el('div', '');
    try {
      stats = await api('/api/searchStats', { search: q });
    } catch (err) {
      if (err instanceof SignedOut) throw err;
      box.append(problem('Counts: ' + err.message));
    }
    if (!isCurrent(seq)) return;
    box.prepend(heading(viewTitle(state)), stats ? searchCounts(stats) : '');
    const domains = el('section', 'search-part');
    const feeds = el('section', 'search-part');
    await Promise.all([
      pagedList(seq, domains, {
        title: 'Domains', headings: ['Domain', 'Status', 'Feeds', 'Last error'], rows: (d) => [domainRow(d)],
        request: (offset) => ({ path: '/api/searchDomains', params: { q, limit: PAGE_SIZE, offset } }),
        total: stats ? stats.total_domains : undefined, capped: stats && stats.capped,
        empty: 'No domains match.',
      }),
      pagedList(seq, feeds, {
        title: 'Feeds', headings: ['Feed'], rows: searchResult,
        request: (offset) => ({ path: '/api/search', params: { q, limit: PAGE_SIZE, offset } }),
        total: stats ? stats.total_feeds : undefined, capped: stats && stats.capped,
        empty: 'No feeds or items match.',
      }),
    ]);
    box.append(feeds, domains);
    if (isCurrent(seq)) output().replaceChildren(box);
  }

  // ---- Navigation ----

  const RENDER = { search: showSearch, domain: showDomain, feed: showFeed, publish: showPublish, queue: showQueue };

  function markActive(state) {
    for (const card of document.querySelectorAll('.card[data-filter]')) {
      const v = cardView(card.dataset);
      const on = !!(state && v && v.view === state.view && v.value === state.value);
      card.classList.toggle('active', on);
      card.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    for (const link of document.querySelectorAll('nav a[data-view]')) {
      const on = state ? link.dataset.view === state.view && link.dataset.value === state.value : link.dataset.view === '';
      if (on) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
  }

  // The hash last drawn: a fragment navigation may bring both popstate and hashchange.
  let drawnHash = null;

  function onHistory() {
    if (window.location.hash !== drawnHash) show();
  }

  // Draws the view of the current hash.
  function show() {
    drawnHash = window.location.hash;
    const state = readHash(drawnHash);
    const seq = ++viewSeq;
    markActive(state);
    // The box shows the search of a search view (also when reached by Back) and nothing elsewhere.
    document.getElementById('searchInput').value = state && state.view === 'search' ? state.value : '';
    document.body.classList.toggle('has-view', !!state);
    if (!state) return showDefault();
    output().replaceChildren(el('p', 'muted', 'Loading…'));
    draw(seq, () => (RENDER[state.view] || showListView)(seq, state));
  }

  // Going to a view is setting the hash; the hashchange draws it. The same hash again redraws.
  function navigate(state) {
    const hash = writeHash(state);
    if (window.location.hash === hash) return show();
    if (hash) {
      window.location.hash = hash;
    } else {
      history.pushState(null, '', window.location.pathname + window.location.search);
      show();
    }
  }

  async function refresh() {
    try {
      const s = await api('/api/stats');
      for (const [id, key] of Object.entries(COUNTS)) {
        const node = document.getElementById(id);
        if (node) node.textContent = comma(s[key]);
      }
      document.getElementById('updatedAt').textContent = 'Last updated: ' + wallClock(s.updated_at);
      lastStats = s;
      if (!readHash(window.location.hash)) showDefault();
    } catch (err) {
      if (err instanceof SignedOut) return;
      // Only the default view gives way to the message; a list being read stays.
      if (!readHash(window.location.hash)) output().replaceChildren(problem(err.message));
      else document.getElementById('updatedAt').textContent = 'Statistics not refreshed: ' + err.message;
    }
  }

  // ---- Keyboard ----

  function toggleHelp(force) {
    const help = document.getElementById('shortcutHelp');
    help.hidden = force === undefined ? !help.hidden : !force;
  }

  // j/k move the focus along the current view's rows (their first link).
  function stepRows(key) {
    const links = [...output().querySelectorAll('a.row-link')];
    const next = stepIndex(links.indexOf(document.activeElement), links.length, key);
    if (next >= 0) {
      links[next].focus();
      links[next].scrollIntoView({ block: 'nearest' });
    }
  }

  function onKey(e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'Escape') {
      if (!document.getElementById('shortcutHelp').hidden) return toggleHelp(false);
      if (typingTarget(e.target)) return e.target.blur();
      if (readHash(window.location.hash)) history.back();
      return;
    }
    if (typingTarget(e.target)) return;
    if (e.key === '/') {
      e.preventDefault();
      document.getElementById('searchInput').focus();
    } else if (e.key === 'j' || e.key === 'k') {
      e.preventDefault();
      stepRows(e.key);
    } else if (e.key === '?') {
      toggleHelp();
    }
  }

  function fillHelp() {
    const list = document.getElementById('shortcutList');
    list.replaceChildren(...SHORTCUTS.flatMap(([keys, what]) => [el('dt', '', el('kbd', '', keys)), el('dd', '', what)]));
  }

  document.addEventListener('DOMContentLoaded', () => {
    // Back from signing in again: the view the operator was on.
    try {
      const saved = window.sessionStorage.getItem(RETURN_KEY);
      window.sessionStorage.removeItem(RETURN_KEY);
      if (saved && !window.location.hash && readHash(saved)) history.replaceState(null, '', saved);
    } catch (_) { /* no storage: start at the overview */ }
    const input = document.getElementById('searchInput');
    document.getElementById('searchForm').addEventListener('submit', (e) => {
      e.preventDefault();
      const q = input.value.trim();
      navigate(q ? { view: 'search', value: q } : null);
    });
    document.getElementById('clearBtn').addEventListener('click', () => {
      input.value = '';
      input.focus();
      navigate(null);
    });
    for (const card of document.querySelectorAll('.card[data-filter]')) {
      card.addEventListener('click', () => navigate(cardView(card.dataset)));
    }
    document.getElementById('helpBtn').addEventListener('click', () => toggleHelp());
    document.getElementById('signOutBtn').addEventListener('click', signOut);
    document.getElementById('helpClose').addEventListener('click', () => toggleHelp(false));
    fillHelp();
    document.addEventListener('keydown', onKey);
    window.addEventListener('hashchange', onHistory);
    window.addEventListener('popstate', onHistory);
    show();
    refresh();
    setInterval(refresh, REFRESH_MS);
  });
})();
