#include "storage/schema.h"

namespace storage {

// Runs on every start as one multi-statement call, so every statement is idempotent.
// tld_enum (created separately from a list of 1530 TLDs, labels 'aaa' through 'zw'; new
// labels are added daily by the TLD sync) and the pg_trgm extension must already exist.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS domains (
    host TEXT NOT NULL,
    tld tld_enum NOT NULL,
    status TEXT NOT NULL DEFAULT 'hold',
    crawled_at TIMESTAMP NOT NULL DEFAULT '0001-01-01 00:00:00',
    feeds_found INTEGER DEFAULT 0,
    last_error TEXT,
    miss_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (host, tld)
);

CREATE INDEX IF NOT EXISTS idx_domains_status ON domains(status);
CREATE INDEX IF NOT EXISTS idx_domains_tld ON domains(tld);
CREATE INDEX IF NOT EXISTS idx_domains_feeds_found ON domains(feeds_found DESC) WHERE feeds_found > 0;
CREATE INDEX IF NOT EXISTS idx_domains_to_crawl ON domains(crawled_at) WHERE crawled_at < '0001-01-02';
CREATE INDEX IF NOT EXISTS idx_domains_host_trgm ON domains USING GIN (LOWER(host) gin_trgm_ops);

CREATE TABLE IF NOT EXISTS feeds (
    url TEXT PRIMARY KEY,
    type TEXT,
    category TEXT DEFAULT 'main',
    title TEXT,
    description TEXT,
    language TEXT,
    site_url TEXT,
    discovered_at TIMESTAMPTZ NOT NULL,
    last_crawled_at TIMESTAMPTZ,
    next_crawl_at TIMESTAMPTZ,
    last_build_date TIMESTAMPTZ,
    etag TEXT,
    last_modified TEXT,
    status TEXT DEFAULT 'pass' CHECK (status IN ('hold', 'pass', 'skip', 'dead')),
    last_error TEXT,
    last_error_at TIMESTAMPTZ,
    source_url TEXT,
    source_host TEXT,
    tld TEXT,
    item_count INTEGER,
    oldest_item_date TIMESTAMPTZ,
    newest_item_date TIMESTAMPTZ,
    no_update INTEGER DEFAULT 0,
    publish_status TEXT DEFAULT 'hold' CHECK (publish_status IN ('hold', 'pass', 'skip')),
    publish_account TEXT,
    search_vector tsvector GENERATED ALWAYS AS (
        setweight(to_tsvector('english', coalesce(title, '')), 'A') ||
        setweight(to_tsvector('english', coalesce(description, '')), 'B') ||
        setweight(to_tsvector('english', coalesce(url, '')), 'C')
    ) STORED
);

