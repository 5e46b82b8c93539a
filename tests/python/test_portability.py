"""import_memory and reembed: the records.json round trip with identical ids
and hashes, idempotent re-import, whole-file refusal of crafted files (bad
tenant ids, dates beyond the clock-skew guard), crash survival, and the
embedding backfill."""
import json
import os

import pytest

import halvane_db
from _helpers import check_raises
from export_records import full_record, link_chain, wal_records, write_export

NOTE = ("Records restored with original event_id, timestamps, and causal + chain links "
        "preserved; re-import is idempotent by event_id.")
DAY_MS = 86_400_000


def open_db(path, **kw):
    kw.setdefault("embedding", "none")
    return halvane_db.HalvaneDB(str(path), **kw)


def make_source(path):
    """A store with two tenants, causal links, a typed record and an
    idempotency key; returns its ids and records (as its log holds them)."""
    src = open_db(path)
    a = src.write(tenant_id="acme", payload='{"text": "alpha", "b": [1, 2]}', tags=["t1"])
    b = src.write(tenant_id="acme", payload='{"text": "beta"}', caused_by=[a],
                  idempotency_key="k-1")
    c = src.write(tenant_id="beta", payload='{"text": "gamma"}')
    env = {"kind": "observation", "status": "observed", "source": "s", "subject": "alpha",
           "observed_at": {"wall_ms": 5, "logical": 0}, "confidence": 0.5,
           "validity": {"valid_from": {"wall_ms": 0, "logical": 0}, "valid_until": None},
           "provenance": None, "relationships": []}
    d = src.write_epistemic("acme", "user", '{"x": 1}', json.dumps(env), "me", [b])
    dicts = {i: src.get(i) for i in (a, b, c, d)}
    del src
    return dicts, wal_records(path)


def test_round_trip_and_reimport(tmp_path):
    dicts, records = make_source(tmp_path / "src")
    assert len(records) == 4
    export = write_export(tmp_path / "export", records)

    db = open_db(tmp_path / "dst")
    report = json.loads(db.import_memory(export))
    assert list(report) == ["imported", "skipped_duplicates", "reembedded", "tenants",
                            "chain_intact_after", "chain_feature_enabled", "note"]
    assert report == {"imported": 4, "skipped_duplicates": 0, "reembedded": 0,
                      "tenants": ["acme", "beta"], "chain_intact_after": True,
                      "chain_feature_enabled": True, "note": NOTE}
    for eid, want in dicts.items():
        assert db.get(eid) == want
    # Identical ids, timestamps, links and hashes, as the target logged them.
    mine = {r["event_id"]: r for r in wal_records(tmp_path / "dst")}
    for r in records:
        got = mine[r["event_id"]]
        for key in ("timestamp", "write_ts", "caused_by", "chain_hash", "prev_chain_hash",
                    "payload", "idempotency_key", "tags"):
            assert got[key] == r[key], key
        assert got["commit_ts"] == r["write_ts"]  # exported uncommitted: imported committed
    for tenant in ("acme", "beta"):
        assert db.recall_consistency_check(tenant)["intact"] is True
    assert db.causes_of(records[1]["event_id"]) == records[1]["caused_by"]

    again = json.loads(db.import_memory(export))
    assert again == {"imported": 0, "skipped_duplicates": 4, "reembedded": 0, "tenants": [],
                     "chain_intact_after": True, "chain_feature_enabled": False, "note": NOTE}

    # New writes extend the restored chain, also after a crash (no drain).
    del db
    db = open_db(tmp_path / "dst")
    for eid, want in dicts.items():
        assert db.get(eid) == want
    db.write(tenant_id="acme", payload="{}")
    assert db.recall_consistency_check("acme")["intact"] is True
    with pytest.raises(halvane_db.IdempotencyConflictError):
        db.write(tenant_id="acme", idempotency_key="k-1")


def crafted(tmp_path, bad):
    good = full_record("acme", {"n": 1}, 1_000_000)
    link_chain([good])
    return good, write_export(tmp_path / "crafted", [good, bad])


