"""The README as a user reads it: its first shell block, every Python snippet
run as written (in order, with and without the embedding model, and twice in
one working directory, as a user who runs them again does), the stub's
docstrings against the module's, the snippets and the stub under mypy, a
program that a new user writes from the README and help() alone, and the
exceptions raised, and the JSON arguments refused, as the README says."""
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


def run_readme_snippets(tmp_path, env, runs=1):
    """Runs the snippets `runs` times in one working directory; the output of
    each run, in order."""
    blocks = fenced_blocks("python")
    assert len(blocks) >= 5
    work, temp = tmp_path / "work", tmp_path / "temp"   # temp: their tempfile.mkdtemp()s
    work.mkdir()
    temp.mkdir()
    path = tmp_path / "blocks.json"
    path.write_text(json.dumps(blocks))
    outs = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", RUNNER, str(path)], cwd=work,
                             env=dict(env, TMPDIR=str(temp)), capture_output=True, text=True,
                             timeout=300)
        assert out.returncode == 0, out.stdout + out.stderr
        outs.append(out)
    return outs


def test_readme_snippets_run_without_the_model(tmp_path):
    hub = tmp_path / "hub"
    hub.mkdir()
    env = dict(os.environ, HF_HUB_CACHE=str(hub), HF_HUB_OFFLINE="1")
    # Twice where they ran before: the stores of the first run are not in the
    # way of the second.
    for out in run_readme_snippets(tmp_path, env, runs=2):
        # The first program fell back to word-based recall and said so once.
        assert "[orvi] embedder unavailable" in out.stderr, out.stderr
        assert "deploy failed: lock timeout" in out.stdout.splitlines()[0]


def test_readme_snippets_run_with_the_model(tmp_path, model_cache):
    env = dict(os.environ, HF_HUB_CACHE=model_cache, HF_HUB_OFFLINE="1")
    (out,) = run_readme_snippets(tmp_path, env)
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


def intention(cue=None, **fields):
    return json.dumps(dict({"description": "d", "action": {}, "cue": cue or {"not_before": stamp()}},
                           **fields))


CONTEXT_POLICY = {"budget_tokens": 2000, "max_items": 8, "min_relevance_score": 0.0,
                  "min_confidence": 0.5, "max_per_subject": 2, "allow_provisional": True,
                  "allow_contested": False, "prioritize_directives": True}
NO_DECISION_TOML = '[meta]\nid = "p"\nversion = "1"\ndescription = ""\n[[rules]]\nname = "r"\n'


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
    "a Path as data_dir": (TypeError,
                           "argument 'data_dir': 'PosixPath' object cannot be converted to 'str'",
                           "a `pathlib.Path` as a path",
                           lambda db, a: halvane_db.HalvaneDB(pathlib.Path("never-created"))),
    "a policy without meta": (ValueError, "invalid policy TOML: missing field `meta`",
                              "`invalid policy TOML: ...`",
                              lambda db, a: db.load_policy_toml("rules = []")),
    "a policy rule without on_violation": (
        ValueError, "invalid policy TOML: TOML parse error at line 5, column 1\n",
        "`invalid policy TOML: ...`", lambda db, a: db.load_policy_toml(NO_DECISION_TOML)),
    "a proposal that is not JSON": (
        ValueError, "invalid proposal_json: ", "`invalid <argument>: ...` for a JSON argument",
        lambda db, a: db.propose_adaptation("a", "{rotate}")),
    "a cue's tag list given as a str": (
        ValueError, 'invalid intention_json: invalid type: string "perf", expected a sequence',
        "not JSON or not of its form",
        lambda db, a: db.register_prospective("a", "workspace",
                                              intention({"any_context_tags": "perf"}), [], "me")),
    "an epistemic payload that is an array": (
        halvane_db.InputValidationError,
        "write_epistemic: Input validation failed: epistemic payload must be a JSON object",
        "a payload or an intention's `action` that is JSON but not an object",
        lambda db, a: db.write_epistemic("a", "workspace", '["rotate"]', envelope(), "me")),
    "an intention's action that is a str": (
        halvane_db.InputValidationError,
        "register_prospective: Input validation failed: prospective action must be a JSON object",
        "a payload or an intention's `action` that is JSON but not an object",
        lambda db, a: db.register_prospective("a", "workspace", intention(action="set_ttl"), [],
                                              "me")),
    "a context policy value out of its range": (
        halvane_db.InputValidationError,
        "assemble_executive_context: Input validation failed: min_confidence must be finite",
        "a policy value out of its range",
        lambda db, a: db.assemble_executive_context(
            "q", "a", policy_json=json.dumps(dict(CONTEXT_POLICY, min_confidence=2)))),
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