CREATE INDEX IF NOT EXISTS idx_feeds_publish_status ON feeds(publish_status);
CREATE INDEX IF NOT EXISTS idx_feeds_source_host_url ON feeds(source_host, url);
CREATE INDEX IF NOT EXISTS idx_feeds_tld_source_host ON feeds(tld, source_host);
CREATE INDEX IF NOT EXISTS idx_feeds_source_host_trgm ON feeds USING GIN (LOWER(source_host) gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_feeds_type ON feeds(type);
CREATE INDEX IF NOT EXISTS idx_feeds_category ON feeds(category);
CREATE INDEX IF NOT EXISTS idx_feeds_status ON feeds(status);
CREATE INDEX IF NOT EXISTS idx_feeds_discovered_at ON feeds(discovered_at);
CREATE INDEX IF NOT EXISTS idx_feeds_title ON feeds(title);
CREATE INDEX IF NOT EXISTS idx_feeds_search ON feeds USING GIN(search_vector);

CREATE OR REPLACE FUNCTION normalize_feed_url() RETURNS TRIGGER AS $$
BEGIN
    NEW.url := regexp_replace(NEW.url, '^https?://', '');
    NEW.url := regexp_replace(NEW.url, '^www\.', '');
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS normalize_feed_url_trigger ON feeds;
CREATE TRIGGER normalize_feed_url_trigger
    BEFORE INSERT OR UPDATE ON feeds
    FOR EACH ROW
    EXECUTE FUNCTION normalize_feed_url();

CREATE TABLE IF NOT EXISTS items (
    id BIGSERIAL PRIMARY KEY,
    feed_url TEXT NOT NULL,
    guid TEXT,
    title TEXT,
    link TEXT,
    description TEXT,
    content TEXT,
    author TEXT,
    pub_date TIMESTAMPTZ,
    discovered_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ,
    enclosure_url TEXT,
    enclosure_type TEXT,
    enclosure_length BIGINT,
    image_urls TEXT,
    tags TEXT,
    published_at TIMESTAMPTZ,
    published_uri TEXT,
    search_vector tsvector GENERATED ALWAYS AS (
        setweight(to_tsvector('english', coalesce(title, '')), 'A') ||
        setweight(to_tsvector('english', coalesce(description, '')), 'B') ||
        setweight(to_tsvector('english', coalesce(content, '')), 'C') ||
        setweight(to_tsvector('english', coalesce(author, '')), 'D')
    ) STORED,
    UNIQUE(feed_url, guid)
);

CREATE INDEX IF NOT EXISTS idx_items_feed_url ON items(feed_url);
CREATE INDEX IF NOT EXISTS idx_items_pub_date ON items(pub_date DESC);
CREATE INDEX IF NOT EXISTS idx_items_link ON items(link);
CREATE INDEX IF NOT EXISTS idx_items_feed_url_pub_date ON items(feed_url, pub_date DESC);
CREATE INDEX IF NOT EXISTS idx_items_unpublished ON items(feed_url, published_at) WHERE published_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_items_search ON items USING GIN(search_vector);

CREATE TABLE IF NOT EXISTS short_urls (
    code TEXT PRIMARY KEY,
    original_url TEXT NOT NULL,
    item_id BIGINT REFERENCES items(id),
    feed_url TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    click_count INTEGER DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_short_urls_original ON short_urls(original_url);
CREATE INDEX IF NOT EXISTS idx_short_urls_item_id ON short_urls(item_id);
CREATE INDEX IF NOT EXISTS idx_short_urls_feed_url ON short_urls(feed_url);

CREATE TABLE IF NOT EXISTS clicks (
    id BIGSERIAL PRIMARY KEY,
    short_code TEXT NOT NULL REFERENCES short_urls(code),
    clicked_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    referrer TEXT,
    user_agent TEXT,
    ip_hash TEXT,
    country TEXT
);

CREATE INDEX IF NOT EXISTS idx_clicks_short_code ON clicks(short_code);
CREATE INDEX IF NOT EXISTS idx_clicks_clicked_at ON clicks(clicked_at DESC);

CREATE TABLE IF NOT EXISTS oauth_sessions (
    id TEXT PRIMARY KEY,
    did TEXT NOT NULL,
    handle TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    access_token TEXT,
    refresh_token TEXT,
    token_expiry TIMESTAMPTZ,
    dpop_private_jwk TEXT,
    dpop_authserver_nonce TEXT,
    dpop_pds_nonce TEXT,
    pds_url TEXT,
    authserver_iss TEXT
);

CREATE INDEX IF NOT EXISTS idx_oauth_sessions_expires_at ON oauth_sessions(expires_at);
)SQL";

// Forward migrations for databases created by older versions; results and errors are ignored.
const char* const kMigrations[] = {
    "ALTER TABLE domains ADD COLUMN IF NOT EXISTS miss_count INTEGER NOT NULL DEFAULT 0",
    "CREATE EXTENSION IF NOT EXISTS pg_trgm",
    // Publishing failures of a feed (the last one, its time, how many in a row) and when the
    // publish loop tries the feed again.
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS publish_error TEXT",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS publish_error_at TIMESTAMPTZ",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS publish_failures INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS publish_retry_at TIMESTAMPTZ",
    // The publish status a feed had when its domain was denied, for the undeny to restore.
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS publish_status_before_deny TEXT",
    // Failure back-off: the start of the current run of failed checks and its length; the
    // hash of the last document read, so an unchanged body counts as no news.
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS failing_since TIMESTAMPTZ",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS fail_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS content_hash TEXT",
    // Hash of an item's stored fields: unchanged items are not written again.
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS content_hash BIGINT",
    // Row counts for the statistics, kept where rows change: every insert, delete and
    // counted change adds a signed delta row, and the statistics round folds the deltas
    // into one row per count, so reading them costs what changed, not the table's size.
    // Domains are counted per status and TLD; feeds per status, type and whether they have
    // items, each per TLD, and per language (COALESCE(NULLIF(language, ''), 'unknown')).
    "CREATE TABLE IF NOT EXISTS row_counts (name TEXT NOT NULL, grp TEXT, tld TEXT, n BIGINT NOT NULL)",
    R"SQL(CREATE OR REPLACE FUNCTION count_domain_rows() RETURNS TRIGGER AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        DELETE FROM row_counts WHERE name = 'domains';
        RETURN NULL;
    END IF;
    IF TG_OP <> 'INSERT' THEN
        INSERT INTO row_counts VALUES ('domains', OLD.status, OLD.tld::text, -1);
    END IF;
    IF TG_OP <> 'DELETE' THEN
        INSERT INTO row_counts VALUES ('domains', NEW.status, NEW.tld::text, 1);
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql)SQL",
    R"SQL(CREATE OR REPLACE FUNCTION count_feed_rows() RETURNS TRIGGER AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        DELETE FROM row_counts WHERE name LIKE 'feeds%';
        RETURN NULL;
    END IF;
    IF TG_OP <> 'INSERT' THEN
        INSERT INTO row_counts VALUES ('feeds_status', OLD.status, OLD.tld, -1), ('feeds_type', OLD.type, OLD.tld, -1),
            ('feeds_language', COALESCE(NULLIF(OLD.language, ''), 'unknown'), NULL, -1),
            ('feeds_empty', NULL, OLD.tld, CASE WHEN COALESCE(OLD.item_count, 0) = 0 THEN -1 ELSE 0 END);
    END IF;
    IF TG_OP <> 'DELETE' THEN
        INSERT INTO row_counts VALUES ('feeds_status', NEW.status, NEW.tld, 1), ('feeds_type', NEW.type, NEW.tld, 1),
            ('feeds_language', COALESCE(NULLIF(NEW.language, ''), 'unknown'), NULL, 1),
            ('feeds_empty', NULL, NEW.tld, CASE WHEN COALESCE(NEW.item_count, 0) = 0 THEN 1 ELSE 0 END);
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql)SQL",
    // Once: the triggers, and counts of the rows already there taken under a lock, so that
    // no change falls between the count and the first trigger.
    R"SQL(DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'count_domain_rows_trigger') THEN
        RETURN;
    END IF;
    LOCK TABLE domains, feeds IN SHARE ROW EXCLUSIVE MODE;
    CREATE TRIGGER count_domain_rows_trigger AFTER INSERT OR DELETE ON domains
        FOR EACH ROW EXECUTE FUNCTION count_domain_rows();
    CREATE TRIGGER count_domain_rows_update AFTER UPDATE OF status ON domains
        FOR EACH ROW WHEN (OLD.status IS DISTINCT FROM NEW.status) EXECUTE FUNCTION count_domain_rows();
    CREATE TRIGGER count_domain_rows_truncate AFTER TRUNCATE ON domains
        FOR EACH STATEMENT EXECUTE FUNCTION count_domain_rows();
    CREATE TRIGGER count_feed_rows_trigger AFTER INSERT OR DELETE ON feeds
        FOR EACH ROW EXECUTE FUNCTION count_feed_rows();
    CREATE TRIGGER count_feed_rows_update AFTER UPDATE OF status, type, language, item_count ON feeds
        FOR EACH ROW WHEN (OLD.status IS DISTINCT FROM NEW.status OR OLD.type IS DISTINCT FROM NEW.type
            OR COALESCE(NULLIF(OLD.language, ''), 'unknown') <> COALESCE(NULLIF(NEW.language, ''), 'unknown')
            OR (COALESCE(OLD.item_count, 0) = 0) <> (COALESCE(NEW.item_count, 0) = 0))
        EXECUTE FUNCTION count_feed_rows();
    CREATE TRIGGER count_feed_rows_truncate AFTER TRUNCATE ON feeds
        FOR EACH STATEMENT EXECUTE FUNCTION count_feed_rows();
    DELETE FROM row_counts;
    INSERT INTO row_counts SELECT 'domains', status, tld::text, COUNT(*) FROM domains GROUP BY status, tld;
    INSERT INTO row_counts SELECT 'feeds_status', status, NULL, COUNT(*) FROM feeds GROUP BY status;
    INSERT INTO row_counts SELECT 'feeds_type', type, NULL, COUNT(*) FROM feeds GROUP BY type;
    INSERT INTO row_counts SELECT 'feeds_language', COALESCE(NULLIF(language, ''), 'unknown'), NULL, COUNT(*)
        FROM feeds GROUP BY 2;
    INSERT INTO row_counts SELECT 'feeds_empty', NULL, NULL, COUNT(*) FROM feeds WHERE COALESCE(item_count, 0) = 0;
