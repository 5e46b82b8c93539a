"""export: the tree it writes for each format, its dict, argument checks in
their order, directory creation and its failures, and the round trip through
import_memory into a fresh store."""
import json
import os

import pytest

import halvane_db
from _helpers import check_raises

INVARIANT = ("The index is derived; this causal projection plus the WAL are the source of truth. "
             "Delete the index and rebuild \u2014 no memory is lost.")
ORGANIZATION = "By causal root: one lineage tree per file, caused_by shown inline."


def open_db(path):
    return halvane_db.HalvaneDB(str(path), embedding="none")


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_empty_tenant_exports_manifest_and_empty_records(db, tmp_path):
    out = tmp_path / "out"
    result = db.export(str(out), "acme")
    assert list(result.items()) == [("out_dir", str(out)), ("files_written", 2),
                                    ("record_count", 0), ("root_count", 0),
                                    ("chain_intact", True)]
    assert tree(out) == ["MANIFEST.json", "records.json"]
    assert (out / "records.json").read_text() == "[]"
    manifest_text = (out / "MANIFEST.json").read_text()
    assert not manifest_text.endswith("\n")
    manifest = json.loads(manifest_text)
    assert list(manifest.items()) == [
        ("orvi_export_version", 1), ("tenant_id", "acme"), ("record_count", 0),
        ("root_count", 0), ("chain_head", None), ("chain_intact", True),
        ("invariant", INVARIANT), ("organization", ORGANIZATION)]


@pytest.fixture
def family(db):
    root = db.write(tenant_id="acme", payload='{"text": "root"}', tags=["a", "b"])
    child = db.write(tenant_id="acme", payload='{"text": "child"}', caused_by=[root])
    gone = db.write(tenant_id="acme", payload='{"text": "gone"}', caused_by=[root])
    db.soft_delete(gone)
    db.write(tenant_id="beta", payload='{"text": "other tenant"}')
    return root, child, gone


@pytest.mark.parametrize("fmt,kinds", [
    (None, {"lineage", "records.json", "MANIFEST.json"}),
    ("BOTH", {"lineage", "records.json", "MANIFEST.json"}),
    ("json", {"records.json", "MANIFEST.json"}),
    ("JSON", {"records.json", "MANIFEST.json"}),
    ("md", {"lineage", "MANIFEST.json"}),
    ("Markdown", {"lineage", "MANIFEST.json"}),
])
def test_formats_choose_the_files(db, family, tmp_path, fmt, kinds):
    root, child, gone = family
    out = tmp_path / "out"
    result = db.export(str(out), "acme") if fmt is None else db.export(str(out), "acme", format=fmt)
    files = tree(out)
    assert {f.split("/")[0] for f in files} == kinds
    assert result["files_written"] == len(files)
    assert (result["record_count"], result["root_count"]) == (2, 1)
    if "lineage" in kinds:
        assert [f for f in files if f.startswith("lineage/")] == [f"lineage/{root[:8]}.md"]
        body = (out / "lineage" / f"{root[:8]}.md").read_text()
        assert body.startswith(f"# Lineage `{root[:8]}`\n\n_tenant: `acme`_\n\n> Causal projection")
        assert f"- **[0] `{root[:8]}`** `a` `b`\n  - caused_by: root\n" in body
        assert f"  - **[1] `{child[:8]}`**\n    - caused_by: `{root[:8]}`\n" in body
        assert body.count("- **[") == 2 and "gone" not in body
    if "records.json" in kinds:
        records = json.loads((out / "records.json").read_text())
        assert [r["event_id"] for r in records] == [child, root]
        assert all(list(r) == sorted(r) and r["deleted_at"] is None for r in records)


def test_round_trip_into_a_fresh_store(db, family, tmp_path):
    root, child, _ = family
    out = tmp_path / "export"
    db.export(str(out), "acme", "json")

    fresh = open_db(tmp_path / "fresh")
    report = json.loads(fresh.import_memory(str(out)))
    assert report["imported"] == 2
    assert report["chain_intact_after"] is True
    for eid in (root, child):
        assert fresh.get(eid) == db.get(eid)
    again = tmp_path / "again"
    fresh.export(str(again), "acme", "json")
    assert (again / "records.json").read_text() == (out / "records.json").read_text()
    assert json.loads((again / "MANIFEST.json").read_text()) == \
        json.loads((out / "MANIFEST.json").read_text())


def test_export_replaces_its_files_and_keeps_others(db, family, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "records.json").write_text("stale" * 1000)
    (out / "keep.txt").write_text("mine")
    db.export(str(out), "acme", "json")
    assert json.loads((out / "records.json").read_text())[0]["tenant_id"] == "acme"
    assert (out / "keep.txt").read_text() == "mine"


def test_relative_and_nested_out_dirs_are_created(db, family, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = db.export("rel/deep/out", "acme", "json")
    assert result["out_dir"] == "rel/deep/out"
    assert tree(tmp_path / "rel") == ["deep/out/MANIFEST.json", "deep/out/records.json"]


@pytest.mark.parametrize("args,exc,message", [
    (("OUT", "acme", "xml"), ValueError,
     "format must be 'markdown', 'json', or 'both', got: \"xml\""),
    (("OUT", "bad tenant", "x\"y"), ValueError,
     "format must be 'markdown', 'json', or 'both', got: \"x\\\"y\""),
    (("OUT", "bad tenant"), halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ..."),
    ((5, "acme"), TypeError, "..."),
    (("OUT", "acme", None), TypeError, "..."),
])
def test_argument_errors_write_nothing(db, tmp_path, args, exc, message):
    out = tmp_path / "out"
    args = tuple(str(out) if a == "OUT" else a for a in args)
    check_raises(lambda: db.export(*args), exc, message)
    assert not out.exists()


def test_unwritable_targets_raise_runtime_errors(db, family, tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("x")
    check_raises(lambda: db.export(str(plain), "acme", "json"), RuntimeError,
                 f'export: create_dir "{plain}" failed: File exists (os error 17)')
    check_raises(lambda: db.export(str(plain), "acme"), RuntimeError,
                 f'export: create_dir "{plain}/lineage" failed: Not a directory (os error 20)')
    blocked = tmp_path / "blocked"
    (blocked / "MANIFEST.json").mkdir(parents=True)
    check_raises(lambda: db.export(str(blocked), "acme", "json"), RuntimeError,
                 f'export: write "{blocked}/MANIFEST.json" failed: Is a directory (os error 21)')
    # Files written before the failure stay; no manifest marks it finished.
    assert (blocked / "records.json").exists()