# ---------------------------------------------------------------------------
# The README's table of JSON arguments: for each argument, a text of each kind
# of mistake (not JSON, JSON of the wrong type at the top, a field of the wrong
# type inside, a value that breaks a rule) is refused as its row says, in the
# row's column for that class (or taken, where the row says any JSON value).

def json_argument_rows():
    """(argument, method) -> the README row's cells: argument, methods, shape,
    what reading refuses (ValueError), what checking refuses
    (InputValidationError)."""
    lines = README.read_text().splitlines()
    start = lines.index("## JSON arguments of the services")
    header = next(i for i in range(start, len(lines)) if lines[i].startswith("| argument |"))
    heads = [c.strip() for c in lines[header].strip("|").split(" | ")]
    assert heads[3].startswith("`ValueError` `invalid <argument>: ...`"), heads
    assert heads[4].startswith("`InputValidationError`"), heads
    rows = {}
    for line in lines[header + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split(" | ")]
        for method in re.findall(r"`(\w+)`", cells[1]):
            rows[(cells[0].strip("`"), method)] = cells
    return rows


def a_world(db):
    """What the services need: a plain record, a typed one, a bundle, an
    assessment and a replay receipt, all of tenant "a"."""
    plain = db.write(tenant_id="a", payload='{"text": "deploy failed"}')
    typed = db.write_epistemic("a", "workspace", '{"text": "deploys lock tables"}', envelope(), "me")
    for n in range(3):
        db.write_epistemic("a", "workspace", json.dumps({"text": f"deploy {n} passed"}),
                           envelope(kind="outcome", status="validated", subject=f"s{n}",
                                    confidence=0.9), "me")
    bundle = db.assemble_executive_context("deploy", "a")
    receipt = json.loads(db.run_replay_cycle("a", "me"))["receipt_event_id"]
    return {"plain": plain, "typed": typed, "bundle": bundle,
            "assessment": db.assess_metamemory(bundle), "receipt": receipt}


def correction(**fields):
    return envelope(kind="correction", status="validated", **fields)


SALIENCE_POLICY = {"retain_threshold": 0.65, "consolidate_threshold": 0.35,
                   "suppress_threshold": 0.15, "min_age_ms_for_suppression": 604_800_000,
                   "quarantine_min_outcomes": 3, "quarantine_failure_rate": 0.40,
                   "retire_min_outcomes": 5, "retire_failure_rate": 0.60,
                   "reactivate_min_outcomes": 5, "reactivate_success_rate": 0.80}