END;
$$)SQL",
    // Once: feeds counted per TLD as well (for the per-TLD statistics), with a trigger for a
    // change of a feed's TLD alone; the feed counts are taken again under a lock.
    R"SQL(DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'count_feed_rows_tld') THEN
        RETURN;
    END IF;
    LOCK TABLE feeds IN SHARE ROW EXCLUSIVE MODE;
    CREATE TRIGGER count_feed_rows_tld AFTER UPDATE OF tld ON feeds
        FOR EACH ROW WHEN (OLD.tld IS DISTINCT FROM NEW.tld AND NOT (OLD.status IS DISTINCT FROM NEW.status
            OR OLD.type IS DISTINCT FROM NEW.type
            OR COALESCE(NULLIF(OLD.language, ''), 'unknown') <> COALESCE(NULLIF(NEW.language, ''), 'unknown')
            OR (COALESCE(OLD.item_count, 0) = 0) <> (COALESCE(NEW.item_count, 0) = 0)))
        EXECUTE FUNCTION count_feed_rows();
    DELETE FROM row_counts WHERE name IN ('feeds_status', 'feeds_type', 'feeds_empty');
    INSERT INTO row_counts SELECT 'feeds_status', status, tld, COUNT(*) FROM feeds GROUP BY status, tld;
    INSERT INTO row_counts SELECT 'feeds_type', type, tld, COUNT(*) FROM feeds GROUP BY type, tld;
    INSERT INTO row_counts SELECT 'feeds_empty', NULL, tld, COUNT(*) FROM feeds WHERE COALESCE(item_count, 0) = 0
        GROUP BY tld;
