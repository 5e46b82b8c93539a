"""The README as a user reads it: its first shell block, every Python snippet
run as written (in order, in a fresh directory, with and without the
embedding model), the stub's docstrings against the module's, and a program
that a new user writes from the README and help() alone."""
import ast
import gc
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import halvane_db

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
STUB = ROOT / "src" / "python" / "halvane_db.pyi"


def fenced_blocks(lang):
    return re.findall(rf"^```{lang}\n(.*?)^```", README.read_text(), re.S | re.M)


def test_first_shell_block_is_the_two_commands():
    # CI and the quick start run exactly these.
    first = re.search(r"^```(\w*)\n(.*?)^```", README.read_text(), re.S | re.M)
    assert first.group(1) == "sh"
    assert first.group(2).splitlines() == ["bash scripts/run_example.sh", "bash scripts/test.sh"]


# Runs the README's Python blocks in order in one namespace, in the current
# directory, and names the block that failed.
RUNNER = r"""
import json, sys, traceback
blocks = json.load(open(sys.argv[1]))
ns = {"__name__": "__main__"}
for i, code in enumerate(blocks, 1):
    try:
        exec(compile(code, f"README python block {i}", "exec"), ns)
    except BaseException:
        traceback.print_exc()
        sys.exit(f"README python block {i} failed")
print("all", len(blocks), "blocks ran")
"""


