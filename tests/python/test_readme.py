"""The README as a user reads it: its first shell block, every Python snippet
run as written (in order, in a fresh directory, with and without the
embedding model), the stub's docstrings against the module's, the snippets
and the stub under mypy, a program that a new user writes from the README and
help() alone, and the exceptions raised as the README says."""
import ast
import builtins
import contextlib
import gc
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys
import time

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
# The stub under a type checker: the README's snippets pass, and a str given
# where the module takes a list of str (a Sequence[str] to a type checker, a
# TypeError at run time) is refused.

# (the call with {} for the list argument, a str given there)
STR_FOR_A_LIST = [
    ('db.write(tenant_id="a", tags={})', '"incident"'),
    ('db.write(tenant_id="a", caused_by={})', "cause"),
    ('db.write_epistemic("a", "workspace", "{{}}", "{{}}", "me", caused_by={})', "cause"),
    ('db.query_observed_time("a", 0, 1, tags={})', '"incident"'),
    ('db.recall("q", "a", tag_filter={})', '"incident"'),
    ('db.recall_feedback("a", "q", {}, [])', "cause"),
    ('db.check_policy("a", capabilities={})', '"writes:x"'),
    ('db.register_prospective("a", "workspace", "{{}}", {}, "me")', "cause"),
    ('session.write(tags={})', '"incident"'),
    ('session.recall("q", tag_filter={})', '"incident"'),
]
REFUSED = [call.format(value) for call, value in STR_FOR_A_LIST]
# The same calls with a tuple: typed and taken as a list.
TAKEN = [call.format(f"({value},)") for call, value in STR_FOR_A_LIST]


def test_a_str_for_a_list_is_a_type_error_at_run_time(db):
    names = {"db": db, "session": db.open_session("a", "t"), "cause": db.write(tenant_id="a")}
    for call in REFUSED:
        with pytest.raises(TypeError, match="'str' object cannot be converted to a list of str"):
            eval(call, names)
    for call in TAKEN:
        # No TypeError; some are refused later, for their other arguments.
        with contextlib.suppress(ValueError, halvane_db.OrviError):
            eval(call, names)


def test_the_stub_under_mypy(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (scripts/setup.sh installs it)")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "halvane_db.pyi").write_text(STUB.read_text())
    (tmp_path / "readme_snippets.py").write_text("\n".join(fenced_blocks("python")))
    calls = ["import halvane_db", 'db = halvane_db.HalvaneDB("d")', 'cause = db.write(tenant_id="a")',
             'session = db.open_session("a", "t")']
    first = len(calls) + 1
    calls += REFUSED + TAKEN
    (tmp_path / "str_for_a_list.py").write_text("\n".join(calls) + "\n")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "readme_snippets.py", "str_for_a_list.py"],
        cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(stubs)), capture_output=True, text=True)
    errors = [line for line in out.stdout.splitlines() if ": error: " in line]
    assert not [e for e in errors if e.startswith("readme_snippets.py")], out.stdout
    refused = sorted(int(e.split(":")[1]) for e in errors if e.startswith("str_for_a_list.py"))
    assert refused == list(range(first, first + len(REFUSED))), out.stdout + out.stderr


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
    "export into a file's path": (
        "export: create_dir ",
        lambda db, a, b, tmp: db.export(str(tmp / "db" / "LOCK"), "a")),
    "supersede of a record superseded by another": (
        "Supersede failed: Write conflict on event ",
        lambda db, a, b, tmp: [db.supersede(a, db.write(tenant_id="a")) for _ in range(2)]),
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


# ---------------------------------------------------------------------------
# The README's table of exceptions: each row raised as it says, its text
# quoted in the README, and caught by the README's "catch everything" tuple.

def readme_catch_all():
    names = re.search(r"`except \(([^)]*)\)`", README.read_text()).group(1).split(", ")
    return tuple(getattr(halvane_db, n.removeprefix("halvane_db.")) if n.startswith("halvane_db.")
                 else getattr(builtins, n) for n in names)


def stamp():
    return {"wall_ms": int(time.time() * 1000), "logical": 0}


def envelope(**fields):
    now = stamp()
    env = {"kind": "observation", "status": "observed", "source": "test", "subject": "s",
           "observed_at": now, "confidence": 0.5, "validity": {"valid_from": now}}
    env.update(fields)
    return json.dumps({k: v for k, v in env.items() if v is not None})


def nested(levels):
    return json.dumps({"text": "deep", "n": json.loads("[" * (levels - 1) + "]" * (levels - 1))})


def two_successors(db, a):
    for _ in range(2):
        rel = [{"kind": "supersedes", "target": a, "asserted_at": stamp()}]
        db.write_epistemic("a", "workspace", "{}", envelope(kind="correction", relationships=rel), "me")
    db.resolve_current_head(a, "a")


def policy_rejection(db, a):
    db.load_policy_toml('[meta]\nid = "p"\nversion = "1"\ndescription = ""\n'
                        '[[rules]]\nname = "r"\ntype = "risk_cap"\nmax_risk = 0.5\n'
                        'on_violation = "BLOCK"\nmessage = "too risky"\n')
    db.write(tenant_id="a", risk_score=0.9)


