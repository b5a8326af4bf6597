#!/usr/bin/python3
"""Keep an SQLite mirror of the five dirmirror containers, fed by the event queue.

Usage: mirror [--db PATH] [--amqp-url URL | --amqp-host H --amqp-port P]
              [--queue NAME] [--ldap-uri URI --bind-dn DN --password PW] [--base DN]
              [--subtree DN ...] [--per-subtree [--exchange NAME] [--routing-key KEY]]

This is the reference consumer: copy it and change what you need. What it does:

- one row per entry in table `entries`: `key` (the entry's nsUniqueId, or
  "dn:" + normalized DN when an event carries no `entry_uuid`), `dn`, `ndn`
  (normalized DN) and `attrs` (JSON object; attribute types in lower case,
  values as lists of strings);
- every message is acknowledged only after the transaction that applied it is
  committed; that transaction also records the message's `message_id`, its
  origin's position and the owner of its `csn`, so a restart (or a crash)
  neither loses nor repeats a change;
- positions: each start of the plug-in is a run (`run_id`), whose change
  events count `seq` up from 1. The mirror keeps the newest run of each
  `origin` and the last `seq` applied from it. A `seq` lower than or equal to
  that, a `message_id` already applied, or an event of an origin's earlier run
  is a copy and is skipped. The first event of a new run counts afresh, with
  no full read of its own: a start begins with a FULLSYNC. Events without
  `run_id` (an older plug-in) count per origin;
- on a FULLSYNC, on a `seq` that skips numbers within a run, and at its very
  first start, it reads the containers over LDAP (paged search) and replaces
  the mirror in one transaction. Messages that arrive meanwhile wait in the
  queue (they are not acknowledged yet) and are applied on top afterwards.
  Applying an older change to a newer copy is harmless because every change is
  applied as "make it so": an add is an upsert, a delete of a missing entry
  does nothing, a modify of a missing entry is ignored (the copy holds a later
  state, or the entry's delete or re-add is still to come), values are sets;
- a message whose body is not JSON, or whose headers have the wrong type (a
  `seq` that is no positive integer, say), is logged and dropped (stats:
  `bad_headers`); it leaves a gap in its run, so the run's next event brings
  a full read.

Several suppliers. Where replication is on, the directory gives every change a
`csn`, the same on every supplier, and each supplier that publishes replicated
changes sends its own copy. The first origin seen with a `csn` owns it: its
events of that change are applied (all of them: a modify's events share one
`csn`), other origins' copies are skipped (stats: `copies_skipped`). The last
100,000 csns are remembered. That removes the copies, but the mirror does not
order changes across suppliers: the queue interleaves their streams, and two
changes to one entry made on different suppliers may be applied in the other
order; only a consumer that compares CSNs per entry could put them right. For
ordered consumption let one supplier publish each change: PUBLISH_REPLICATED=off
on every supplier, so that each change comes once, from the supplier it was
made on, in that supplier's commit order. Changes to one entry made on two
suppliers still come in the order the two publish them.

Scope: entries at or below cn=<container>,cn=accounts,<base>, or, with
--subtree (the plug-in's SUBTREE, repeated), at or below those bases. With
--per-subtree (the plug-in's ROUTING=per-subtree) it declares its queue and
binds it to the routing keys of its subtrees and of the control messages;
the queue then misses the other subtrees' events, so a gap in seq is no
loss (a loss always brings a FULLSYNC) and reads nothing. A rename within
the containers also moves the entry's descendants in the mirror (the directory
moves them without events of their own); a move out deletes the entry and its
descendants. A move in brings only the entry itself: its children, if any,
arrive with the next full read.
"""
import argparse
import collections
import json
import logging
import os
import re
import signal
import sqlite3
import sys
import time

import ldap
import ldap.dn
from ldap.controls import SimplePagedResultsControl

CONTAINERS = ("users", "computers", "orgunits", "groups", "hostgroups")
FULLSYNC = b'{"op_type": "FULLSYNC"}'
ALIVE = b'{"op_type": "ALIVE"}'
# Add events carry these besides the user attributes, so the mirror keeps them
# too and asks for them in a full read.
KEPT_OPERATIONAL = ("creatorsName", "createTimestamp", "modifiersName", "modifyTimestamp",
                    "nsUniqueId")