END;
$$)SQL",
    // Several nodes on one database: each node's activity (host crawls since its start and
    // its smoothed rates, reported every statistics round), and the one snapshot the
    // statistics node computes from them and the counts, which every web node serves.
    "CREATE TABLE IF NOT EXISTS node_activity (node TEXT PRIMARY KEY, seen_at TIMESTAMPTZ NOT NULL, "
    "hosts_processed BIGINT NOT NULL, liveness_rate BIGINT NOT NULL, crawl_rate BIGINT NOT NULL, "
    "check_rate BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS stats_snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "total_domains BIGINT NOT NULL, hold_domains BIGINT NOT NULL, pass_domains BIGINT NOT NULL, "
    "skip_domains BIGINT NOT NULL, dead_domains BIGINT NOT NULL, total_feeds BIGINT NOT NULL, "
    "pass_feeds BIGINT NOT NULL, skip_feeds BIGINT NOT NULL, hold_feeds BIGINT NOT NULL, dead_feeds BIGINT NOT NULL, "
    "empty_feeds BIGINT NOT NULL, rss_feeds BIGINT NOT NULL, atom_feeds BIGINT NOT NULL, json_feeds BIGINT NOT NULL, "
    "unknown_feeds BIGINT NOT NULL, hosts_processed BIGINT NOT NULL, liveness_rate BIGINT NOT NULL, "
    "crawl_rate BIGINT NOT NULL, check_rate BIGINT NOT NULL, updated_at TIMESTAMPTZ NOT NULL)",
    // Claims: a domain being checked or crawled, and an item being posted, belong to the node
    // that claimed them until then (or until their outcome is written).
    "ALTER TABLE domains ADD COLUMN IF NOT EXISTS claimed_until TIMESTAMPTZ NOT NULL DEFAULT '-infinity'",
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS publish_claimed_until TIMESTAMPTZ",
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS publish_claimed_by TEXT",
    // The site of a stored feed URL as the host gate keys it: the host in lower case without
    // "www." (and the port when one is written). Feed checks of one site go to the one node
    // that leases it in check_hosts, so the per-host limits hold across nodes; a lease ends
    // when its node stops, or after `until`.
    R"SQL(CREATE OR REPLACE FUNCTION feed_site(url TEXT) RETURNS TEXT AS $$
    SELECT regexp_replace(lower(substring(url FROM '^(?:[^/?#@]*@)?([^/?#]*)')), '^www\.', '')
$$ LANGUAGE sql IMMUTABLE PARALLEL SAFE)SQL",
    // No index on `until`: the table holds the sites being checked, a few thousand rows that
    // the removal of ended leases reads whole once a minute, and an index on it would cost
    // every claim's renewal of a lease an index entry (no heap-only update).
    "CREATE TABLE IF NOT EXISTS check_hosts (site TEXT PRIMARY KEY, node TEXT NOT NULL, until TIMESTAMPTZ NOT NULL)",
    // The feeds' schedule (status, no_update, next_crawl_at) copied by triggers into a narrow
    // table of its own, which carries the feed claim's indexes: with no index on feeds over
    // the columns a check changes, a check's update of its feed is a heap-only (HOT) one that
    // writes no index entries, and only the narrow table's three indexes take new ones.
    R"SQL(CREATE OR REPLACE FUNCTION schedule_feed_rows() RETURNS TRIGGER AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        TRUNCATE feed_schedule;
        RETURN NULL;
    END IF;
    IF TG_OP = 'DELETE' THEN
        DELETE FROM feed_schedule WHERE url = OLD.url;
        RETURN NULL;
    END IF;
    IF TG_OP = 'UPDATE' THEN
        IF OLD.url <> NEW.url THEN
            DELETE FROM feed_schedule WHERE url = OLD.url;
        END IF;
        UPDATE feed_schedule SET status = NEW.status, no_update = NEW.no_update, next_crawl_at = NEW.next_crawl_at
            WHERE url = NEW.url;
        IF FOUND THEN
            RETURN NULL;
        END IF;
    END IF;
    -- Also where the copy of the rows already there has not reached this one yet, or wrote
    -- it since this statement began.
    INSERT INTO feed_schedule VALUES (NEW.url, NEW.status, NEW.no_update, NEW.next_crawl_at)
        ON CONFLICT (url) DO UPDATE SET status = EXCLUDED.status, no_update = EXCLUDED.no_update,
            next_crawl_at = EXCLUDED.next_crawl_at;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql)SQL",
    // Once: the table with the claim's indexes (the names of those it replaces on feeds, which
    // stay until the copy below is complete) and the triggers, in one transaction.
    R"SQL(DO $$