def intention(cue):
    return json.dumps({"description": "d", "action": {}, "cue": cue})


UNKNOWN = "00000000-0000-7000-8000-000000000000"
# case: (exception, start of its message, the README's words for it, the call)
EXCEPTION_CASES = {
    "a dict as payload": (TypeError, "argument 'payload': ", "a dict as `payload`",
                          lambda db, a: db.write(tenant_id="a", payload={"text": "x"})),
    "a str as tags": (TypeError, "argument 'tags': ", "a str where a list is needed",
                      lambda db, a: db.write(tenant_id="a", tags="incident")),
    "a negative limit": (OverflowError, "", "`limit`", lambda db, a: db.query("a", limit=-1)),
    "a negative top_k": (OverflowError, "", "`top_k`",
                         lambda db, a: db.recall("q", "a", top_k=-1)),
    "an unknown scope": (ValueError, "Invalid scope: Workspace", "`Invalid scope: ...`",
                         lambda db, a: db.write(tenant_id="a", scope="Workspace")),
    "a payload that is not JSON": (ValueError, "Invalid JSON payload: ", "`Invalid JSON payload: ...`",
                                   lambda db, a: db.write(tenant_id="a", payload="{")),
    "a payload nested 128 levels": (
        ValueError, "Invalid JSON payload: recursion limit exceeded", "more than 127 levels deep",
        lambda db, a: db.write(tenant_id="a", payload=nested(128))),
    "a policy without meta": (ValueError, "invalid policy TOML: missing field `meta`",
                              "`invalid policy TOML: ...`",
                              lambda db, a: db.load_policy_toml("rules = []")),
    "an envelope without source": (
        ValueError, "invalid envelope_json: missing field `source`", "`invalid envelope_json: ...`",
        lambda db, a: db.write_epistemic("a", "workspace", "{}", envelope(source=None), "me")),
    "an intention without a cue": (
        ValueError, "invalid intention_json: missing field `cue`", "`invalid intention_json: ...`",
        lambda db, a: db.register_prospective("a", "workspace", '{"description": "d", "action": {}}',
                                              [], "me")),
    "a tenant id with a blank": (halvane_db.InvalidTenantIdError, "tenant_id: Invalid tenant ID: ",
                                 "a tenant id that breaks the rules",
                                 lambda db, a: db.write(tenant_id="a b")),
    "a payload nested 126 levels": (
        halvane_db.InputValidationError,
        "write_auto: Input validation failed: payload is nested deeper than 125 levels",
        "nesting of 126 or 127 levels", lambda db, a: db.write(tenant_id="a", payload=nested(126))),
    "101 tags": (halvane_db.InputValidationError,
                 "write_auto: Input validation failed: tag count 101 exceeds limit of 100",
                 "tag count or length",
                 lambda db, a: db.write(tenant_id="a", tags=[str(i) for i in range(101)])),
    "an envelope with confidence 1.5": (
        halvane_db.InputValidationError, "write_epistemic: Input validation failed: epistemic confidence",
        "an invalid epistemic envelope",
        lambda db, a: db.write_epistemic("a", "workspace", "{}", envelope(confidence=1.5), "me")),
    "an intention with expires_at alone": (
        halvane_db.InputValidationError,
        "register_prospective: Input validation failed: prospective memory requires a temporal or "
        "contextual cue", "envelope or intention",
        lambda db, a: db.register_prospective("a", "workspace", intention({"expires_at": stamp()}),
                                              [], "me")),
    "a parent that is not stored": (
        halvane_db.EventNotFoundError, f"write_auto: Event {UNKNOWN} not found",
        "a causal parent that is not stored",
        lambda db, a: db.write(tenant_id="a", caused_by=[UNKNOWN])),
    "an idempotency key used twice": (
        halvane_db.IdempotencyConflictError, "write_auto: Idempotency conflict: ",
        "an idempotency key used before",
        lambda db, a: [db.write(tenant_id="a", idempotency_key="k") for _ in range(2)]),
    "two successors of one record": (
        halvane_db.WriteConflictError, "resolve_current_head: Write conflict on event ",
        "two different successors", two_successors),
    "a write a policy rejects": (
        halvane_db.PolicyViolationError, "write_auto: Policy violation: ",
        "a write a loaded policy rejects", policy_rejection),
}


@pytest.mark.parametrize("case", sorted(EXCEPTION_CASES))
def test_the_readmes_exceptions(db, case):
    cls, start, words, call = EXCEPTION_CASES[case]
    rows = README.read_text().splitlines()
    row = next(line for line in rows if line.startswith(f"| `{cls.__name__}` |"))
    assert words in row, (row, words)
    a = db.write(tenant_id="a")
    with pytest.raises(cls) as info:
        call(db, a)
    assert type(info.value) is cls and str(info.value).startswith(start), str(info.value)
    assert isinstance(info.value, readme_catch_all())