IVE = halvane_db.InputValidationError
# (method, argument, the mistake): (the exception, or None when the text is
# taken; the start of its message; words of the README row's cell for that
# class (the shape's when taken); the call, given the store and a_world's dict)
JSON_ARGUMENT_CASES = {
    ("write_epistemic", "payload_json", "not JSON"): (
        ValueError, "invalid payload_json: EOF while parsing", "not JSON",
        lambda db, w: db.write_epistemic("a", "workspace", "[1", envelope(), "me")),
    ("write_epistemic", "payload_json", "an array"): (
        IVE, "write_epistemic: Input validation failed: epistemic payload must be a JSON object",
        "epistemic payload must be a JSON object",
        lambda db, w: db.write_epistemic("a", "workspace", '["rotate"]', envelope(), "me")),
    ("reconsolidate", "payload_json", "an array"): (
        IVE, "reconsolidate: Input validation failed: epistemic payload must be a JSON object",
        "epistemic payload must be a JSON object",
        lambda db, w: db.reconsolidate(w["typed"], "a", '["rotate"]', correction(),
                                       [w["plain"]], "me")),
    ("write_epistemic", "envelope_json", "an array"): (
        ValueError, "invalid envelope_json: unknown variant `rotate`", "not of the envelope's form",
        lambda db, w: db.write_epistemic("a", "workspace", "{}", '["rotate"]', "me")),
    ("write_epistemic", "envelope_json", "a confidence that is text"): (
        ValueError, 'invalid envelope_json: invalid type: string "high", expected f64',
        "a wrong type", lambda db, w: db.write_epistemic("a", "workspace", "{}",
                                                         envelope(confidence="high"), "me")),
    ("write_epistemic", "envelope_json", "a confidence of 3.0"): (
        IVE, "write_epistemic: Input validation failed: epistemic confidence must be finite and "
             "in [0, 1]", "a `confidence` outside [0, 1]",
        lambda db, w: db.write_epistemic("a", "workspace", "{}", envelope(confidence=3.0), "me")),
    ("reconsolidate", "envelope_json", "an observation"): (
        IVE, "reconsolidate: Input validation failed: controlled reconsolidation requires "
             "kind=correction", "a `kind` other than `correction`",
        lambda db, w: db.reconsolidate(w["typed"], "a", "{}", envelope(), [w["plain"]], "me")),
    ("register_prospective", "intention_json", "an array"): (
        ValueError, "invalid intention_json: invalid length 1", "not of the intention's form",
        lambda db, w: db.register_prospective("a", "workspace", '["rotate"]', [], "me")),
    ("register_prospective", "intention_json", "a tag list that is a str"): (
        ValueError, 'invalid intention_json: invalid type: string "perf", expected a sequence',
        '`"any_context_tags": "perf"`',
        lambda db, w: db.register_prospective("a", "workspace",
                                              intention({"any_context_tags": "perf"}), [], "me")),
    ("register_prospective", "intention_json", "an action that is a str"): (
        IVE, "register_prospective: Input validation failed: prospective action must be a JSON "
             "object", "prospective action must be a JSON object",
        lambda db, w: db.register_prospective("a", "workspace", intention(action="set_ttl"), [],
                                              "me")),
    ("assemble_executive_context", "policy_json", "an array of a str"): (
        ValueError, 'invalid executive context policy_json: invalid type: string "rotate", '
                    "expected u64", "not of the policy's form",
        lambda db, w: db.assemble_executive_context("q", "a", policy_json='["rotate"]')),
    ("assemble_executive_context", "policy_json", "a negative budget"): (
        ValueError, "invalid executive context policy_json: invalid value: integer `-1`",
        "a negative count",
        lambda db, w: db.assemble_executive_context(
            "q", "a", policy_json=json.dumps(dict(CONTEXT_POLICY, budget_tokens=-1)))),
    ("assemble_executive_context", "policy_json", "a zero budget"): (
        IVE, "assemble_executive_context: Input validation failed: context budgets and limits "
             "must be greater than zero", "a value out of its range",
        lambda db, w: db.assemble_executive_context(
            "q", "a", policy_json=json.dumps(dict(CONTEXT_POLICY, budget_tokens=0)))),
    ("assess_metamemory", "policy_json", "an empty object"): (
        ValueError, "invalid metamemory policy_json: missing field `min_evidence_items`",
        "not of the policy's form",
        lambda db, w: db.assess_metamemory(w["bundle"], policy_json="{}")),
    ("assess_metamemory", "policy_json", "a pressure of 1.3"): (
        IVE, "assess_metamemory: Input validation failed: max_conflict_pressure must be finite",
        "a value out of its range",
        lambda db, w: db.assess_metamemory(w["bundle"], policy_json="[2, 2, 0.5, 0.55, 0.6, 1.3]")),
    ("assess_salience", "policy_json", "a threshold that is text"): (
        ValueError, 'invalid policy_json: invalid type: string "x", expected f32',
        "not of the policy's form",
        lambda db, w: db.assess_salience(w["plain"], "a",
                                         json.dumps(dict(SALIENCE_POLICY, retain_threshold="x")))),
    ("reconcile_skill_retention", "policy_json", "thresholds out of order"): (
        IVE, "reconcile_skill_retention: Input validation failed: salience thresholds must be "
             "suppress <= consolidate <= retain", "thresholds out of order",
        lambda db, w: db.reconcile_skill_retention(
            w["typed"], "a", "me",
            policy_json=json.dumps(dict(SALIENCE_POLICY, consolidate_threshold=0.9)))),
    ("record_executive_context", "bundle_json", "an array"): (
        ValueError, "invalid bundle_json: invalid length 1", "not of the bundle's form",
        lambda db, w: db.record_executive_context('["rotate"]', "me")),
    ("assess_metamemory", "bundle_json", "a truncated flag of 1"): (
        ValueError, "invalid bundle_json: invalid type: integer `1`, expected a boolean",
        "not of the bundle's form",
        lambda db, w: db.assess_metamemory(json.dumps(dict(json.loads(w["bundle"]), truncated=1)))),
    ("record_metamemory", "assessment_json", "an empty object"): (
        ValueError, "invalid assessment_json: missing field `tenant_id`",
        "not of the assessment's form", lambda db, w: db.record_metamemory("{}", [], "me")),
    ("record_metamemory", "assessment_json", "a support confidence of 3.0"): (
        IVE, "record_metamemory: Input validation failed: epistemic confidence must be finite",
        "a `support_confidence` outside [0, 1]",
        lambda db, w: db.record_metamemory(
            json.dumps(dict(json.loads(w["assessment"]), support_confidence=3.0)), [], "me")),
    ("check_policy", "kill_switch_signals_json", "a list"): (
        ValueError, "invalid kill_switch_signals_json: invalid type: sequence, expected a map",
        "not an object", lambda db, w: db.check_policy("a", kill_switch_signals_json="[]")),
    ("check_policy", "kill_switch_signals_json", "a signal that is text"): (
        ValueError, 'invalid kill_switch_signals_json: invalid type: string "7", expected f64',
        "a value that is not a number",
        lambda db, w: db.check_policy("a", kill_switch_signals_json='{"loss": "7"}')),
    ("check_policy", "payload_json", "not JSON"): (
        ValueError, "invalid payload_json: ", "not JSON",
        lambda db, w: db.check_policy("a", payload_json="{")),
    ("check_policy", "payload_json", "an array"): (
        None, "", "any JSON value", lambda db, w: db.check_policy("a", payload_json='["rotate"]')),
    ("write_hypothesis", "expected_outcome_json", "text after the value"): (
        ValueError, "invalid expected_outcome_json: trailing characters", "not JSON",
        lambda db, w: db.write_hypothesis("a", "p", expected_outcome_json="{} x")),
    ("write_hypothesis", "expected_outcome_json", "an array"): (
        None, "", "any JSON value",
        lambda db, w: db.write_hypothesis("a", "p", expected_outcome_json='["rotate"]')),
    ("propose_adaptation", "proposal_json", "text after the value"): (
        ValueError, "invalid proposal_json: trailing characters at line 1 column 9", "not JSON",
        lambda db, w: db.propose_adaptation("a", '{"a":1} x')),
    ("propose_adaptation", "proposal_json", "an array"): (
        None, "", "any JSON value", lambda db, w: db.propose_adaptation("a", '["rotate"]')),
    ("propose_consolidated_skill", "proposal_json", "not JSON"): (
        ValueError, "invalid proposal_json: ", "not JSON",
        lambda db, w: db.propose_consolidated_skill("a", w["receipt"], "s", "{", "me")),
    ("propose_consolidated_skill", "proposal_json", "an array"): (
        IVE, "propose_consolidated_skill: Input validation failed: epistemic payload must be a "
             "JSON object", "epistemic payload must be a JSON object",
        lambda db, w: db.propose_consolidated_skill("a", w["receipt"], "s", '["rotate"]', "me")),
}