# How many applied message_ids to remember for spotting redeliveries. `seq`
# catches older ones; this only has to cover what a broker may hand out twice.
REMEMBERED_IDS = 100_000
# How many earlier runs to remember, all origins together: one per restart.
REMEMBERED_RUNS = 1000
# How many csns to remember with the origin that owns them. The copies of one
# change from several suppliers come within moments of each other.
REMEMBERED_CSNS = 100_000
SCHEMA = (
    """CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY, dn TEXT NOT NULL,
                                          ndn TEXT NOT NULL, attrs TEXT NOT NULL)""",
    "CREATE INDEX IF NOT EXISTS entries_ndn ON entries (ndn)",
    # The newest run of each origin and the last seq applied from it; run_id
    # NULL for a plug-in that sends none, seq NULL after a FULLSYNC.
    "CREATE TABLE IF NOT EXISTS run_position (origin TEXT PRIMARY KEY, run_id TEXT, seq INTEGER)",
    # Runs an origin has left behind, to tell their late copies from a new run.
    """CREATE TABLE IF NOT EXISTS old_runs (n INTEGER PRIMARY KEY AUTOINCREMENT,
                                           origin TEXT NOT NULL, run_id TEXT NOT NULL,
                                           UNIQUE (origin, run_id))""",
    """CREATE TABLE IF NOT EXISTS applied (n INTEGER PRIMARY KEY AUTOINCREMENT,
                                          message_id TEXT UNIQUE NOT NULL)""",
    """CREATE TABLE IF NOT EXISTS csn_owner (n INTEGER PRIMARY KEY AUTOINCREMENT,
                                            csn TEXT UNIQUE NOT NULL, origin TEXT NOT NULL)""",
    "CREATE TABLE IF NOT EXISTS stats (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
)
log = logging.getLogger("mirror")


Headers = collections.namedtuple("Headers", "origin run_id seq csn entry_uuid")


def read_headers(headers):
    """The headers the mirror uses, None where absent. ValueError if one has
    the wrong type: acting on it could skip or apply a change wrongly."""
    headers = headers or {}
    values = {}
    for name in Headers._fields:
        value = headers.get(name)
        if name == "seq":  # pika's 64-bit integers subclass int; bool does too, but is no seq
            ok = isinstance(value, int) and not isinstance(value, bool) and value >= 1
        else:  # text; pika hands over bytes it could not decode
            ok = isinstance(value, str) and value != ""
        if value is not None and not ok:
            raise ValueError("header %s is %r, not %s" % (
                name, value, "a positive integer" if name == "seq" else "text"))
        values[name] = value
    if values["csn"] is not None and values["origin"] is None:
        raise ValueError("header csn comes without origin")
    return Headers(**values)


def normalize_dn(dn):
    """Case and blanks aside, as the directory compares DNs."""
    try:
        rdns = ldap.dn.str2dn(dn)
    except ldap.DECODING_ERROR:
        return dn.strip().lower()
    return ldap.dn.dn2str([[(t.lower(), v.lower(), f) for t, v, f in rdn] for rdn in rdns])


def rebase_dn(dn, old_parent, new_parent):
    """dn lies below old_parent: the same DN below new_parent."""
    depth = len(ldap.dn.str2dn(old_parent))
    return ldap.dn.dn2str(ldap.dn.str2dn(dn)[:-depth] + ldap.dn.str2dn(new_parent))


def as_text(value):
    # The plug-in writes a modify value that is itself JSON as JSON: turn it
    # back into text (compact; its original spacing is not recoverable).
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"),
                                                           ensure_ascii=False)