BEGIN
    IF to_regclass('feed_schedule') IS NOT NULL THEN
        RETURN;
    END IF;
    ALTER INDEX IF EXISTS idx_feeds_due_pass RENAME TO idx_feeds_due_pass_replaced;
    ALTER INDEX IF EXISTS idx_feeds_due_retry RENAME TO idx_feeds_due_retry_replaced;
    CREATE TABLE feed_schedule (url TEXT PRIMARY KEY, status TEXT, no_update INTEGER, next_crawl_at TIMESTAMPTZ);
    -- The two branches of the feed claim: due feeds in order of checks without news, and
    -- feeds held by failures at their retry time.
    CREATE INDEX idx_feeds_due_pass ON feed_schedule (no_update DESC, next_crawl_at) WHERE status = 'pass';
    CREATE INDEX idx_feeds_due_retry ON feed_schedule (next_crawl_at) WHERE status = 'hold';
    CREATE TRIGGER schedule_feed_rows_trigger AFTER INSERT OR DELETE ON feeds
        FOR EACH ROW EXECUTE FUNCTION schedule_feed_rows();
    CREATE TRIGGER schedule_feed_rows_update AFTER UPDATE ON feeds
        FOR EACH ROW WHEN (OLD.url IS DISTINCT FROM NEW.url OR OLD.status IS DISTINCT FROM NEW.status
            OR OLD.no_update IS DISTINCT FROM NEW.no_update OR OLD.next_crawl_at IS DISTINCT FROM NEW.next_crawl_at)
        EXECUTE FUNCTION schedule_feed_rows();
    CREATE TRIGGER schedule_feed_rows_truncate AFTER TRUNCATE ON feeds
        FOR EACH STATEMENT EXECUTE FUNCTION schedule_feed_rows();
END;
$$)SQL",
    // The schedule of the feeds stored before the triggers, copied in batches of 10,000 in URL
    // order, each its own transaction, while the service's writers go on (the triggers keep
    // what they write); then the indexes on feeds that the claim read are dropped. Runs while
    // the oldest of them is there, so an interrupted copy starts again on the next start.
    // A batch holds its feeds against deletes until it commits: a feed deleted before is not
    // copied, and one deleted after is deleted from the copy by its trigger.
    R"SQL(DO $$
DECLARE
    after TEXT := '';
    last TEXT;
BEGIN
    IF to_regclass('idx_feeds_due_check') IS NULL THEN
        RETURN;
    END IF;
    INSERT INTO feed_schedule SELECT url, status, no_update, next_crawl_at FROM feeds WHERE url = ''
        ON CONFLICT (url) DO NOTHING;
    LOOP
        WITH batch AS MATERIALIZED (SELECT url, status, no_update, next_crawl_at FROM feeds WHERE url > after
                ORDER BY url LIMIT 10000 FOR KEY SHARE),
            copied AS (INSERT INTO feed_schedule SELECT * FROM batch ON CONFLICT (url) DO NOTHING)
        SELECT MAX(url) INTO last FROM batch;
        EXIT WHEN last IS NULL;
        after := last;
        COMMIT;
    END LOOP;
    DROP INDEX IF EXISTS idx_feeds_due_check, idx_feeds_due_pass_replaced, idx_feeds_due_retry_replaced;
END;
$$)SQL",
    // Indexes that others lead with the same columns ((source_host, url) and (tld, source_host)):
    // every new row version of a feed wrote into them for nothing.
    "DROP INDEX IF EXISTS idx_feeds_source_host",
    "DROP INDEX IF EXISTS idx_feeds_tld",
    // Room in each page of feeds for a changed row, so that a check's update stays in its page.
    R"SQL(DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_class WHERE oid = 'feeds'::regclass AND reloptions @> '{fillfactor=80}') THEN
        ALTER TABLE feeds SET (fillfactor = 80);
    END IF;
END;
$$)SQL",
    // What the hosts per TLD under a feed filter are counted from: each feed with a TLD, its
    // host and the columns a feed filter reads (its publish status, its type, and as
    // item_count 1 when it has items, else 0), copied by triggers into a narrow table that
    // checks seldom change, whose changes queue its hosts for their sets (below).
    R"SQL(CREATE OR REPLACE FUNCTION feed_hosts_rows() RETURNS TRIGGER AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        TRUNCATE feed_hosts;
        RETURN NULL;
    END IF;
    IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND (OLD.url <> NEW.url OR NEW.tld IS NULL)) THEN
        DELETE FROM feed_hosts WHERE url = OLD.url;
    END IF;
    IF TG_OP <> 'DELETE' AND NEW.tld IS NOT NULL THEN
        INSERT INTO feed_hosts VALUES (NEW.url, NEW.tld, NEW.source_host, NEW.publish_status, NEW.type,
                CASE WHEN NEW.item_count > 0 THEN 1 ELSE 0 END)
            ON CONFLICT (url) DO UPDATE SET tld = EXCLUDED.tld, source_host = EXCLUDED.source_host,
                publish_status = EXCLUDED.publish_status, type = EXCLUDED.type, item_count = EXCLUDED.item_count;
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql)SQL",
    // Once: the table and the triggers in one transaction, and the mark of the
    // copy of the feeds already stored (feed_hosts_copy, where it has come to).
    R"SQL(DO $$