REFUSED = [
    ({"tenant_id": "../../escape"}, halvane_db.InvalidTenantIdError,
     'import_memory: Invalid tenant ID: tenant ID contains invalid characters: "../../escape" '
     "(only [a-zA-Z0-9_-] allowed)"),
    ({"tenant_id": ""}, halvane_db.InvalidTenantIdError,
     "import_memory: Invalid tenant ID: tenant ID must not be empty"),
    ({"tenant_id": "t" * 129}, halvane_db.InvalidTenantIdError,
     "import_memory: Invalid tenant ID: tenant ID must be at most 128 characters, got 129"),
    ({"future": True}, halvane_db.InputValidationError,
     "import_memory: Input validation failed: record ..."),
]


@pytest.mark.parametrize("change,exc,message", REFUSED)
def test_crafted_file_is_refused_with_nothing_written(tmp_path, change, exc, message):
    db = open_db(tmp_path / "dst")
    if change.pop("future", False):
        now = int(db.get(db.write(tenant_id="seed", payload="{}"))["ts"])
        bad = full_record("acme", {"n": 2}, now + 2 * DAY_MS)
    else:
        bad = full_record("acme", {"n": 2}, 2_000_000, **change)
    before = (db.total_records(), db.partition_count())
    good, export = crafted(tmp_path, bad)
    check_raises(lambda: db.import_memory(export), exc, message)
    assert db.get(good["event_id"]) is None and db.get(bad["event_id"]) is None
    assert (db.total_records(), db.partition_count()) == before
    assert not any("escape" in name for name in os.listdir(tmp_path))
    assert not any("escape" in name for name in os.listdir(tmp_path / "dst" / "wal")
                   if os.path.isdir(tmp_path / "dst" / "wal"))
    # The store still opens, and the good record alone imports fine.
    del db
    db = open_db(tmp_path / "dst")
    assert json.loads(db.import_memory(write_export(tmp_path / "ok", [good])))["imported"] == 1


def test_file_errors(tmp_path):
    db = open_db(tmp_path / "dst")
    missing = tmp_path / "nowhere"
    check_raises(lambda: db.import_memory(str(missing)), RuntimeError,
                 f'import_memory: reading "{missing}/records.json" failed: No such file or '
                 "directory (os error 2) (expected a ORVI export directory containing "
                 "records.json)")
    check_raises(lambda: db.import_memory(tmp_path), TypeError, "argument 'in_dir': ...")
    bad = tmp_path / "bad"
    write_export(bad, [])
    prefix = "import_memory: records.json is not a valid ORVI export array: "
    for body in ["{}", "[] x", "[{}]", '[{"event_id": 5}]', "", "[1,]"]:
        (bad / "records.json").write_text(body)
        check_raises(lambda: db.import_memory(str(bad)), ValueError, prefix + "...")
    (bad / "records.json").write_bytes(b"[\xff]")
    check_raises(lambda: db.import_memory(str(bad)), RuntimeError,
                 "import_memory: reading ...")
    (bad / "records.json").write_text(" [ ]\n")
    assert json.loads(db.import_memory(str(bad))) == {
        "imported": 0, "skipped_duplicates": 0, "reembedded": 0, "tenants": [],
        "chain_intact_after": True, "chain_feature_enabled": False, "note": NOTE}
    assert db.total_records() == 0


def test_a_filtered_records_json_alone_imports(tmp_path):
    # Moving a subset of a tenant between stores: the user keeps the records
    # they want in a records.json of a folder of their own, with nothing else
    # of the export.
    src = open_db(tmp_path / "src")
    ids = [src.write(tenant_id="acme", payload=json.dumps({"text": f"r{i}", "keep": i % 2 == 0}))
           for i in range(6)]
    src.export(str(tmp_path / "export"), "acme", "json")
    records = json.loads((tmp_path / "export" / "records.json").read_text())
    kept = [r for r in records if r["payload"]["keep"]]
    subset = tmp_path / "subset"
    subset.mkdir()
    (subset / "records.json").write_text(json.dumps(kept))
    db = open_db(tmp_path / "dst")
    report = json.loads(db.import_memory(str(subset)))
    assert (report["imported"], report["tenants"]) == (3, ["acme"])
    assert sorted(r["event_id"] for r in db.query("acme")) == sorted(ids[0::2])
    assert os.listdir(subset) == ["records.json"]


def test_imported_records_survive_a_crash_below_the_flushed_mark(tmp_path):
    old = [full_record("acme", {"n": i}, 1_000_000 + i) for i in range(3)]
    link_chain(old)
    db = open_db(tmp_path / "dst")
    db.write(tenant_id="acme", payload="{}")
    db.drain()  # the flushed mark is now far newer than the imported records
    db.import_memory(write_export(tmp_path / "e", old))
    del db  # no drain: the records are in the log only
    db = open_db(tmp_path / "dst")
    for r in old:
        assert db.get(r["event_id"]) is not None