class Mirror:
    """The SQLite copy and the consumer's position; knows nothing of the network."""

    def __init__(self, path, base="dc=lab", excluded=(), subtrees=()):
        self.db = sqlite3.connect(path, isolation_level=None)  # explicit BEGIN/COMMIT
        # WAL: readers (reports, the chaos check) don't block the writer.
        self.db.execute("PRAGMA journal_mode=WAL")
        self.in_transaction = False
        self.begin()
        for statement in SCHEMA:
            self.db.execute(statement)
        if self.db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                           "AND name = 'position'").fetchone():
            # A database of the previous version (or one it opened since):
            # its positions, one per origin, are those of events without run_id.
            self.db.execute("DELETE FROM run_position")
            self.db.execute("INSERT INTO run_position (origin, seq) SELECT origin, seq FROM position")
            self.db.execute("DROP TABLE position")
        self.commit()
        self.scopes = [normalize_dn(s) for s in subtrees or container_bases(base)]
        self.excluded = {t.lower() for t in excluded}

    # --- transactions, position, counters ----------------------------------

    def begin(self):
        if not self.in_transaction:
            self.db.execute("BEGIN IMMEDIATE")
            self.in_transaction = True

    def commit(self):
        if self.in_transaction:
            self.db.execute("COMMIT")
            self.in_transaction = False

    def rollback(self):
        if self.in_transaction:
            self.db.execute("ROLLBACK")
            self.in_transaction = False

    def seen(self, message_id):
        return self.db.execute("SELECT 1 FROM applied WHERE message_id = ?",
                               (message_id,)).fetchone() is not None

    def keep_last(self, table, cur, keep):
        """After an insert into table (column n counting up): every 1000th
        row, forget those older than the last `keep`."""
        if cur.rowcount == 1 and cur.lastrowid % 1000 == 0:  # lastrowid is of a row added
            self.db.execute("DELETE FROM %s WHERE n <= ?" % table, (cur.lastrowid - keep,))

    def remember(self, message_id):
        self.begin()
        cur = self.db.execute("INSERT OR IGNORE INTO applied (message_id) VALUES (?)", (message_id,))
        self.keep_last("applied", cur, REMEMBERED_IDS)

    def position(self, origin):
        """(run_id, last seq) of the origin's newest run, or None."""
        return self.db.execute("SELECT run_id, seq FROM run_position WHERE origin = ?",
                               (origin,)).fetchone()

    def set_position(self, origin, run_id, seq):
        """run_id is the origin's newest run, seq the last applied from it
        (None: counting starts afresh); the run it follows becomes an old one."""
        self.begin()
        row = self.position(origin)
        if row is not None and row[0] is not None and row[0] != run_id:
            cur = self.db.execute("INSERT OR IGNORE INTO old_runs (origin, run_id) VALUES (?, ?)",
                                  (origin, row[0]))
            self.keep_last("old_runs", cur, REMEMBERED_RUNS)
        self.db.execute("INSERT OR REPLACE INTO run_position VALUES (?, ?, ?)", (origin, run_id, seq))

    def old_run(self, origin, run_id):
        return self.db.execute("SELECT 1 FROM old_runs WHERE origin = ? AND run_id = ?",
                               (origin, run_id)).fetchone() is not None

    def csn_owner(self, csn, origin):
        """The origin whose events of this change are applied: the first one
        seen with it, which is origin if none was."""
        row = self.db.execute("SELECT origin FROM csn_owner WHERE csn = ?", (csn,)).fetchone()
        if row is not None:
            return row[0]
        self.begin()
        cur = self.db.execute("INSERT INTO csn_owner (csn, origin) VALUES (?, ?)", (csn, origin))
        self.keep_last("csn_owner", cur, REMEMBERED_CSNS)
        return origin

    def forget_positions(self):
        """Every origin's next event starts counting afresh."""
        self.begin()
        self.db.execute("UPDATE run_position SET seq = NULL")

    def count(self, name, by=1):
        self.begin()
        self.db.execute("INSERT INTO stats VALUES (?, ?) ON CONFLICT(name) DO UPDATE "
                        "SET value = value + excluded.value", (name, by))

    def stats(self):
        return dict(self.db.execute("SELECT name, value FROM stats"))

    def initialized(self):
        return self.stats().get("full_reads", 0) > 0

    # --- entries ---------------------------------------------------------------

    def in_scope(self, ndn):
        return any(ndn == s or ndn.endswith("," + s) for s in self.scopes)

    def clean(self, attrs):
        """Attributes as the mirror keeps them: lower-case types, text values,
        no duplicates, without excluded types."""
        out = {}
        for name, values in attrs.items():
            name = name.lower()
            if name.split(";")[0] in self.excluded:
                continue
            kept = out.setdefault(name, [])
            for v in values:
                v = as_text(v)
                if v not in kept:
                    kept.append(v)
        return out

    def find(self, uuid, dn):
        if uuid:
            row = self.db.execute("SELECT key, dn, attrs FROM entries WHERE key = ?", (uuid,)).fetchone()
        else:
            row = self.db.execute("SELECT key, dn, attrs FROM entries WHERE ndn = ?",
                                  (normalize_dn(dn),)).fetchone()
        return (row[0], row[1], json.loads(row[2])) if row else None

    def put(self, key, dn, attrs):
        self.begin()
        self.db.execute("INSERT OR REPLACE INTO entries VALUES (?, ?, ?, ?)",
                        (key, dn, normalize_dn(dn), json.dumps(attrs, sort_keys=True)))

    def descendants(self, dn):
        suffix = "," + normalize_dn(dn)
        rows = self.db.execute("SELECT key, dn, ndn FROM entries WHERE ndn LIKE ?",
                               ("%" + suffix.replace("%", "_"),))
        return [(key, dn) for key, dn, ndn in rows if ndn.endswith(suffix)]

    def replace_all(self, entries):
        """entries: (uuid, dn, raw attrs) from a full read."""
        self.begin()
        self.db.execute("DELETE FROM entries")
        for uuid, dn, attrs in entries:
            self.put(uuid or "dn:" + normalize_dn(dn), dn, self.clean(attrs))

    # --- events ----------------------------------------------------------------

    def apply(self, event, uuid=None):
        """Applies one change event (parsed JSON) inside the open transaction.
        Safe to apply to a copy that already holds the change or a later one."""
        if len(event) == 1 and "op_type" not in event:  # modify: {"<n>": {...}}
            event = next(iter(event.values()))
        kind, dn = event.get("op_type"), event.get("dn", "")
        key = uuid or "dn:" + normalize_dn(dn)
        if kind == "add":
            if self.in_scope(normalize_dn(dn)):
                self.put(key, dn, self.clean(event.get("arg") or {}))
        elif kind == "modify":
            self.modify(uuid, dn, event.get("op"), event.get("arg") or {})
        elif kind == "delete":
            self.begin()
            if uuid:
                self.db.execute("DELETE FROM entries WHERE key = ?", (uuid,))
            self.db.execute("DELETE FROM entries WHERE ndn = ?", (normalize_dn(dn),))
        elif kind == "modrdn":
            self.rename(uuid, dn, event.get("newdn", ""), event.get("arg") or {})
        else:
            log.warning("unknown event %r: ignored", kind)

    def modify(self, uuid, dn, op, arg):
        row = self.find(uuid, dn)
        if row is None:  # a later full read or event brings the entry
            return
        key, dn_now, attrs = row
        for name, values in arg.items():
            name = name.lower()
            if name.split(";")[0] in self.excluded:
                continue  # excluded types come with no values: nothing to apply
            values = [as_text(v) for v in values]
            have = attrs.get(name, [])
            if op == "ADD":
                have = have + [v for v in values if v not in have]
            elif op == "REPLACE":
                have = list(dict.fromkeys(values))
            elif op == "DELETE" and not values:
                have = []
            elif op == "DELETE":
                for v in values:
                    if v in have:
                        have = [h for h in have if h != v]
                    else:  # most syntaxes compare values without regard to case
                        have = [h for h in have if h.lower() != v.lower()]
            else:
                continue  # "NO OPERATION": a code the plug-in did not know
            if have:
                attrs[name] = have
            else:
                attrs.pop(name, None)
        self.put(key, dn_now, attrs)

    def rename(self, uuid, old_dn, new_dn, arg):
        new_in = self.in_scope(normalize_dn(new_dn))
        self.begin()
        if self.in_scope(normalize_dn(old_dn)):
            # The directory moved the descendants along, without events.
            for key, dn in self.descendants(old_dn):
                if new_in:
                    dn = rebase_dn(dn, old_dn, new_dn)
                    self.db.execute("UPDATE entries SET dn = ?, ndn = ? WHERE key = ?",
                                    (dn, normalize_dn(dn), key))
                else:
                    self.db.execute("DELETE FROM entries WHERE key = ?", (key,))
            row = self.find(uuid, old_dn)
            if row is not None:
                self.db.execute("DELETE FROM entries WHERE key = ?", (row[0],))
        if new_in:  # within the containers, or a move in: the entry as it is now
            self.put(uuid or "dn:" + normalize_dn(new_dn), new_dn, self.clean(arg))


