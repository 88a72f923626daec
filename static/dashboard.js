// Sorvane dashboard: keeps the page's counts current from /api/stats and shows a short
// reading of the latest statistics snapshot in #output.
(function () {
  'use strict';

  // The service recomputes its statistics every 10 seconds; asking more often shows nothing new.
  const REFRESH_MS = 10000;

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

  // Digits grouped by three with ",", as the page itself writes them; "0" for anything else.
  function comma(n) {
    if (!Number.isInteger(n)) return '0';
    const digits = String(Math.abs(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return n < 0 ? '-' + digits : digits;
  }

  function percent(a, b) {
    return b === 0 ? '0%' : (a * 100 / b).toFixed(1) + '%';
  }

  // "2006-01-02T15:04:05.123+02:00" → "2006-01-02 15:04:05", the service's own wall clock.
  function wallClock(rfc3339) {
    return String(rfc3339).slice(0, 10) + ' ' + String(rfc3339).slice(11, 19);
  }

  function row(label, value, className) {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    const td = document.createElement('td');
    th.textContent = label;
    td.textContent = value;
    if (className) td.className = className;
    tr.append(th, td);
    return tr;
  }

  function showSnapshot(s) {
    const table = document.createElement('table');
    table.className = 'snapshot';
    table.append(
      row('Domains passing', percent(s.pass_domains, s.total_domains), 'status-pass'),
      row('Domains on hold', percent(s.hold_domains, s.total_domains), 'status-hold'),
      row('Domains dead', percent(s.dead_domains, s.total_domains), 'status-dead'),
      row('Feeds with items', comma(s.total_feeds - s.empty_feeds)),
      row('Feeds passing', percent(s.pass_feeds, s.total_feeds), 'status-pass'),
      row('Hosts crawled since start', comma(s.hosts_processed)),
    );
    document.getElementById('output').replaceChildren(table);
  }

  function showProblem(text) {
    const p = document.createElement('p');
    p.className = 'problem';
    p.textContent = text;
    document.getElementById('output').replaceChildren(p);
  }

  async function refresh() {
    try {
      const res = await fetch('/api/stats', { headers: { Accept: 'application/json' }, credentials: 'same-origin' });
      if (res.status === 401) {
        window.location.href = '/auth/login';
        return;
      }
      if (!res.ok) throw new Error('statistics: ' + res.status + ' ' + res.statusText);
      const s = await res.json();
      for (const [id, key] of Object.entries(COUNTS)) {
        const el = document.getElementById(id);
        if (el) el.textContent = comma(s[key]);
      }
      document.getElementById('updatedAt').textContent = 'Last updated: ' + wallClock(s.updated_at);
      showSnapshot(s);
    } catch (err) {
      showProblem(err.message);
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    const input = document.getElementById('searchInput');
    document.getElementById('clearBtn').addEventListener('click', () => {
      input.value = '';
      input.focus();
    });
    refresh();
    setInterval(refresh, REFRESH_MS);
  });
})();