def test_record_fields_as_imported(tmp_path):
    uncommitted = full_record("acme", {"observed_at_ms": 7_000}, 1_000_000, committed=False)
    unchained = full_record("beta", {"n": 1}, 1_000_001)
    deleted = full_record("acme", {"n": 2}, 1_000_002, deleted_at={"wall_ms": 1_000_003,
                                                                   "logical": 0})
    db = open_db(tmp_path / "dst")
    report = json.loads(db.import_memory(write_export(tmp_path / "e",
                                                      [deleted, unchained, uncommitted])))
    # Records without hashes break the chain check.
    assert report["chain_intact_after"] is False and report["tenants"] == ["acme", "beta"]
    # An uncommitted export is committed by the import and visible.
    assert [r["event_id"] for r in db.query("acme")] == [uncommitted["event_id"]]
    assert db.get(deleted["event_id"])["deleted_at"] == 1_000_003
    found = db.query_observed_time("acme", 6_000, 8_000)
    assert [r["event_id"] for r in found] == [uncommitted["event_id"]]


def test_reembed_disabled_and_argument_checks(tmp_path):
    db = open_db(tmp_path / "dst")
    db.write(tenant_id="acme", payload='{"text": "hello"}')
    assert json.loads(db.reembed("acme")) == {
        "tenant_id": "acme", "embedder_active": False, "scanned": 0, "embedded": 0,
        "already_embedded": 0, "skipped_no_text": 0, "errors": 0,
        "note": 'No embedder active (embedding disabled). Enable it (e.g. embedding="local") '
                "before backfilling."}
    check_raises(lambda: db.reembed(""), halvane_db.InvalidTenantIdError,
                 "tenant_id: Invalid tenant ID: tenant ID must not be empty")
    check_raises(lambda: db.reembed(None), TypeError, "argument 'tenant_id': ...")


def test_reembed_backfills_once(tmp_path, offline_hub):
    path = tmp_path / "dst"
    db = open_db(path)  # embedding off: records stored without vectors
    for t in ("one", "two"):
        db.write(tenant_id="acme", payload=json.dumps({"text": t}))
    db.drain()
    db.write(tenant_id="acme", payload='{"text": "three"}')
    db.write(tenant_id="acme", payload='{"other": "no text"}')
    del db
    db = open_db(path, embedding=None)  # embedding on (no model: the no-op embedder)
    assert json.loads(db.reembed("empty"))["embedder_active"] is True
    first = json.loads(db.reembed("acme"))
    assert first == {"tenant_id": "acme", "embedder_active": True, "scanned": 4, "embedded": 3,
                     "already_embedded": 0, "skipped_no_text": 1, "errors": 0,
                     "note": "Backfilled 3 of 4 live records; 0 already embedded. Embedding is "
                             "not in the chain hash, so tamper-evident integrity is preserved."}
    second = json.loads(db.reembed("acme"))
    assert (second["embedded"], second["already_embedded"]) == (0, 3)
    assert db.recall_consistency_check("acme")["intact"] is True


# A soft-deleted record is left out of records.json; its chain link travels in
# chain_links.log, so the chain of the imported tenant stays whole wherever
# the deleted record sat, and later writes in the new store extend it.
@pytest.mark.parametrize("deleted", [[0], [2], [4], [1, 3]])
def test_round_trip_after_soft_delete_keeps_the_chain_whole(tmp_path, deleted):
    src = open_db(tmp_path / "src")
    ids = [src.write(tenant_id="acme", payload=json.dumps({"text": f"m{i}"})) for i in range(5)]
    for i in deleted:
        src.soft_delete(ids[i])
    out = tmp_path / "export"
    src.export(str(out), "acme", "json")

    dst = open_db(tmp_path / "dst")
    report = json.loads(dst.import_memory(str(out)))
    assert report["imported"] == 5 - len(deleted)
    assert report["chain_intact_after"] is True
    assert dst.recall_consistency_check("acme")["intact"] is True
    dst.write(tenant_id="acme", payload='{"text": "after"}')
    assert dst.recall_consistency_check("acme")["intact"] is True
    # Again after a restart, and a second import adds nothing.
    dst.drain()
    del dst
    dst = open_db(tmp_path / "dst")
    again = json.loads(dst.import_memory(str(out)))
    assert (again["imported"], again["skipped_duplicates"]) == (0, 5 - len(deleted))
    dst.write(tenant_id="acme", payload='{"text": "after restart"}')
    assert dst.recall_consistency_check("acme")["intact"] is True
    assert [l for l in (tmp_path / "dst" / "sstables" / "purged_links.log").read_text()
            .splitlines() if l] == (out / "chain_links.log").read_text().splitlines()


