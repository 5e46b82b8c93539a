"""get, get_scoped, query and query_observed_time."""
import json

import pytest

import halvane_db


def write(db, tenant="acme", **kw):
    payload = kw.pop("payload", {})
    return db.write(tenant_id=tenant, payload=json.dumps(payload), **kw)


def ids(records):
    return [r["event_id"] for r in records]


def test_get_and_get_scoped(db):
    mine = write(db, payload={"text": "mine"})
    theirs = write(db, tenant="other")
    assert db.get(theirs)["tenant_id"] == "other"  # tenant-agnostic
    assert db.get_scoped(mine, "acme")["event_id"] == mine
    assert db.get_scoped(theirs, "acme") is None
    assert db.get_scoped(mine.upper(), "acme")["event_id"] == mine
    unknown = "01234567-89ab-cdef-0123-456789abcdef"
    assert db.get(unknown) is None and db.get_scoped(unknown, "acme") is None
    before = db.stats()["reads_get"]
    db.get(mine)
    assert db.stats()["reads_get"] == before + 1


@pytest.mark.parametrize("call,exc,message", [
    (lambda db: db.get("abcd"), ValueError,
     "Invalid event_id: invalid length: expected length 32 for simple format, found 4"),
    (lambda db: db.get_scoped("nope", "a b"), ValueError, "Invalid event_id: ..."),
    (lambda db: db.get_scoped("01234567-89ab-cdef-0123-456789abcdef", ""),
     halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: tenant ID must not be empty"),
    (lambda db: db.get(5), TypeError, "argument 'event_id': ..."),
    (lambda db: db.query("acme", scope="Bad", start_ms=6, end_ms=5), ValueError, "Invalid scope: Bad"),
    (lambda db: db.query("a b", start_ms=6, end_ms=5), ValueError, "start_ms must be <= end_ms"),
    (lambda db: db.query("acme", start_ms=5), ValueError,
     "start_ms and end_ms must be provided together"),
    (lambda db: db.query("a b", end_ms=5), ValueError,
     "start_ms and end_ms must be provided together"),
    (lambda db: db.query("a b"), halvane_db.InvalidTenantIdError, "tenant_id: ..."),
    (lambda db: db.query("acme", limit=-1), OverflowError, "..."),
    (lambda db: db.query("acme", limit=2**64), OverflowError, "..."),
    (lambda db: db.query("acme", limit=None), TypeError, "argument 'limit': ..."),
    (lambda db: db.query("acme", limit=1.0), TypeError, "argument 'limit': ..."),
    (lambda db: db.query("acme", start_ms=-1, end_ms=5), OverflowError, "..."),
    (lambda db: db.query_observed_time("a b", 10, 9), ValueError,
     "observed_start_ms must be <= observed_end_ms"),
    (lambda db: db.query_observed_time("a b", 0, 9, scope="bad"),
     halvane_db.InvalidTenantIdError, "tenant_id: ..."),
    (lambda db: db.query_observed_time("acme", 0, 9, scope="bad"), ValueError, "Invalid scope: bad"),
    (lambda db: db.query_observed_time("acme", 0, 9, tags="x"), TypeError, "argument 'tags': ..."),
    (lambda db: db.query_observed_time("acme", -1, 9), OverflowError, "..."),
    (lambda db: db.query_observed_time("acme", 0), TypeError, "..."),
])
def test_argument_errors(db, call, exc, message):
    with pytest.raises(exc) as e:
        call(db)
    assert type(e.value) is exc
    if message.endswith("..."):
        assert str(e.value).startswith(message[:-3])
    else:
        assert str(e.value) == message


def test_query_order_scope_limit_and_isolation(db):
    a = write(db, scope="user")
    b = write(db)
    c = write(db, scope="user")
    write(db, tenant="other", scope="user")
    assert ids(db.query("acme")) == [c, b, a]
    assert ids(db.query("acme", scope="user")) == [c, a]
    assert ids(db.query("acme", limit=2)) == [c, b]
    assert db.query("acme", limit=0) == []
    assert db.query("nobody") == []
    before = db.stats()["reads_scan"]
    db.query("acme", None, 100, None, None)
    assert db.stats()["reads_scan"] == before + 1


def test_query_window_is_inclusive_milliseconds(db):
    written = [write(db) for _ in range(5)]
    records = {r["event_id"]: r for r in db.query("acme")}
    ts = [records[e]["ts"] for e in written]
    lo, hi = min(ts), max(ts)
    assert sorted(ids(db.query("acme", start_ms=lo, end_ms=hi))) == sorted(written)
    within = [e for e, t in zip(written, ts) if t == lo]
    assert sorted(ids(db.query("acme", start_ms=lo, end_ms=lo))) == sorted(within)
    assert db.query("acme", start_ms=hi + 1, end_ms=hi + 1000) == []
    assert db.query("acme", start_ms=0, end_ms=lo - 1) == []


def test_query_reads_flushed_records_too(db):
    a = write(db)
    db.drain()
    b = write(db)
    assert ids(db.query("acme")) == [b, a]
    assert db.get(a)["event_id"] == a


def test_query_observed_time(db):
    a = write(db, payload={"observed_at_ms": 1000}, tags=["x"])
    b = write(db, payload={"observed_at_ms": 3000, "available_at_ms": 50})
    c = write(db, payload={"observed_at_ms": 2000}, tags=["y", "z"], scope="user")
    e1 = write(db, payload={"observed_at_ms": 2000})
    write(db, payload={"observed_at_ms": -1})
    write(db, payload={"observed_at_ms": 1.5})
    write(db, payload={"text": "no observation"})
    write(db, tenant="other", payload={"observed_at_ms": 2000})
    assert ids(db.query_observed_time("acme", 0, 10_000)) == [b, c, e1, a]
    assert ids(db.query_observed_time("acme", 2000, 2000)) == [c, e1]
    assert ids(db.query_observed_time("acme", 0, 10_000, scope="user")) == [c]
    assert ids(db.query_observed_time("acme", 0, 10_000, tags=["x", "z"])) == [c, a]
    assert ids(db.query_observed_time("acme", 0, 10_000, tags=[])) == [b, c, e1, a]
    assert ids(db.query_observed_time("acme", 0, 10_000, available_as_of_ms=50)) == [b]
    assert db.query_observed_time("acme", 0, 10_000, available_as_of_ms=49) == []
    assert ids(db.query_observed_time("acme", 0, 10_000, limit=2)) == [b, c]
    assert db.query_observed_time("acme", 0, 10_000, limit=0) == []
    before = db.stats()["reads_scan"]
    db.query_observed_time("acme", 0, 1)
    assert db.stats()["reads_scan"] == before + 1


def test_query_observed_time_day_span_cap(db):
    day = 86_400_000
    near = write(db, payload={"observed_at_ms": 36_600 * day})
    write(db, payload={"observed_at_ms": 36_601 * day})
    assert ids(db.query_observed_time("acme", 0, 2**63)) == [near]


RECORD_KEYS = ["event_id", "tenant_id", "run_id", "scope", "mem_type", "pack_id", "payload",
               "tags", "actor", "caused_by", "risk_score", "importance", "deleted_at", "ts"]

# Each written as given, in order; "caused_by" names earlier rows by index.
ROWS = [
    dict(payload={"text": "alpha plain"}),
    dict(payload={"text": "alpha caf\u00e9 \u65e5\u672c \U0001f600", "n": 1.5e-7, "big": 2**63 + 5},
         tags=["\u00fcber", "t"], actor="al\u00efce", run_id="run-\u00e9", pack_id="pack\u2603"),
    dict(payload={"text": "alpha nested", "a": {"b": [1, 2.25, None, True, {"c": "x\"y\\z\n"}]}},
         caused_by=[0, 1], risk_score=0.1, mem_type="long_term", scope="org"),
    dict(payload={"summary": "alpha summary", "f": 0.1, "neg": -0.0, "e": []},
         actor="al\u00efce", importance_hint=0.3, mem_type="summary"),
    dict(payload={}, tags=[], risk_score=1.0, actor="bob"),
]


def test_record_dicts_match_the_exported_records(db, tmp_path):
    written = []
    for row in ROWS:
        kw = dict(row)
        payload = kw.pop("payload")
        if "caused_by" in kw:
            kw["caused_by"] = [written[i] for i in kw["caused_by"]]
        written.append(db.write(tenant_id="acme", payload=json.dumps(payload), **kw))
    db.export(str(tmp_path / "out"), "acme")
    exported = {r["event_id"]: r for r in json.loads((tmp_path / "out" / "records.json").read_text())}
    assert sorted(exported) == sorted(written)

    got = [db.get(i) for i in written]
    by_query = {r["event_id"]: r for r in db.query("acme")}
    recalled = {r["event_id"]: r for r in db.recall("alpha", "acme", budget_tokens=100000)}
    assert len(recalled) >= 4
    for record in got:
        e = exported[record["event_id"]]
        assert list(record) == RECORD_KEYS
        assert json.loads(record["payload"]) == e["payload"]
        expected = {k: e[k] for k in RECORD_KEYS if k not in ("payload", "ts")}
        assert {k: v for k, v in record.items() if k not in ("payload", "ts")} == expected
        assert record["ts"] == e["timestamp"]["wall_ms"]
        for k, v in record.items():
            assert type(v) is type(e.get(k, v)) or v is None or k == "payload"
        assert by_query[record["event_id"]] == record
        if record["event_id"] in recalled:
            ranked = recalled[record["event_id"]]
            assert list(ranked) == RECORD_KEYS + ["score", "pinned", "score_breakdown"]
            assert {k: ranked[k] for k in RECORD_KEYS} == record
            assert list(ranked["score_breakdown"]) == [
                "similarity", "recency", "causal_proximity", "importance", "tag_overlap"]
            assert type(ranked["pinned"]) is bool and type(ranked["score"]) is float

    db.soft_delete(written[0])
    assert type(db.get(written[0])["deleted_at"]) is int