def container_bases(base):
    return ["cn=%s,cn=accounts,%s" % (c, base) for c in CONTAINERS]


def routing_name(subtree):
    """The routing name the plug-in gives a SUBTREE base: its first RDN's
    value in lower case, each character outside [a-z0-9_-] written '_'."""
    return re.sub(r"[^a-z0-9_-]", "_", ldap.dn.str2dn(subtree)[0][0][1].lower())


def read_directory(uri, bind_dn, password, bases, page_size=500, between_pages=None):
    """Every entry at or below `bases` as (nsUniqueId, dn, attrs), with paged
    searches so that a large directory needs no raised size limit."""
    conn = ldap.initialize(uri)
    conn.set_option(ldap.OPT_NETWORK_TIMEOUT, 10)
    conn.set_option(ldap.OPT_TIMEOUT, 60)
    conn.simple_bind_s(bind_dn, password)
    out = []
    try:
        for subtree in bases:
            page = SimplePagedResultsControl(True, size=page_size, cookie="")
            while True:
                try:
                    msgid = conn.search_ext(subtree, ldap.SCOPE_SUBTREE,
                                            "(objectClass=*)", ["*", *KEPT_OPERATIONAL],
                                            serverctrls=[page])
                    _, results, _, controls = conn.result3(msgid, timeout=120)
                except ldap.NO_SUCH_OBJECT:
                    break
                for dn, raw in results:
                    if dn is None:  # a referral
                        continue
                    attrs = {t: [v.decode("utf-8", "replace") for v in vs] for t, vs in raw.items()}
                    uuid = next((v[0] for t, v in attrs.items() if t.lower() == "nsuniqueid"), None)
                    out.append((uuid, dn, attrs))
                cookie = next((c.cookie for c in controls
                               if c.controlType == SimplePagedResultsControl.controlType), b"")
                if not cookie:
                    break
                page.cookie = cookie
                if between_pages:
                    between_pages()
    finally:
        conn.unbind_s()
    return out