def export_after_soft_delete(tmp_path):
    """Three records of acme, the middle one soft-deleted, exported as json."""
    src = open_db(tmp_path / "src")
    ids = [src.write(tenant_id="acme", payload=json.dumps({"text": f"m{i}"})) for i in range(3)]
    src.soft_delete(ids[1])
    out = tmp_path / "export"
    src.export(str(out), "acme", "json")
    return out


def test_round_trip_after_soft_delete_still_refuses_an_edited_record(tmp_path):
    out = export_after_soft_delete(tmp_path)
    records = json.loads((out / "records.json").read_text())
    records[0]["payload"] = {"text": "edited"}
    (out / "records.json").write_text(json.dumps(records))
    dst = open_db(tmp_path / "dst")
    check_raises(lambda: dst.import_memory(str(out)), halvane_db.InputValidationError,
                 "import_memory: Input validation failed: record ...")
    assert dst.total_records() == 0


def test_export_without_chain_links_imports_as_before(tmp_path):
    # An export written before chain_links.log existed: the gap shows.
    out = export_after_soft_delete(tmp_path)
    (out / "chain_links.log").unlink()
    dst = open_db(tmp_path / "dst")
    report = json.loads(dst.import_memory(str(out)))
    assert report["imported"] == 2
    assert report["chain_intact_after"] is False
    check = dst.recall_consistency_check("acme")
    assert check["reason"] == "prev_chain_hash does not match previous record's chain_hash"


# A tenant has one hash chain, and imported records keep the hashes they were
# written with: an import into a store that already holds other records of
# the tenant joins two chains. The import reports it, every check of that
# tenant reports it from then on, later writes do not mend it, and no record
# is lost; records of other tenants, or of earlier exports of the same
# source, leave the chain whole.
@pytest.mark.parametrize("before,intact", [
    ("nothing", True),
    ("another tenant's records", True),
    ("an earlier export of the same source", True),
    ("older records of its own", False),
    ("newer records of its own", False),
    ("a soft-deleted record of its own", False),
    ("records imported from another store", False),
])
def test_import_into_a_store_holding_the_tenant_breaks_its_chain_check(tmp_path, before, intact):
    src, dst = open_db(tmp_path / "src"), open_db(tmp_path / "dst")
    exports = iter(range(100))

    def write(db, n, tenant="acme"):
        return [db.write(tenant_id=tenant, payload=json.dumps({"text": f"{tenant} {i}"}))
                for i in range(n)]

    def export(db):
        out = tmp_path / f"export-{next(exports)}"
        db.export(str(out), "acme", "json")
        return str(out)

    def checks():
        return (dst.recall_consistency_check("acme")["intact"],
                json.loads(dst.verify_rebuildable("acme"))["chain_intact"],
                dst.export(str(tmp_path / f"check-{next(exports)}"), "acme", "json")["chain_intact"])

    if before == "older records of its own":
        write(dst, 2)
    exported = write(src, 3)
    if before == "newer records of its own":
        write(dst, 2)
    elif before == "a soft-deleted record of its own":
        dst.soft_delete(write(dst, 1)[0])
    elif before == "another tenant's records":
        write(dst, 2, tenant="globex")
    elif before == "an earlier export of the same source":
        assert json.loads(dst.import_memory(export(src)))["chain_intact_after"] is True
        exported += write(src, 2)
    elif before == "records imported from another store":
        other = open_db(tmp_path / "other")
        write(other, 2)
        assert json.loads(dst.import_memory(export(other)))["chain_intact_after"] is True

    report = json.loads(dst.import_memory(export(src)))
    assert report["tenants"] == ["acme"]
    assert report["chain_intact_after"] is intact
    assert checks() == (intact, intact, intact)
    for eid in exported:
        assert dst.get_scoped(eid, "acme") is not None
    write(dst, 2)
    assert checks() == (intact, intact, intact)
    assert dst.recall_consistency_check("globex")["intact"] is True