BEGIN
    IF to_regclass('feed_hosts') IS NOT NULL THEN
        RETURN;
    END IF;
    CREATE TABLE feed_hosts (url TEXT PRIMARY KEY, tld TEXT NOT NULL, source_host TEXT, publish_status TEXT,
        type TEXT, item_count SMALLINT NOT NULL);
    CREATE TABLE feed_hosts_copy (after TEXT NOT NULL);
    INSERT INTO feed_hosts_copy VALUES ('');
    CREATE TRIGGER feed_hosts_rows_trigger AFTER INSERT OR DELETE ON feeds
        FOR EACH ROW EXECUTE FUNCTION feed_hosts_rows();
    CREATE TRIGGER feed_hosts_rows_update AFTER UPDATE ON feeds
        FOR EACH ROW WHEN (OLD.url IS DISTINCT FROM NEW.url OR OLD.tld IS DISTINCT FROM NEW.tld
            OR OLD.source_host IS DISTINCT FROM NEW.source_host OR OLD.publish_status IS DISTINCT FROM NEW.publish_status
            OR OLD.type IS DISTINCT FROM NEW.type OR (OLD.item_count > 0) IS DISTINCT FROM (NEW.item_count > 0))
        EXECUTE FUNCTION feed_hosts_rows();
    CREATE TRIGGER feed_hosts_rows_truncate AFTER TRUNCATE ON feeds
        FOR EACH STATEMENT EXECUTE FUNCTION feed_hosts_rows();
END;
$$)SQL",
    // The feeds stored before the triggers, copied in batches of 10,000 in URL order, each its
    // own transaction that also records how far the copy has come, while the service's writers
    // go on (the triggers keep what they write); an interrupted copy goes on from there on the
    // next start. A batch holds its feeds against deletes, as the schedule's copy does.
    R"SQL(DO $$
DECLARE
    after TEXT;
    last TEXT;
BEGIN
    IF to_regclass('feed_hosts_copy') IS NULL THEN
        RETURN;
    END IF;
    SELECT c.after INTO after FROM feed_hosts_copy c;
    LOOP
        WITH batch AS MATERIALIZED (SELECT url, tld, source_host, publish_status, type,
                    CASE WHEN item_count > 0 THEN 1 ELSE 0 END FROM feeds
                WHERE url > after AND tld IS NOT NULL ORDER BY url LIMIT 10000 FOR KEY SHARE),
            copied AS (INSERT INTO feed_hosts SELECT * FROM batch ON CONFLICT (url) DO NOTHING)
        SELECT MAX(url) INTO last FROM batch;
        EXIT WHEN last IS NULL;
        after := last;
        UPDATE feed_hosts_copy SET after = last;
        COMMIT;
    END LOOP;
    DROP TABLE feed_hosts_copy;
END;
$$)SQL",
    // The index the TLD counts under a feed filter read before their hosts' sets were kept.
    "DROP INDEX IF EXISTS idx_feed_hosts_filter",
    // The hosts per TLD under a feed filter, kept without reading every feed. A kind of feed
    // is what a feed filter reads (publish status, type, whether it has items; numbered in
    // feed_kinds), a host's kinds form its set, and feed_host_counts counts the hosts per TLD
    // and set, which are few. A change of feed_hosts only queues its hosts in feed_host_dirty,
    // insert-only, so writers never wait on one another for a popular host; the statistics
    // round folds the queue into the sets and counts, and a count reads the hosts still queued
    // as they are now.
    R"SQL(CREATE OR REPLACE FUNCTION feed_host_dirty_rows() RETURNS TRIGGER AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        TRUNCATE feed_host_sets, feed_host_counts, feed_host_dirty;
        RETURN NULL;
    END IF;
    IF TG_OP <> 'INSERT' AND OLD.source_host IS NOT NULL THEN
        INSERT INTO feed_host_dirty VALUES (OLD.tld, OLD.source_host);
    END IF;
    IF TG_OP <> 'DELETE' AND NEW.source_host IS NOT NULL AND (TG_OP = 'INSERT'
            OR OLD.tld IS DISTINCT FROM NEW.tld OR OLD.source_host IS DISTINCT FROM NEW.source_host) THEN
        INSERT INTO feed_host_dirty VALUES (NEW.tld, NEW.source_host);
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql)SQL",
    // Once: the tables and triggers, and every host already stored queued, in one
    // transaction, so that no change falls between the queue's start and the triggers.
    R"SQL(DO $$
BEGIN
    IF to_regclass('feed_host_sets') IS NOT NULL THEN
        RETURN;
    END IF;
    CREATE TABLE feed_kinds (id SERIAL PRIMARY KEY, kind TEXT NOT NULL UNIQUE, publish_status TEXT, type TEXT,
        item_count SMALLINT NOT NULL);
    CREATE TABLE feed_host_sets (tld TEXT NOT NULL, source_host TEXT NOT NULL, kinds INTEGER[] NOT NULL,
        PRIMARY KEY (tld, source_host));
    CREATE TABLE feed_host_counts (tld TEXT NOT NULL, kinds INTEGER[] NOT NULL, n BIGINT NOT NULL,
        PRIMARY KEY (tld, kinds));
    CREATE TABLE feed_host_dirty (tld TEXT NOT NULL, source_host TEXT NOT NULL);
    CREATE TRIGGER feed_host_dirty_trigger AFTER INSERT OR DELETE ON feed_hosts
        FOR EACH ROW EXECUTE FUNCTION feed_host_dirty_rows();
    CREATE TRIGGER feed_host_dirty_update AFTER UPDATE ON feed_hosts
        FOR EACH ROW WHEN ((OLD.tld, OLD.source_host, OLD.publish_status, OLD.type, OLD.item_count)
            IS DISTINCT FROM (NEW.tld, NEW.source_host, NEW.publish_status, NEW.type, NEW.item_count))
        EXECUTE FUNCTION feed_host_dirty_rows();
    CREATE TRIGGER feed_host_dirty_truncate AFTER TRUNCATE ON feed_hosts
        FOR EACH STATEMENT EXECUTE FUNCTION feed_host_dirty_rows();
    INSERT INTO feed_host_dirty SELECT DISTINCT tld, source_host FROM feed_hosts WHERE source_host IS NOT NULL;
