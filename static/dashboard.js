// Sorvane dashboard: keeps the page's counts current from /api/stats and lets the operator browse
// and moderate domains and feeds in #output. Every view has a location hash (#search=…,
// #domains=pass, #domain=example.com, #feed=…) so it can be linked, reloaded and reached with Back.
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
  const VIEWS = ['search', 'domains', 'feeds', 'feedType', 'domain', 'feed'];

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
  const DOMAIN_ACTIONS = [
    { label: 'Pass', path: '/api/setDomainStatus', params: { status: 'pass' } },
    { label: 'Hold', path: '/api/setDomainStatus', params: { status: 'hold' } },
    {
      label: 'Skip', path: '/api/setDomainStatus', params: { status: 'skip' },
      confirm: 'Skip %s? Its feeds are skipped and their accounts taken down.',
    },
    { label: 'Deny', path: '/api/denyDomain', confirm: 'Deny %s? Its feeds are skipped and their accounts taken down.' },
    {
      label: 'Undeny', path: '/api/undenyDomain',
      confirm: 'Undeny %s? Every feed of it is set to pass and published again.',
    },
    {
      label: 'Drop', path: '/api/dropDomain',
      confirm: 'Drop %s for good? Its feeds, items and accounts are deleted.', danger: true,
    },
    { label: 'Revisit', path: '/api/revisitDomain' },
    { label: 'Priority crawl', path: '/api/priorityCrawl' },
  ];

  // Publishing states of a feed; "drop" tears its account and posts down.
  const PUBLISH_ACTIONS = [
    { label: 'Publish', path: '/api/setPublishStatus', params: { status: 'pass' } },
    { label: 'Hold', path: '/api/setPublishStatus', params: { status: 'hold' } },
    { label: 'Skip', path: '/api/setPublishStatus', params: { status: 'skip' } },
    {
      label: 'Drop', path: '/api/setPublishStatus', params: { status: 'drop' },
      confirm: 'Drop publishing of %s? Its account and posts are deleted.', danger: true,
    },
  ];

  // The request of an action on a target: a domain's full host or a feed's URL.
  function actionRequest(action, target) {
    const key = action.path === '/api/setPublishStatus' ? 'url' : 'host';
    return { path: action.path, params: { [key]: target, ...(action.params || {}) } };
  }

  // The question asked before an action, or "" when it needs none.
  function confirmText(action, target) {
    return action.confirm ? action.confirm.replace('%s', target) : '';
  }

  // One line from an action's JSON reply. Lists are counted (account errors are spelled out),
  // nested objects listed key by key; `ok` is false when the reply carries an error.
  function summarizeReply(reply) {
    if (reply === null || typeof reply !== 'object') return { ok: true, text: String(reply) };
    const parts = [];
    for (const [key, value] of Object.entries(reply)) {
      if (key === 'success' || key === 'error' || value === '') continue;
      if (key === 'account_errors' && Array.isArray(value)) {
        parts.push('account errors: ' + value.join('; '));
      } else if (Array.isArray(value)) {
        parts.push(key + ': ' + value.length);
      } else if (value !== null && typeof value === 'object') {
        parts.push(key + ': ' + summarizeReply(value).text);
      } else {
        parts.push(key + ' ' + (value === null ? 'none' : value));
      }
    }
    const ok = !reply.error && reply.success !== false && !(reply.account_errors || []).length;
    const text = parts.join(', ');
    return { ok, text: reply.error ? 'Error: ' + reply.error + (text ? ' (' + text + ')' : '') : text };
  }

  const pure = {
    REFRESH_MS, PAGE_SIZE, COUNTS, DOMAIN_ACTIONS, PUBLISH_ACTIONS,
    comma, count, percent, wallClock, shortTime, apiUrl, readHash, writeHash, cardView, listRequest,
    viewTitle, fullHost, isHttpUrl, plainText, actionRequest, confirmText, summarizeReply,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = pure;
  if (typeof document === 'undefined') return;

  // ---- The page ---------------------------------------------------------------------------

  // Thrown once the browser is on its way to the sign-in page, so no view draws an error meanwhile.
  class SignedOut extends Error {}

  // GET of an endpoint's JSON. A 401 (the session is gone) sends the browser to sign in again;
  // other failures become errors carrying the service's plain-text message.
  async function api(path, params) {
    const url = apiUrl(path, params);
    const res = await fetch(url, { headers: { Accept: 'application/json', 'X-Sorvane-Request': '1' }, credentials: 'same-origin' });
    if (res.status === 401) {
      window.location.href = '/auth/login';
      throw new SignedOut('signed out');
    }
    if (!res.ok) {
      const body = (await res.text()).trim();
      throw new Error(path + ': ' + res.status + ' ' + (body || res.statusText));
    }
    return res.json();
  }

  // createElement with a class and children; strings become text nodes, never markup.
  function el(tag, className, ...children) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    for (const child of children) {
      if (child === null || child === undefined || child === '') continue;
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

  // A link to one of the dashboard's own views; its href is a hash this script built.
  function viewLink(state, text) {
    const a = el('a', 'view-link', text);
    a.href = writeHash(state);
    return a;
  }

  function badge(status) {
    return status ? el('span', 'badge status-' + status.replace(/[^a-z]/g, ''), status) : '';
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
    output().replaceChildren(lastStats ? snapshotTable(lastStats) : el('p', 'muted', 'Loading statistics…'));
  }

  // ---- Lists of domains and feeds ----

  function table(headings, className) {
    const head = el('tr', '', ...headings.map((h) => el('th', '', h)));
    return el('table', 'list ' + (className || ''), el('thead', '', head), el('tbody', ''));
  }

  function feedTitleCell(feed) {
    return el('td', 'feed-cell',
      viewLink({ view: 'feed', value: feed.url }, feed.title || feed.url),
      feed.title ? el('div', 'sub', feed.url) : '');
  }

  function domainRow(d) {
    const host = fullHost(d);
    return el('tr', '',
      el('td', '', viewLink({ view: 'domain', value: host }, host)),
      el('td', '', badge(d.status)),
      el('td', 'num', comma(d.feed_count)),
      el('td', 'error-text', d.last_error || ''));
  }

  // A domain of /api/domains brings its feeds along; they follow it as indented rows.
  function attachedFeedRows(d) {
    return (d.feeds || []).map((f) => el('tr', 'attached',
      el('td', '', el('span', 'indent', '↳ '), viewLink({ view: 'feed', value: f.url }, f.title || f.url)),
      el('td', '', badge(f.status)),
      el('td', 'num', comma(f.item_count || 0)),
      el('td', 'sub', [f.type, f.publish_status && 'publish ' + f.publish_status, f.language].filter(Boolean).join(' · '))));
  }

  // A domain's own feed list has no host column: they all share it.
  function feedRow(f, withHost) {
    const host = f.source_host;
    return el('tr', '',
      feedTitleCell(f),
      el('td', '', f.type || ''),
      withHost ? el('td', '', host ? viewLink({ view: 'domain', value: host }, host) : '') : '',
      el('td', '', badge(f.status), f.publish_status ? el('span', 'sub', ' publish ' + f.publish_status) : ''),
      el('td', 'num', comma(f.item_count || 0)),
      el('td', 'error-text', f.last_error || ''));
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

  function heading(text, ...extra) {
    return el('div', 'view-head', el('h3', '', text), ...extra);
  }

  // A paged list: the first page now, further pages appended by "more" until one comes back short.
  async function showList(seq, state, container) {
    const shape = listShape(state);
    const grid = table(shape.headings);
    const body = grid.querySelector('tbody');
    const more = el('button', 'more', 'More');
    const note = el('span', 'problem', '');
    const count = el('span', 'muted', '');
    let shown = 0;

    async function loadPage() {
      more.disabled = true;
      const req = listRequest(state, shown);
      const rows = (await api(req.path, req.params)) || [];
      if (!isCurrent(seq)) return;
      for (const r of rows) body.append(...shape.rows(r));
      shown += rows.length;
      count.textContent = shown ? comma(shown) + ' shown' : 'none';
      more.hidden = rows.length < PAGE_SIZE;
      more.disabled = false;
    }

    // A failing further page keeps the rows already shown; the message goes beside the button.
    more.addEventListener('click', () => loadPage().then(() => { note.textContent = ''; }, (err) => {
      if (err instanceof SignedOut) return;
      more.disabled = false;
      note.textContent = err.message;
    }));
    await loadPage();
    if (!isCurrent(seq)) return;
    container.append(heading(viewTitle(state), count), shown ? grid : el('p', 'muted', 'Nothing to list.'),
      el('div', 'paging', more, note));
  }

  async function showListView(seq, state) {
    const box = el('div', '');
    await showList(seq, state, box);
    if (isCurrent(seq)) output().replaceChildren(box);
  }

  // ---- Actions ----

  // A row of buttons; each asks first where it must, calls its endpoint and shows the reply in `line`.
  function actionBar(actions, target, line, after) {
    const bar = el('div', 'actions');
    for (const action of actions) {
      const button = el('button', action.danger ? 'action danger' : 'action', action.label);
      button.addEventListener('click', () => runAction(action, target, line, button, after));
      bar.append(button);
    }
    return bar;
  }

  async function runAction(action, target, line, button, after) {
    const question = confirmText(action, target);
    if (question && !window.confirm(question)) return;
    const req = actionRequest(action, target);
    button.disabled = true;
    line.className = 'action-result busy';
    line.textContent = action.label + '…';
    try {
      const summary = summarizeReply(await api(req.path, req.params));
      line.className = 'action-result ' + (summary.ok ? 'ok' : 'failed');
      line.textContent = action.label + ': ' + (summary.text || 'done');
      if (after) after();
    } catch (err) {
      if (err instanceof SignedOut) return;
      line.className = 'action-result failed';
      line.textContent = action.label + ': ' + err.message;
    } finally {
      button.disabled = false;
    }
  }

  // ---- One domain: its actions and feeds ----

  async function showDomain(seq, state) {
    const host = state.value;
    const line = el('div', 'action-result', '');
    const feeds = el('div', '');
    const reloadFeeds = () => {
      feeds.replaceChildren();
      draw(seq, () => showList(seq, state, feeds));
    };
    const site = webLink('https://' + host + '/', 'open site');
    output().replaceChildren(heading('Domain ' + host, site), actionBar(DOMAIN_ACTIONS, host, line, reloadFeeds), line, feeds);
    await showList(seq, state, feeds);
  }

  // ---- One feed: details, publishing, check, items ----

  // [label, key, kind] of the /api/feedInfo reply, in reading order; absent keys are skipped.
  const FEED_FIELDS = [
    ['Title', 'title'], ['Type', 'type'], ['Category', 'category'], ['Status', 'status', 'badge'],
    ['Last error', 'lastError', 'error'], ['Site', 'siteUrl', 'link'], ['Language', 'language'],
    ['Description', 'description', 'html'], ['Items stored', 'itemCount', 'count'],
    ['Newest item', 'newestItemDate', 'time'], ['Oldest item', 'oldestItemDate', 'time'],
    ['Discovered', 'discoveredAt', 'time'], ['Last crawled', 'lastCrawledAt', 'time'],
    ['Next crawl', 'nextCrawlAt', 'time'], ['Last build', 'lastBuildDate', 'time'],
    ['Publishing', 'publishStatus', 'badge'], ['Account', 'publishAccount'],
  ];

  function fieldValue(kind, value) {
    switch (kind) {
      case 'badge': return badge(String(value));
      case 'link': return webLink(String(value));
      case 'html': return plainText(value, 400);
      case 'count': return comma(value);
      case 'time': return shortTime(value);
      case 'error': return el('span', 'error-text', String(value));
      default: return String(value);
    }
  }

  function feedDetails(info) {
    // Stored feed URLs carry no scheme; the site answers on https for nearly all of them.
    const address = isHttpUrl(info.url) ? info.url : 'https://' + info.url;
    const rows = [el('tr', '', el('th', '', 'URL'), el('td', '', webLink(address, info.url)))];
    for (const [label, key, kind] of FEED_FIELDS) {
      if (info[key] === undefined || info[key] === '') continue;
      rows.push(el('tr', '', el('th', '', label), el('td', '', fieldValue(kind, info[key]))));
    }
    return el('table', 'details', ...rows);
  }

  // Items of the Item record (feedItems) or of SearchItem (search): title linked, date, author.
  function itemList(items) {
    if (!items || !items.length) return el('p', 'muted', 'No items.');
    return el('ul', 'items', ...items.map((it) => el('li', '',
      webLink(it.link, it.title || it.link || it.guid || '(untitled)'),
      el('span', 'sub', [shortTime(it.pub_date), it.author].filter(Boolean).join(' · ')))));
  }

  // The check's reply: its summary line, then the newest items as the check left them. The
  // feed's names are on the page already, and the stored error often repeats the check's own.
  function checkResult(reply, line) {
    const { items, url, title, type, category, ...rest } = reply;
    if (rest.lastError === rest.error) delete rest.lastError;
    const summary = summarizeReply(rest);
    line.className = 'action-result ' + (summary.ok ? 'ok' : 'failed');
    line.textContent = 'Check: ' + summary.text;
    return itemList(items);
  }

  async function showFeed(seq, state) {
    const url = state.value;
    const [info, items] = await Promise.all([
      api('/api/feedInfo', { url }),
      api('/api/feedItems', { url, limit: FEED_ITEMS }),
    ]);
    if (!isCurrent(seq)) return;
    const line = el('div', 'action-result', '');
    const details = el('div', '', feedDetails(info));
    // After a check or a publishing change the stored state moved; the reply line stays as it is.
    const reloadDetails = () => api('/api/feedInfo', { url }).then(
      (fresh) => { if (isCurrent(seq)) details.replaceChildren(feedDetails(fresh)); },
      (err) => { if (!(err instanceof SignedOut) && isCurrent(seq)) details.replaceChildren(problem(err.message)); });
    const itemsBox = el('div', '', itemList(items));
    const check = el('button', 'action', 'Check now');
    check.addEventListener('click', async () => {
      check.disabled = true;
      line.className = 'action-result busy';
      line.textContent = 'Checking…';
      try {
        itemsBox.replaceChildren(checkResult(await api('/api/checkFeed', { url }), line));
        reloadDetails();
      } catch (err) {
        if (err instanceof SignedOut) return;
        line.className = 'action-result failed';
        line.textContent = 'Check: ' + err.message;
      } finally {
        check.disabled = false;
      }
    });
    const bar = actionBar(PUBLISH_ACTIONS, url, line, reloadDetails);
    bar.prepend(check, el('span', 'sep', ''));
    output().replaceChildren(heading(info.title || url), bar, line, details, el('h4', '', 'Newest items'), itemsBox);
  }

  // ---- Search ----

  function statLine(label, s, keys) {
    return el('div', 'stat-line', el('strong', '', label + ' ' + comma(s['total_' + keys])),
      ...['pass', 'skip', 'hold', 'dead'].map((k) => el('span', 'status-' + k, ' · ' + k + ' ' + comma(s[k + '_' + keys]))));
  }

  function searchCounts(s) {
    return el('div', 'search-stats', statLine('Domains', s, 'domains'), statLine('Feeds', s, 'feeds'),
      el('div', 'stat-line muted', ['empty', 'rss', 'atom', 'json', 'unknown'].map((k) => k + ' ' + comma(s[k + '_feeds'])).join(' · ')));
  }

  function searchResult(r) {
    const f = r.feed;
    const meta = [f.type, f.language, f.item_count ? count(f.item_count, 'item') : ''].filter(Boolean).join(' · ');
    return el('div', 'result',
      el('div', 'result-head', viewLink({ view: 'feed', value: f.url }, f.title || f.url), badge(f.status),
        f.source_host ? viewLink({ view: 'domain', value: f.source_host }, f.source_host) : ''),
      el('div', 'sub', f.url + (meta ? ' — ' + meta : '')),
      f.description ? el('div', 'desc', plainText(f.description, 240)) : '',
      r.items && r.items.length ? itemList(r.items) : '');
  }

  // Results and counts are asked for together; counts can fail alone (a search ending in a
  // TLD-like word that is no TLD), and the results still show.
  async function showSearch(seq, state) {
    const q = state.value;
    const [found, stats] = await Promise.allSettled([
      api('/api/search', { q }),
      api('/api/searchStats', { search: q }),
    ]);
    if (!isCurrent(seq)) return;
    for (const r of [found, stats]) if (r.status === 'rejected' && r.reason instanceof SignedOut) return;
    const box = el('div', '');
    box.append(heading(viewTitle(state)));
    box.append(stats.status === 'fulfilled' ? searchCounts(stats.value) : problem(stats.reason.message));
    if (found.status === 'rejected') {
      box.append(problem(found.reason.message));
    } else {
      const results = found.value || [];
      box.append(el('p', 'muted', results.length ? count(results.length, 'feed') : 'No feeds or items match.'),
        ...results.map(searchResult));
    }
    output().replaceChildren(box);
  }

  // ---- Navigation ----

  const RENDER = { search: showSearch, domain: showDomain, feed: showFeed };

  function markActiveCard(state) {
    for (const card of document.querySelectorAll('.card[data-filter]')) {
      const v = cardView(card.dataset);
      card.classList.toggle('active', !!(state && v && v.view === state.view && v.value === state.value));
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
    markActiveCard(state);
    // The box shows the search of a search view (also when reached by Back) and nothing elsewhere.
    document.getElementById('searchInput').value = state && state.view === 'search' ? state.value : '';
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

  document.addEventListener('DOMContentLoaded', () => {
    const input = document.getElementById('searchInput');
    const search = () => {
      const q = input.value.trim();
      navigate(q ? { view: 'search', value: q } : null);
    };
    document.getElementById('searchBtn').addEventListener('click', search);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') search();
    });
    document.getElementById('clearBtn').addEventListener('click', () => {
      input.value = '';
      input.focus();
      navigate(null);
    });
    for (const card of document.querySelectorAll('.card[data-filter]')) {
      card.addEventListener('click', () => navigate(cardView(card.dataset)));
    }
    window.addEventListener('hashchange', onHistory);
    window.addEventListener('popstate', onHistory);
    show();
    refresh();
    setInterval(refresh, REFRESH_MS);
  });
})();
