"""export: the tree it writes for each format, its dict, argument checks in
their order, directory creation and its failures, and the round trip through
import_memory into a fresh store."""
import json
import os

import pytest

import halvane_db
from _helpers import check_raises
from export_records import full_record, write_export

INVARIANT = ("The index is derived; this causal projection plus the WAL are the source of truth. "
             "Delete the index and rebuild \u2014 no memory is lost.")
ORGANIZATION = "By causal root: one lineage tree per file, caused_by shown inline."


def open_db(path):
    return halvane_db.HalvaneDB(str(path), embedding="none")


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def entries(root):
    """Every entry under root, directories with a trailing slash."""
    return sorted(str(p.relative_to(root)) + ("/" if p.is_dir() else "") for p in root.rglob("*"))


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


# chain_links.log carries the link of the soft-deleted record beside
# records.json.
@pytest.mark.parametrize("fmt,kinds", [
    (None, {"lineage", "records.json", "chain_links.log", "MANIFEST.json"}),
    ("BOTH", {"lineage", "records.json", "chain_links.log", "MANIFEST.json"}),
    ("json", {"records.json", "chain_links.log", "MANIFEST.json"}),
    ("JSON", {"records.json", "chain_links.log", "MANIFEST.json"}),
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
        # The only root keeps its eight-digit file name; inside, root and
        # child (written within one minute, so sharing those eight digits)
        # are told apart by their whole ids.
        assert [f for f in files if f.startswith("lineage/")] == [f"lineage/{root[:8]}.md"]
        body = (out / "lineage" / f"{root[:8]}.md").read_text()
        assert body.startswith(f"# Lineage `{root[:8]}`\n\n_tenant: `acme`_\n\n> Causal projection")
        assert f"- **[0] `{root}`** `a` `b`\n  - caused_by: root\n" in body
        assert f"  - **[1] `{child}`**\n    - caused_by: `{root}`\n" in body
        assert body.count("- **[") == 2 and "gone" not in body
    if "chain_links.log" in kinds:
        (line,) = (out / "chain_links.log").read_text().splitlines()
        assert line.split("\t")[:2] == ["acme", gone]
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


# What an export into a used directory leaves: exactly its own files, and
# whatever else was there untouched.
FOREIGN = {"notes.txt": "mine", ".hidden": "dot", "drafts/plan.md": "plan"}


def add_foreign(out):
    for name, text in FOREIGN.items():
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        (out / name).write_text(text)


def expected_entries(files):
    names = set(files) | set(FOREIGN)
    names |= {f.split("/")[0] + "/" for f in names if "/" in f}
    return sorted(names)


def test_re_export_after_a_soft_delete_drops_the_deleted_root(db, tmp_path):
    roots = [db.write(tenant_id="acme", payload=json.dumps({"text": f"root {i}"}))
             for i in range(20)]
    out = tmp_path / "out"
    db.export(str(out), "acme")
    add_foreign(out)
    assert len(list((out / "lineage").iterdir())) == 20
    db.soft_delete(roots[7])
    result = db.export(str(out), "acme")
    manifest = json.loads((out / "MANIFEST.json").read_text())
    lineage = sorted(p.name for p in (out / "lineage").iterdir())
    assert manifest["root_count"] == result["root_count"] == 19
    assert lineage == sorted(f"{r}.md" for r in roots if r != roots[7])
    files = ["MANIFEST.json", "records.json", "chain_links.log"] + [f"lineage/{n}" for n in lineage]
    assert entries(out) == expected_entries(files)
    assert result["files_written"] == len(files)
    assert not any("root 7" in (out / f).read_text() for f in files if f != "chain_links.log")
    for name, text in FOREIGN.items():
        assert (out / name).read_text() == text


def test_another_tenant_replaces_the_export_whole(db, family, tmp_path):
    out = tmp_path / "out"
    db.export(str(out), "acme")
    add_foreign(out)
    assert (out / "chain_links.log").exists()
    for i in range(3):
        db.write(tenant_id="beta", payload=json.dumps({"text": f"b {i}"}))
    result = db.export(str(out), "beta")
    records = json.loads((out / "records.json").read_text())
    assert {r["tenant_id"] for r in records} == {"beta"} and len(records) == 4
    lineage = sorted(p.name for p in (out / "lineage").iterdir())
    assert len(lineage) == result["root_count"] == 4
    files = ["MANIFEST.json", "records.json"] + [f"lineage/{n}" for n in lineage]
    assert entries(out) == expected_entries(files)
    assert result["files_written"] == len(files)
    assert json.loads((out / "MANIFEST.json").read_text())["tenant_id"] == "beta"
    assert not any("acme" in (out / f).read_text() for f in files)


def test_markdown_over_a_json_export_leaves_nothing_to_import(db, family, tmp_path):
    out = tmp_path / "out"
    db.export(str(out), "acme", "json")
    add_foreign(out)
    db.export(str(out), "beta", "markdown")
    roots = sorted(p.name for p in (out / "lineage").iterdir())
    assert entries(out) == expected_entries(["MANIFEST.json"] + [f"lineage/{r}" for r in roots])
    fresh = open_db(tmp_path / "fresh")
    check_raises(lambda: fresh.import_memory(str(out)), RuntimeError,
                 f'import_memory: reading "{out}/records.json" failed: No such file or directory '
                 "(os error 2) (expected a ORVI export directory containing records.json)")
    assert fresh.total_records() == 0


def test_relative_and_nested_out_dirs_are_created(db, family, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = db.export("rel/deep/out", "acme", "json")
    assert result["out_dir"] == "rel/deep/out"
    assert tree(tmp_path / "rel") == ["deep/out/MANIFEST.json", "deep/out/chain_links.log",
                                      "deep/out/records.json"]
    # From inside it, as ".": the export there replaces the one before it.
    monkeypatch.chdir(tmp_path / "rel" / "deep" / "out")
    db.export(".", "acme", "md")
    (lineage,) = os.listdir("lineage")
    assert entries(tmp_path / "rel") == ["deep/", "deep/out/", "deep/out/MANIFEST.json",
                                         "deep/out/lineage/", f"deep/out/lineage/{lineage}"]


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
                 f'export: create_dir "{plain}" failed: File exists (os error 17)')
    blocked = tmp_path / "blocked"
    (blocked / "MANIFEST.json").mkdir(parents=True)
    check_raises(lambda: db.export(str(blocked), "acme", "json"), RuntimeError,
                 f'export: write "{blocked}/MANIFEST.json" failed: Is a directory (os error 21)')
    # Nothing of the failed export is left.
    assert entries(blocked) == ["MANIFEST.json/"]


def test_roots_written_within_a_minute_get_a_file_each(db, tmp_path):
    # Time-ordered ids made within ~65 s share their first eight digits.
    roots = [db.write(tenant_id="acme", payload=json.dumps({"text": f"root {i}"}))
             for i in range(100)]
    children = [db.write(tenant_id="acme", payload='{"text": "child"}', caused_by=[r])
                for r in roots[:3]]
    out = tmp_path / "out"
    result = db.export(str(out), "acme")
    lineage = [f for f in tree(out) if f.startswith("lineage/")]
    assert result["root_count"] == 100
    assert result["files_written"] == len(tree(out)) == 102
    assert sorted(lineage) == sorted(f"lineage/{r}.md" for r in roots)
    for i, r in enumerate(roots):
        body = (out / "lineage" / f"{r}.md").read_text()
        assert body.startswith(f"# Lineage `{r}`\n")
        assert f"- **[0] `{r}`**\n" in body and f"root {i}" in body
        assert body.count("- **[") == (2 if i < 3 else 1)
    for r, c in zip(roots, children):
        body = (out / "lineage" / f"{r}.md").read_text()
        assert f"  - **[1] `{c}`**\n    - caused_by: `{r}`\n" in body


# Roots with chosen ids: a name or label keeps eight digits where no other id
# shares them, and is the whole id where one does.
@pytest.mark.parametrize("ids,files", [
    (["aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000001"],
     ["aaaaaaaa", "bbbbbbbb"]),
    (["cccccccc-0000-4000-8000-000000000001", "cccccccc-0000-4000-8000-000000000002",
      "dddddddd-0000-4000-8000-000000000001"],
     ["cccccccc-0000-4000-8000-000000000001", "cccccccc-0000-4000-8000-000000000002",
      "dddddddd"]),
])
def test_lineage_names_are_unique_and_short_where_they_can_be(db, tmp_path, ids, files):
    base = 1_700_000_000_000
    records = [full_record("acme", {"text": f"r{i}"}, base + i, event_id=eid)
               for i, eid in enumerate(ids)]
    # A child whose id shares its eight digits with its root's only.
    child_id = ids[-1][:9] + "ffff-4000-8000-000000000009"
    records.append(full_record("acme", {"text": "child"}, base + 99, event_id=child_id,
                               caused_by=[ids[-1]]))
    write_export(tmp_path / "in", records)
    db.import_memory(str(tmp_path / "in"))
    out = tmp_path / "out"
    result = db.export(str(out), "acme", "md")
    assert result["files_written"] == len(files) + 1
    assert sorted(f for f in tree(out) if f.startswith("lineage/")) == \
        sorted(f"lineage/{f}.md" for f in files)
    last = (out / "lineage" / f"{files[-1]}.md").read_text()
    # Root and child share eight digits, so both show whole.
    assert f"- **[0] `{ids[-1]}`**" in last
    assert f"  - **[1] `{child_id}`**\n    - caused_by: `{ids[-1]}`\n" in last


def test_the_users_files_in_lineage_stay(db, family, tmp_path):
    # A folder of the user's own, lineage/ included, with no export in it
    # yet: only files named as an export names its lineage files are an
    # export's.
    out = tmp_path / "out"
    mine = {"lineage/mine.md": "my notes", "lineage/README.md": "read me",
            "lineage/deadbeef.txt": "not markdown", "lineage/sub/x.md": "x",
            "notes.txt": "mine", "mine/a.txt": "a"}
    for name, text in mine.items():
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        (out / name).write_text(text)
    for tenant, fmt in [("acme", "both"), ("beta", "md"), ("acme", "json")]:
        result = db.export(str(out), tenant, fmt)
        ours = [f for f in tree(out) if f not in mine]
        assert len(ours) == result["files_written"]
        assert len([f for f in ours if f.startswith("lineage/")]) == \
            (0 if fmt == "json" else result["root_count"])
        assert {name: (out / name).read_text() for name in mine} == mine


def test_an_export_removes_what_a_killed_export_left(db, family, tmp_path):
    out = tmp_path / "out"
    db.export(str(out), "acme")
    # What an export killed halfway leaves: no export in the folder, the
    # earlier one in its staging folder's old/, and part of its own in new/.
    stage = out / ".export-staging-0b6a3c1e-5a8e-4a43-9d2c-2f3f0f1d9a11"
    (stage / "new" / "lineage").mkdir(parents=True)
    (stage / "new" / "records.json").write_text("[]")
    (stage / "old").mkdir()
    for name in ("MANIFEST.json", "records.json", "chain_links.log", "lineage"):
        os.rename(out / name, stage / "old" / name)
    add_foreign(out)
    result = db.export(str(out), "beta")
    files = ["MANIFEST.json", "records.json"] + \
        [f"lineage/{p.name}" for p in (out / "lineage").iterdir()]
    assert entries(out) == expected_entries(files)
    assert result["files_written"] == len(files)


def hold_folder_lock(path):
    """Takes the folder's lock as an export in another process would; closing
    the descriptor lets it go."""
    import fcntl
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def test_an_export_waits_for_the_folder_without_the_interpreter(db, family, tmp_path):
    import threading
    out = tmp_path / "out"
    out.mkdir()
    fd = hold_folder_lock(out)
    results = []
    waiting = threading.Thread(target=lambda: results.append(db.export(str(out), "acme")))
    waiting.start()
    waiting.join(timeout=0.5)
    # Still waiting, with nothing written yet, and this thread runs meanwhile.
    assert waiting.is_alive() and results == [] and os.listdir(out) == []
    os.close(fd)
    waiting.join(timeout=60)
    assert [r["record_count"] for r in results] == [2]
    assert json.loads((out / "MANIFEST.json").read_text())["tenant_id"] == "acme"


def test_an_import_reads_one_export_while_another_replaces_it(db, family, tmp_path):
    import threading
    out, other = tmp_path / "out", tmp_path / "other"
    db.export(str(out), "acme", "json")  # with the chain link of its deleted record
    db.export(str(other), "beta", "json")  # none
    fd = hold_folder_lock(out)  # an export that replaces acme's by beta's
    fresh = open_db(tmp_path / "fresh")
    reports = []
    reading = threading.Thread(
        target=lambda: reports.append(json.loads(fresh.import_memory(str(out)))))
    reading.start()
    reading.join(timeout=0.5)
    assert reading.is_alive() and reports == []
    for name in ("MANIFEST.json", "records.json", "chain_links.log"):
        os.remove(out / name)
    for name in ("records.json", "MANIFEST.json"):
        os.rename(other / name, out / name)
    os.close(fd)
    reading.join(timeout=60)
    assert [(r["tenants"], r["imported"], r["chain_intact_after"]) for r in reports] == \
        [(["beta"], 1, True)]


# Exports from two processes into one folder, each of its own store and
# tenant, started together round after round: the folder always holds one
# whole export, never one's manifest over the other's records or lineage.
EXPORT_PAIRS = 50
TENANT_RECORDS = 300


def export_rounds(store, tenant, out, start, done, results):
    db = open_db(store)
    for _ in range(EXPORT_PAIRS):
        start.wait()
        try:
            db.export(out, tenant)
            results.put((tenant, None))
        except Exception as e:  # reported to the test, which fails on it
            results.put((tenant, repr(e)))
        done.wait()


def whole_export_problems(out):
    """What keeps `out` from holding exactly one whole export (empty when it
    does), and the tenant of its manifest."""
    try:
        manifest = json.loads((out / "MANIFEST.json").read_text())
        records = json.loads((out / "records.json").read_text())
        lineage = [p.read_text() for p in (out / "lineage").iterdir()]
    except OSError as e:
        return [f"no whole export: {e}"], None
    tenant = manifest["tenant_id"]
    problems = []
    if len(records) != manifest["record_count"] or \
            any(r["tenant_id"] != tenant for r in records):
        problems.append("records.json of another export")
    if len(lineage) != manifest["root_count"] or \
            any(f"_tenant: `{tenant}`_" not in text for text in lineage):
        problems.append("lineage files of another export")
    if (out / "chain_links.log").exists():
        problems.append("chain_links.log of another export")
    if any(p.name.startswith(".export-staging-") for p in out.iterdir()):
        problems.append("a staging folder left")
    return problems, tenant


def test_exports_from_two_processes_into_one_folder_never_mix(tmp_path):
    import multiprocessing
    tenants = ("acme", "beta")
    for tenant in tenants:
        source = open_db(tmp_path / tenant)
        for root in range(TENANT_RECORDS // 10):
            rid = source.write(tenant_id=tenant, payload=json.dumps({"text": f"{tenant} {root}"}))
            for i in range(9):
                source.write(tenant_id=tenant, payload=json.dumps({"text": f"{root}.{i}"}),
                             caused_by=[rid])
        del source
    out = tmp_path / "out"
    ctx = multiprocessing.get_context("spawn")
    start, done = ctx.Barrier(3, timeout=120), ctx.Barrier(3, timeout=120)
    results = ctx.Queue()
    workers = [ctx.Process(target=export_rounds,
                           args=(str(tmp_path / t), t, str(out), start, done, results))
               for t in tenants]
    for w in workers:
        w.start()
    failed = []
    try:
        for pair in range(EXPORT_PAIRS):
            start.wait()
            done.wait()
            problems = [f"{t}: {err}" for t, err in (results.get(timeout=120) for _ in tenants)
                        if err is not None]
            found, tenant = whole_export_problems(out)
            problems += found
            if tenant is not None:
                fresh = open_db(tmp_path / f"fresh-{pair}")
                report = json.loads(fresh.import_memory(str(out)))
                if (report["tenants"], report["imported"]) != ([tenant], TENANT_RECORDS):
                    problems.append(f"imports {report['imported']} of {report['tenants']}")
                del fresh
            if problems:
                failed.append((pair, problems))
    finally:
        start.abort()
        done.abort()
        for w in workers:
            w.join(timeout=120)
            if w.is_alive():
                w.kill()
    assert failed == []
    assert [w.exitcode for w in workers] == [0, 0]