def run_readme_snippets(workdir, env):
    blocks = fenced_blocks("python")
    assert len(blocks) >= 5
    path = workdir / "blocks.json"
    path.write_text(json.dumps(blocks))
    out = subprocess.run([sys.executable, "-c", RUNNER, str(path)], cwd=workdir, env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    return out


def test_readme_snippets_run_without_the_model(tmp_path):
    hub = tmp_path / "hub"
    hub.mkdir()
    env = dict(os.environ, HF_HUB_CACHE=str(hub), HF_HUB_OFFLINE="1")
    out = run_readme_snippets(tmp_path, env)
    # The first program fell back to word-based recall and said so once.
    assert "[orvi] embedder unavailable" in out.stderr, out.stderr
    assert "deploy failed: lock timeout" in out.stdout.splitlines()[0]


def test_readme_snippets_run_with_the_model(tmp_path, model_cache):
    env = dict(os.environ, HF_HUB_CACHE=model_cache, HF_HUB_OFFLINE="1")
    out = run_readme_snippets(tmp_path, env)
    assert "embedder unavailable" not in out.stderr, out.stderr
    # Recall by meaning: the failure answers the question first.
    assert "deploy failed: lock timeout" in out.stdout.splitlines()[0]


# ---------------------------------------------------------------------------
# The stub's docstrings

def stub_functions():
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            yield node.name, node, None
            for fn in node.body:
                if isinstance(fn, ast.FunctionDef):
                    yield fn.name, fn, node.name
        elif isinstance(node, ast.FunctionDef):
            yield node.name, node, "module"


def test_stub_docstrings_are_the_modules():
    documented = []
    for name, node, owner in stub_functions():
        doc = ast.get_docstring(node)
        if doc is None or name == "__init__":
            continue
        if owner is None:
            runtime = getattr(halvane_db, name)
        elif owner == "module":
            runtime = getattr(halvane_db, name)
        else:
            runtime = getattr(getattr(halvane_db, owner), name)
        assert doc == inspect.cleandoc(runtime.__doc__), (owner, name)
        documented.append(name)
    assert {"recall", "set_recall_weights", "summarize", "export", "import_memory"} <= set(documented)


def test_stub_documents_the_constructor():
    init = next(fn for name, fn, owner in stub_functions()
                if owner == "HalvaneDB" and name == "__init__")
    doc = ast.get_docstring(init)
    for word in ("data_dir", "hnsw", "embedding", '"local"', '"none"', "close()", "RuntimeError"):
        assert word in doc, word


# ---------------------------------------------------------------------------
# A program written from the README and help() alone: three tenants, writes
# with allowed scopes and types, recall with a tag filter, a causal trace,
# export and import, releasing and reopening the store.

def test_a_new_users_program(tmp_path):
    path = str(tmp_path / "memory")
    db = halvane_db.HalvaneDB(path, embedding="none")
    tenants = {"acme": "user", "globex": "org", "initech": "public_template"}
    ids = {}
    for tenant, scope in tenants.items():
        cause = db.write(tenant_id=tenant, scope=scope, mem_type="long_term", run_id="r1",
                         actor="agent",
                         payload=json.dumps({"text": f"{tenant} ticket: the printer is on fire"}),
                         tags=["incident", tenant])
        effect = db.write(tenant_id=tenant, scope=scope, mem_type="artifact", actor="agent",
                          payload=json.dumps({"text": f"{tenant} fix: replaced the printer"}),
                          tags=["fix"], caused_by=[cause], importance_hint=0.8)
        db.write(tenant_id=tenant, mem_type="ephemeral", payload=json.dumps({"text": "printer noise"}))
        ids[tenant] = (cause, effect)

    # Recall with a tag filter stays in its tenant and its tags.
    for tenant, (cause, effect) in ids.items():
        hits = db.recall("printer", tenant, tag_filter=["fix"])
        assert [h["event_id"] for h in hits] == [effect]
        assert all(h["tenant_id"] == tenant for h in db.recall("printer fire", tenant))
        b = hits[0]["score_breakdown"]
        assert sum(b.values()) == pytest.approx(hits[0]["score"], abs=1e-6)
        assert not hits[0]["pinned"]

    # The causal trace, tenant-confined.
    cause, effect = ids["globex"]
    assert db.trace_cause(effect, "backward", tenant_id="globex") == [
        {"from": effect, "to": cause, "depth": 1}]
    assert db.trace_cause(effect, "backward", tenant_id="acme") == []
    assert db.trace_cause(cause, "forward", 5, "globex") == [{"from": cause, "to": effect, "depth": 1}]

    # A pinned record (a hint above 1 is stored as given) joins every recall.
    pin = db.write(tenant_id="acme", payload=json.dumps({"text": "always answer in French"}),
                   importance_hint=5)
    assert db.get_scoped(pin, "acme")["importance"] == 5.0
    top = db.recall("printer", "acme")[0]
    assert (top["event_id"], top["pinned"], top["score"]) == (pin, True, pytest.approx(1.75))

    # Export one tenant and import it into another store.
    report = db.export(str(tmp_path / "out"), "initech")
    assert report["record_count"] == 3
    other = halvane_db.HalvaneDB(str(tmp_path / "other"), embedding="none")
    imported = json.loads(other.import_memory(str(tmp_path / "out")))
    assert (imported["imported"], imported["tenants"], imported["chain_intact_after"]) == (
        3, ["initech"], True)
    assert other.get_scoped(ids["initech"][1], "initech")["caused_by"] == [ids["initech"][0]]
    assert json.loads(other.import_memory(str(tmp_path / "out")))["skipped_duplicates"] == 3

    # Release (no close(): drop every reference, sessions included) and reopen.
    session = db.open_session("acme", "turn")
    db.sync()
    db.drain()
    del db
    with pytest.raises(RuntimeError, match="^Failed to open ORvi: .*locked by another"):
        halvane_db.HalvaneDB(path, embedding="none")
    del session
    gc.collect()
    db = halvane_db.HalvaneDB(path, embedding="none")
    for tenant, (cause, effect) in ids.items():
        assert db.get_scoped(effect, tenant)["caused_by"] == [cause]
        assert db.recall_consistency_check(tenant)["intact"]
    assert db.total_records() == 10


# ---------------------------------------------------------------------------
# The README's plain RuntimeError cases, each raised as it says.

def damaged_store(tmp_path):
    path = tmp_path / "damaged"
    db = halvane_db.HalvaneDB(str(path), embedding="none")
    db.write(tenant_id="a", payload='{"text": "x"}')
    db.drain()
    del db
    table = next((path / "sstables").glob("L0-*"))
    data = bytearray(table.read_bytes())
    data[len(data) // 2] ^= 0xFF
    table.write_bytes(data)
    return str(path)


RUNTIME_ERROR_CASES = {
    "soft_delete of an unknown id": (
        "Soft delete failed: ",
        lambda db, a, b, tmp: db.soft_delete("00000000-0000-7000-8000-000000000000")),
    "supersede across tenants": (
        "Supersede failed: ", lambda db, a, b, tmp: db.supersede(a, b)),
    "a held directory lock": (
        "Failed to open ORvi: ",
        lambda db, a, b, tmp: halvane_db.HalvaneDB(str(tmp / "db"), embedding="none")),
    "damage found at open": (
        "Failed to open ORvi: SSTable read error: ",
        lambda db, a, b, tmp: halvane_db.HalvaneDB(damaged_store(tmp), embedding="none")),
    "import_memory of a missing directory": (
        "import_memory: reading ", lambda db, a, b, tmp: db.import_memory(str(tmp / "missing"))),
}


@pytest.mark.parametrize("case", sorted(RUNTIME_ERROR_CASES))
def test_the_readmes_runtime_errors(db, tmp_path, case):
    prefix, call = RUNTIME_ERROR_CASES[case]
    assert f'`"{prefix.split(":")[0]}' in README.read_text(), prefix
    a = db.write(tenant_id="a")
    b = db.write(tenant_id="b")
    with pytest.raises(RuntimeError) as info:
        call(db, a, b, tmp_path)
    assert type(info.value) is RuntimeError and str(info.value).startswith(prefix)