END;
$$)SQL",
    // An item the PDS refused as invalid: when and how often, its reason, and when the publish
    // loop tries it again. Nullable or with a constant default, so each is a catalog change
    // only, and nodes of an older version read and write items as before.
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS publish_failed_at TIMESTAMPTZ",
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS publish_failures INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS publish_failure TEXT",
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS publish_retry_at TIMESTAMPTZ",
    // The PDS a feed's account lives on (its base URL), written when the account is made or
    // first signed into. NULL for an account made before it was stored: it lives on PDS_HOST.
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS publish_pds TEXT",
    // What the operator sees over time. Each node's figures of the last minute beside its
    // activity; the statistics node's series of them, a ring of one row per minute of the day
    // (slot = minute since the epoch modulo 1440) overwritten a day later, so it never grows.
    "ALTER TABLE node_activity ADD COLUMN IF NOT EXISTS liveness_per_minute BIGINT NOT NULL DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS crawls_per_minute BIGINT NOT NULL DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS checks_per_minute BIGINT NOT NULL DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS posts_per_minute BIGINT NOT NULL DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS items_per_minute BIGINT NOT NULL DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS failures_per_minute BIGINT NOT NULL DEFAULT 0",
    "CREATE TABLE IF NOT EXISTS stats_history (slot SMALLINT PRIMARY KEY CHECK (slot >= 0 AND slot < 1440), "
    "minute TIMESTAMPTZ NOT NULL, liveness BIGINT NOT NULL, crawls BIGINT NOT NULL, checks BIGINT NOT NULL, "
    "posts BIGINT NOT NULL, items BIGINT NOT NULL, publish_queue BIGINT NOT NULL, failures BIGINT NOT NULL)",
    // A feed's last checks, a ring of slots per feed written with the check's outcome. They
    // go with their feed when it is deleted, moves or its table is emptied (triggers, not a
    // foreign key, so that feeds can still be truncated alone and a check costs no key probe).
    "CREATE TABLE IF NOT EXISTS feed_checks (feed_url TEXT NOT NULL, slot SMALLINT NOT NULL, "
    "checked_at TIMESTAMPTZ NOT NULL, http_status INTEGER, conditional BOOLEAN NOT NULL, "
    "items_written INTEGER NOT NULL, duration_ms INTEGER NOT NULL, error TEXT, PRIMARY KEY (feed_url, slot))",
    R"SQL(CREATE OR REPLACE FUNCTION feed_checks_follow() RETURNS TRIGGER AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        TRUNCATE feed_checks;
    ELSIF TG_OP = 'DELETE' THEN
        DELETE FROM feed_checks WHERE feed_url = OLD.url;
    ELSE
        UPDATE feed_checks SET feed_url = NEW.url WHERE feed_url = OLD.url;
    END IF;
    RETURN NULL;
END;
$$ LANGUAGE plpgsql)SQL",
    "CREATE OR REPLACE TRIGGER feed_checks_delete AFTER DELETE ON feeds FOR EACH ROW "
    "EXECUTE FUNCTION feed_checks_follow()",
    "CREATE OR REPLACE TRIGGER feed_checks_move AFTER UPDATE OF url ON feeds FOR EACH ROW "
    "WHEN (OLD.url IS DISTINCT FROM NEW.url) EXECUTE FUNCTION feed_checks_follow()",
    "CREATE OR REPLACE TRIGGER feed_checks_truncate AFTER TRUNCATE ON feeds FOR EACH STATEMENT "
    "EXECUTE FUNCTION feed_checks_follow()",
    // WebSub: a feed's subscription at the hub its document or reply names. The id is the
    // callback's opaque path part; the secret is derived from it, never stored. The loop
    // takes the rows whose next_action_at has come (subscribe, renew, retry, unsubscribe).
    R"SQL(CREATE TABLE IF NOT EXISTS websub_subscriptions (
    id TEXT PRIMARY KEY,
    feed_url TEXT NOT NULL UNIQUE,
    hub TEXT NOT NULL,
    topic TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('new', 'subscribing', 'active', 'failed', 'unsubscribing')),
    lease_expires TIMESTAMPTZ,
    next_action_at TIMESTAMPTZ NOT NULL,
    failures INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
))SQL",
    "CREATE INDEX IF NOT EXISTS idx_websub_next_action ON websub_subscriptions(next_action_at)",
    // A feed that is deleted or moves to another address leaves its subscription: one never
    // verified goes, any other is unsubscribed at its hub by the subscriber loop.
    R"SQL(CREATE OR REPLACE FUNCTION websub_feed_gone() RETURNS TRIGGER AS $$