class Consumer:
    """Reads the queue and keeps the Mirror up to date."""

    BATCH = 500          # messages per transaction at most
    BATCH_SECONDS = 0.5  # and no older than this when acknowledged

    def __init__(self, args):
        self.args = args
        self.mirror = Mirror(args.db, args.base, args.exclude_attributes.split(",")
                             if args.exclude_attributes else (), args.subtree)
        self.bases = args.subtree or container_bases(args.base)
        self.stopping = False
        self.unacked = None  # delivery tag of the last message in the open batch
        self.batch_size = 0
        self.batch_started = 0.0

    # --- acknowledgements --------------------------------------------------------

    def flush(self):
        """Commit the open batch, then acknowledge it: never the other way round."""
        self.mirror.commit()
        if self.unacked is not None:
            self.channel.basic_ack(self.unacked, multiple=True)
        self.unacked, self.batch_size = None, 0

    def done_with(self, tag):
        if self.unacked is None:
            self.batch_started = time.monotonic()
        self.unacked = tag
        self.batch_size += 1

    # --- full read ---------------------------------------------------------------

    def full_read(self, why):
        """Read the containers (retrying while the directory is away), then
        replace the mirror in the open transaction; the caller commits."""
        a = self.args
        delay = 1
        while True:
            try:
                t0 = time.monotonic()
                # Sleeping through the connection keeps its heartbeats going.
                entries = read_directory(a.ldap_uri, a.bind_dn, a.password, self.bases,
                                         between_pages=lambda: self.connection.sleep(0))
                break
            except ldap.LDAPError as e:
                if self.stopping:
                    raise KeyboardInterrupt from e
                log.warning("full read (%s) failed: %s; again in %ds", why, e, delay)
                self.connection.sleep(delay)
                delay = min(delay * 2, 10)
        self.mirror.replace_all(entries)
        self.mirror.count("full_reads")
        self.mirror.count("full_reads_" + why)
        log.info("full read (%s): %d entries in %.1fs", why, len(entries), time.monotonic() - t0)

    # --- one message -------------------------------------------------------------

    def handle(self, tag, props, body):
        m = self.mirror
        mid = props.message_id
        if body == ALIVE or (mid and m.seen(mid)):
            self.done_with(tag)  # nothing to apply; acknowledged with the batch
            return
        if body == FULLSYNC:
            self.flush()
            m.count("fullsyncs")
            self.full_read("fullsync")
            # Events before a FULLSYNC may be missing, so the next one of its
            # origin may skip numbers: counting starts afresh there. An older
            # plug-in's FULLSYNC names no origin: afresh everywhere.
            try:
                h = read_headers(props.headers)
            except ValueError as e:
                log.error("FULLSYNC %s: %s: counting starts afresh for every origin", mid, e)
                m.count("bad_headers")
                h = None
            if h is None or h.origin is None:
                m.forget_positions()
            elif h.run_id is None or not m.old_run(h.origin, h.run_id):  # not a late copy
                m.set_position(h.origin, h.run_id, None)
            if mid:
                m.remember(mid)
            self.done_with(tag)
            self.flush()
            return
        try:
            event = json.loads(body)
        except ValueError:
            log.error("message %s is not JSON: dropped", mid)
            self.done_with(tag)
            return
        try:
            h = read_headers(props.headers)
        except ValueError as e:
            # Its seq is not recorded, so the run's next event shows a gap
            # and brings a full read that holds this change.
            log.error("message %s: %s: dropped", mid, e)
            m.count("bad_headers")
            self.done_with(tag)
            return
        origin, seq, last = h.origin, h.seq, None
        if origin is not None and seq is not None:
            row = m.position(origin)
            if row is not None and row[0] == h.run_id:  # the origin's newest run
                last = row[1]
            elif h.run_id is not None and m.old_run(origin, h.run_id):
                # A copy, or a change the full read of the newer run's
                # FULLSYNC holds: applied now, it would undo later ones.
                m.count("old_run_skipped")
                self.done_with(tag)
                return
            # else a new run (or the origin's first event): counting starts
            # afresh; a restart begins with a FULLSYNC, which reads in full.
        if last is not None and seq <= last:
            m.count("old_seq_skipped")
            self.done_with(tag)
            return
        if last is not None and seq > last + 1 and not self.args.per_subtree:
            log.warning("seq %d after %d from %s: changes were lost", seq, last, origin)
            self.flush()
            m.count("seq_gaps")
            self.full_read("seq_gap")
        if h.csn is not None and m.csn_owner(h.csn, origin) != origin:
            # Another supplier's copy of a change already applied (or to be
            # applied from the owner's stream). Its position is still kept, or
            # the origin's next event would look like a gap.
            m.count("copies_skipped")
        else:  # all events of one modify share its csn: the owner's all apply
            m.apply(event, h.entry_uuid)
            m.count("events_applied")
        if origin is not None and seq is not None:
            m.set_position(origin, h.run_id, seq)
        if mid:
            m.remember(mid)
        self.done_with(tag)
        if self.batch_size >= self.BATCH:
            self.flush()

    # --- the loop ----------------------------------------------------------------

    def connect(self):
        import pika  # here, so that the Mirror class can be used without pika
        a = self.args
        if a.amqp_url:
            params = pika.URLParameters(a.amqp_url)
        else:
            params = pika.ConnectionParameters(host=a.amqp_host, port=a.amqp_port,
                                               credentials=pika.PlainCredentials("guest", "guest"))
        self.connection = pika.BlockingConnection(params)
        self.channel = self.connection.channel()
        self.channel.basic_qos(prefetch_count=2 * self.BATCH)
        if a.per_subtree:
            names = [routing_name(s) for s in a.subtree] if a.subtree else list(CONTAINERS)
            self.channel.queue_declare(a.queue, durable=True)
            for name in names + ["control"]:
                self.channel.queue_bind(a.queue, a.exchange, routing_key="%s.%s" % (a.routing_key, name))

    def run(self):
        import pika.exceptions
        delay = 1
        while not self.stopping:
            try:
                self.connect()
                delay = 1
                log.info("connected; consuming %s", self.args.queue)
                if not self.mirror.initialized():
                    self.full_read("start")
                    self.flush()
                for method, props, body in self.channel.consume(self.args.queue, inactivity_timeout=0.2):
                    if self.stopping:
                        break
                    if method is not None:
                        self.handle(method.delivery_tag, props, body)
                    if self.unacked is not None and (
                            method is None or time.monotonic() - self.batch_started > self.BATCH_SECONDS):
                        self.flush()
                self.flush()
                self.connection.close()
            except (pika.exceptions.AMQPError, OSError) as e:
                # What was not acknowledged comes again; what was not committed
                # is undone, so the two never disagree.
                self.mirror.rollback()
                self.unacked, self.batch_size = None, 0
                if not self.stopping:
                    log.warning("broker connection lost (%r); again in %ds", e, delay)
                    time.sleep(delay)
                    delay = min(delay * 2, 5)


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="mirror", description=__doc__.splitlines()[0])
    env = os.environ.get
    p.add_argument("--db", default=os.path.join(env("DIRMIRROR_RUN", "/tmp/dirmirror-run"), "mirror.db"))
    p.add_argument("--amqp-url", help="amqp://user:password@host:port/vhost (overrides host and port)")
    p.add_argument("--amqp-host", default=env("DIRMIRROR_AMQP_HOST", "127.0.0.1"))
    p.add_argument("--amqp-port", type=int, default=int(env("DIRMIRROR_AMQP_PORT", "5672")))
    p.add_argument("--queue", default="dirmirror.events")
    p.add_argument("--ldap-uri", default="ldap://127.0.0.1:%s" % env("DIRMIRROR_LDAP_PORT", "3389"))
    p.add_argument("--bind-dn", default="cn=Directory Manager")
    p.add_argument("--password", default=env("DIRMIRROR_DM_PASSWORD", "dirmirror-admin"))
    p.add_argument("--base", default="dc=lab")
    p.add_argument("--exclude-attributes", default=env("DIRMIRROR_EXCLUDE_ATTRIBUTES", ""),
                   help="the plug-in's EXCLUDE_ATTRIBUTES: never kept in the mirror")
    p.add_argument("--subtree", action="append", default=[], metavar="DN",
                   help="a base of the plug-in's SUBTREE, repeated for each (default: the five containers)")
    p.add_argument("--per-subtree", action="store_true",
                   help="the plug-in routes per subtree: bind --queue to these subtrees and control")
    p.add_argument("--exchange", default="dirmirror", help="the plug-in's RABBIT_EXCHANGE")
    p.add_argument("--routing-key", default="ldap.changes", help="the plug-in's RABBIT_ROUTINGKEY")
    a = p.parse_args(argv)
    for subtree in a.subtree:
        try:
            if not ldap.dn.str2dn(subtree):
                raise ldap.DECODING_ERROR
        except ldap.DECODING_ERROR:
            p.error("--subtree %r is not a DN" % subtree)
    return a


def main():
    logging.basicConfig(level=logging.INFO, format="%(asctime)s mirror: %(message)s")
    logging.getLogger("pika").setLevel(logging.CRITICAL)  # its own lines repeat ours
    consumer = Consumer(parse_args())

    def stop(_signum, _frame):
        consumer.stopping = True
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        consumer.run()
    except KeyboardInterrupt:  # stopped during a full read: nothing was committed
        consumer.mirror.rollback()
    log.info("stopped; %s", json.dumps(consumer.mirror.stats(), sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