def test_every_json_argument_is_in_the_readme_and_tried():
    """Every `*_json` argument of the stub has its README row and its cases."""
    stub = next(n for n in ast.parse(STUB.read_text()).body
                if isinstance(n, ast.ClassDef) and n.name == "HalvaneDB")
    in_stub = {(arg.arg, fn.name) for fn in stub.body if isinstance(fn, ast.FunctionDef)
               for arg in fn.args.args if arg.arg.endswith("_json")}
    assert len(in_stub) == 17
    assert set(json_argument_rows()) == in_stub
    assert {(argument, method) for method, argument, _ in JSON_ARGUMENT_CASES} == in_stub


@pytest.mark.parametrize("case", sorted(JSON_ARGUMENT_CASES), ids=" ".join)
def test_the_readmes_json_argument_errors(db, case):
    cls, start, words, call = JSON_ARGUMENT_CASES[case]
    method, argument, _ = case
    row = json_argument_rows()[(argument, method)]
    cell = {None: row[2], ValueError: row[3], IVE: row[4]}[cls]
    assert words in cell, (row, words)
    world = a_world(db)
    if cls is None:
        call(db, world)   # taken as given
        return
    with pytest.raises(cls) as info:
        call(db, world)
    assert type(info.value) is cls and str(info.value).startswith(start), str(info.value)