BEGIN
    DELETE FROM websub_subscriptions WHERE feed_url = OLD.url AND state IN ('new', 'failed');
    UPDATE websub_subscriptions SET state = 'unsubscribing', failures = 0, next_action_at = now()
        WHERE feed_url = OLD.url AND state IN ('subscribing', 'active');
    RETURN NULL;
END;
$$ LANGUAGE plpgsql)SQL",
    R"SQL(DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'websub_feed_deleted') THEN
        CREATE TRIGGER websub_feed_deleted AFTER DELETE ON feeds
            FOR EACH ROW EXECUTE FUNCTION websub_feed_gone();
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'websub_feed_moved') THEN
        CREATE TRIGGER websub_feed_moved AFTER UPDATE OF url ON feeds
            FOR EACH ROW WHEN (OLD.url IS DISTINCT FROM NEW.url) EXECUTE FUNCTION websub_feed_gone();
    END IF;
END;
$$)SQL",
    // The check schedule's figures: the feed's posting rate and the least gap its document or
    // reply asks for, from the last document read; the rule that set the next check; and, set
    // only by the WebSub subscriber, until when a hub pushes the feed.
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS posts_per_day DOUBLE PRECISION NOT NULL DEFAULT -1",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS min_check_seconds INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS check_reason TEXT",
    "ALTER TABLE feeds ADD COLUMN IF NOT EXISTS pushed_until TIMESTAMPTZ",
};
const int kMigrationCount = sizeof(kMigrations) / sizeof(kMigrations[0]);

// Indexes that tables which may already be large get on start. Each is built without
// blocking the table's writers (CREATE INDEX CONCURRENTLY, outside any transaction); one
// left invalid by an interrupted build is dropped and built again.
const IndexMigration kIndexMigrations[] = {
    {"idx_domains_host_trgm", "domains USING GIN (LOWER(host) gin_trgm_ops)"},
    {"idx_feeds_source_host_trgm", "feeds USING GIN (LOWER(source_host) gin_trgm_ops)"},
    // The crawl selection reads each of its two kinds of due domain from an index of its own.
    {"idx_domains_crawl_new", "domains(crawled_at)"
     " WHERE status = 'pass' AND last_error IS NULL AND crawled_at < '0001-01-02'"},
    {"idx_domains_crawl_retry", "domains(crawled_at) WHERE status = 'pass' AND last_error IS NOT NULL"},
    // Listings in TLD and host order, and by feed count.
    {"idx_domains_tld_host", "domains(tld, host)"},
    {"idx_domains_feeds_found_host", "domains(feeds_found DESC, host)"},
    // The search's URL pattern.
    {"idx_feeds_url_trgm", "feeds USING GIN (LOWER(url) gin_trgm_ops)"},
    // The publishing candidates, largest first.
    {"idx_feeds_publish_candidates", "feeds(item_count DESC)"
     " WHERE publish_status = 'hold' AND item_count > 0 AND status = 'pass'"},
    // Whether another feed holds a handle, asked for every candidate a publishing list shows.
    {"idx_feeds_publish_account", "feeds(publish_account) WHERE publish_account IS NOT NULL"},
    // The search's patterns on feed titles and descriptions and on item titles.
    {"idx_feeds_title_trgm", "feeds USING GIN (LOWER(title) gin_trgm_ops)"},
    {"idx_feeds_description_trgm", "feeds USING GIN (LOWER(description) gin_trgm_ops)"},
    // The planner estimates a title pattern's matches from this expression's sampled values:
    // from the default hundred, a word in one title of 25 may seem four times rarer from one
    // ANALYZE to the next, and the search's reading of it flips between a short scan and the
    // whole title index, once for each listed feed.
    {"idx_items_title_trgm", "items USING GIN (LOWER(title) gin_trgm_ops)", 1000},
    // The TLD sync's dead marking of feeds, in URL order under a TLD.
    {"idx_feeds_tld_url", "feeds(tld, url)"},
    // The domain listing under a feed filter that many feeds meet: the feeds in the order of
    // their domains' keys (host, then TLD) as the listing shows them, and under one TLD.
    {"idx_feeds_domain_key", "feeds((regexp_replace(source_host, '\\.[^.]*$', '')), "
     "(substring(source_host from '[^.]*$'))) WHERE strpos(source_host, '.') > 0"},
    {"idx_feeds_tld_domain_key", "feeds((substring(source_host from '[^.]*$')), "
     "(regexp_replace(source_host, '\\.[^.]*$', ''))) WHERE strpos(source_host, '.') > 0"},
    // A queued host's feeds, when its set is folded or counted as it is now.
    {"idx_feed_hosts_host", "feed_hosts(tld, source_host)"},
    // The accounts of each PDS, counted when a new account is placed.
    {"idx_feeds_publish_pds", "feeds(publish_pds) WHERE publish_pds IS NOT NULL"},
};
const int kIndexMigrationCount = sizeof(kIndexMigrations) / sizeof(kIndexMigrations[0]);


}  // namespace storage
