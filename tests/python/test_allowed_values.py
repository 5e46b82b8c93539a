"""The closed sets of values, held in step three ways: what the module
accepts, the Literal types of the stub, and the README's tables. (`export`'s
`format`, matched in any letter case, is a str in the stub; its values are
checked against its docstring instead.)

The module's own vocabularies (the C++ name tables) give the candidates; every
probe calls a method with each candidate and sees whether the method refuses
it with its own error. A value the module accepts must be in the Literal, a
Literal value must be accepted, and the README must list the same values."""
import ast
import json
import pathlib
import re
import uuid

import pytest

import halvane_db
from _helpers import envelope

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "python" / "halvane_db.pyi"
README = ROOT / "README.md"


# ---------------------------------------------------------------------------
# The stub's Literal aliases

def stub_tree():
    return ast.parse(STUB.read_text())


def literal_values(node):
    """The values of a `Literal[...]` annotation node."""
    assert isinstance(node, ast.Subscript) and ast.unparse(node.value) == "Literal", ast.unparse(node)
    elts = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
    return [ast.literal_eval(e) for e in elts]


def stub_aliases():
    """`_Name = Literal[...]` at the stub's top level: name -> list of values."""
    out = {}
    for node in stub_tree().body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.value, ast.Subscript)
                and ast.unparse(node.value.value) == "Literal"):
            out[node.targets[0].id] = literal_values(node.value)
    return out


def annotated_params():
    """(owner, function, parameter) -> the alias a parameter is annotated with
    (bare or in Optional[...]), for every alias-typed parameter of the stub."""
    aliases = set(stub_aliases())
    found = {}

    def visit(owner, fn):
        for arg in fn.args.args:
            if arg.annotation is None:
                continue
            text = ast.unparse(arg.annotation)
            m = re.fullmatch(r"(?:Optional\[)?(_\w+)\]?", text)
            if m and m.group(1) in aliases:
                found[(owner, fn.name, arg.arg)] = m.group(1)
            assert "Literal[" not in text, f"{owner}.{fn.name}({arg.arg}): use a named alias"

    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            visit("module", node)
        elif isinstance(node, ast.ClassDef):
            for fn in node.body:
                if isinstance(fn, ast.FunctionDef):
                    visit(node.name, fn)
    return found


# ---------------------------------------------------------------------------
# The module's vocabularies, from the C++ name tables

NAME_TABLES = [
    ("src/core/types.h", r"names\{([^}]*)\}"),
    ("src/skills/types.h", r"names\{([^}]*)\}"),
    ("src/skills/lifecycle.h", r"names\{([^}]*)\}"),
    ("src/engine/lifecycle.cc", r"kRetentionNames\{([^}]*)\}"),
    ("src/intentions/prospective.cc", r"kStateNames\{([^}]*)\}"),
    ("src/reports/export.cc", r"lower == \"(\w+)\""),
]


def module_vocabulary():
    words = set()
    for path, pattern in NAME_TABLES:
        text = (ROOT / path).read_text()
        tables = re.findall(pattern, text)
        assert tables, f"no name table in {path}"
        for table in tables:
            words.update(re.findall(r'"([^"]*)"', table) or [table])
    return words


def candidates():
    """Every word of the module's vocabularies and of the stub's aliases, with
    letter-case variants."""
    base = module_vocabulary() | {v for vs in stub_aliases().values() for v in vs}
    base |= {"local", "none", "markdown", "md", "json", "both", "forward", "backward"}
    return sorted(base | {w.upper() for w in base} | {w.capitalize() for w in base} | {"", "xml"})


# ---------------------------------------------------------------------------
# Probes: one call per Literal-typed parameter; a value is refused when the
# call raises ValueError with the method's own refusal text.

def new_id():
    return str(uuid.uuid4())


SKILL_ENTRY = {"skill_id": "s-1", "last_modified": "2026-01-02T03:04:05Z"}
INTENTION = json.dumps({"description": "water plants", "action": None, "cue": {}})


def write_with_envelope(db, **fields):
    target = db.write(tenant_id="t", payload='{"text": "x"}')
    fields.setdefault("relationships", [])
    for rel in fields["relationships"]:
        rel["target"] = target
    db.write_epistemic("t", "workspace", '{"text": "y"}', envelope(**fields), "a")


PROBES = {
    # (owner, function, parameter): (refusal text prefix, call)
    ("HalvaneDB", "__init__", "embedding"):
        ("unknown embedding backend: ",
         lambda db, v, tmp: halvane_db.HalvaneDB(str(tmp / f"e-{len(v)}-{v}"), embedding=v)),
    ("HalvaneDB", "write", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.write(tenant_id="t", scope=v)),
    ("HalvaneDB", "write", "mem_type"):
        ("Invalid mem_type: ", lambda db, v, tmp: db.write(tenant_id="t", mem_type=v)),
    ("Session", "write", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.open_session("t", "s").write(scope=v)),
    ("Session", "write", "mem_type"):
        ("Invalid mem_type: ", lambda db, v, tmp: db.open_session("t", "s").write(mem_type=v)),
    ("HalvaneDB", "write_epistemic", "scope"):
        ("Invalid scope: ",
         lambda db, v, tmp: db.write_epistemic("t", v, '{"text": "x"}', envelope(), "a")),
    ("HalvaneDB", "query", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.query("t", scope=v)),
    ("HalvaneDB", "query_observed_time", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.query_observed_time("t", 0, 1, scope=v)),
    ("HalvaneDB", "check_policy", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.check_policy("t", scope=v)),
    ("HalvaneDB", "check_policy", "mode"):
        ("mode must be ", lambda db, v, tmp: db.check_policy("t", mode=v)),
    ("HalvaneDB", "register_prospective", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.register_prospective("t", v, INTENTION, [], "a")),
    ("HalvaneDB", "write_hypothesis", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.write_hypothesis("t", "p", scope=v)),
    ("HalvaneDB", "propose_adaptation", "scope"):
        ("Invalid scope: ", lambda db, v, tmp: db.propose_adaptation("t", "{}", scope=v)),
    ("HalvaneDB", "recall_epistemic", "kind"):
        ("Invalid memory kind: ", lambda db, v, tmp: db.recall_epistemic("cue", "t", kind=v)),
    ("HalvaneDB", "trace_cause", "direction"):
        ("direction must be ", lambda db, v, tmp: db.trace_cause(new_id(), direction=v)),
    ("HalvaneDB", "summarize", "gc_strategy"):
        ("unknown gc_strategy: ", lambda db, v, tmp: db.summarize("t", gc_strategy=v)),
    ("HalvaneDB", "transition_retention", "new_state"):
        ("Invalid retention state: ",
         lambda db, v, tmp: db.transition_retention(new_id(), "t", v, [], "a")),
    ("HalvaneDB", "transition_prospective", "new_state"):
        ("Invalid prospective state: ",
         lambda db, v, tmp: db.transition_prospective(new_id(), "t", v, [], "a")),
    ("HalvaneDB", "resolve_hypothesis", "status"):
        ("status must be ", lambda db, v, tmp: db.resolve_hypothesis(new_id(), new_id(), v)),
    ("HalvaneDB", "record_hitl_decision", "decision"):
        ("decision must be ", lambda db, v, tmp: db.record_hitl_decision(new_id(), v, "op")),
    ("module", "skill_available_actions", "state"):
        ("unknown LifecycleState ", lambda db, v, tmp: halvane_db.skill_available_actions(v)),
    ("module", "skill_apply_transition", "action"):
        ("unknown TransitionAction ",
         lambda db, v, tmp: halvane_db.skill_apply_transition(dict(SKILL_ENTRY), v, "a")),
}

# Values inside the epistemic envelope (JSON text): the alias and how to put
# a value in.
ENVELOPE_PROBES = {
    "_MemoryKind": lambda db, v: write_with_envelope(db, kind=v),
    "_EpistemicStatus": lambda db, v: write_with_envelope(db, status=v),
    "_RelationshipKind": lambda db, v: write_with_envelope(db, relationships=[
        {"kind": v, "target": None, "asserted_at": {"wall_ms": 1, "logical": 0}, "metadata": None}]),
}

# export's formats, matched in any letter case, which no Literal can say: the
# stub types `format` as str.
EXPORT_FORMATS = ["both", "json", "markdown", "md"]


def refused(call, prefix):
    try:
        call()
    except ValueError as e:
        if str(e).startswith(prefix):
            return True
    except Exception:  # any later failure means the value itself passed
        pass
    return False


def test_every_literal_parameter_is_probed():
    assert set(annotated_params()) == set(PROBES)


@pytest.mark.parametrize("key", sorted(PROBES), ids=lambda k: ".".join(k))
def test_the_module_accepts_exactly_the_literal(db, tmp_path, offline_hub, key):
    alias = annotated_params()[key]
    prefix, call = PROBES[key]
    accepted = {v for v in candidates() if not refused(lambda: call(db, v, tmp_path), prefix)}
    assert accepted == set(stub_aliases()[alias]), key


def test_export_takes_its_formats_in_any_letter_case(db, tmp_path):
    accepted = {v for v in candidates()
                if not refused(lambda: db.export(str(tmp_path / "export"), "t", format=v),
                               "format must be ")}
    assert accepted == {v for v in candidates() if v.lower() in EXPORT_FORMATS}
    export = next(fn for fn in next(n for n in stub_tree().body
                                    if isinstance(n, ast.ClassDef) and n.name == "HalvaneDB").body
                  if isinstance(fn, ast.FunctionDef) and fn.name == "export")
    assert ast.unparse(export.args.args[3].annotation) == "str"
    doc = halvane_db.HalvaneDB.export.__doc__
    assert all(f'"{v}"' in doc for v in EXPORT_FORMATS) and "in any letter case" in doc


@pytest.mark.parametrize("alias", sorted(ENVELOPE_PROBES))
def test_envelope_values_accepted_are_the_literal(db, alias):
    probe = ENVELOPE_PROBES[alias]
    accepted = {v for v in candidates()
                if not refused(lambda: probe(db, v), "invalid envelope_json: ")}
    assert accepted == set(stub_aliases()[alias])


def test_returned_values_are_typed_with_the_same_aliases(db):
    rid = db.write(tenant_id="t", scope="org", mem_type="artifact")
    rec = db.get(rid)
    record_dict = next(n for n in stub_tree().body
                       if isinstance(n, ast.ClassDef) and n.name == "_RecordDict")
    fields = {f.target.id: ast.unparse(f.annotation) for f in record_dict.body}
    assert (fields["scope"], fields["mem_type"]) == ("_Scope", "_MemType")
    assert rec["scope"] in stub_aliases()["_Scope"]
    assert rec["mem_type"] in stub_aliases()["_MemType"]
    assert halvane_db.skill_tier_for_score(0.5) in stub_aliases()["_SkillTier"]
    assert set(halvane_db.skill_available_actions("approved")) <= set(stub_aliases()["_SkillAction"])
    assert db.check_policy("t")["decision"] in stub_aliases()["_PolicyDecision"]


# ---------------------------------------------------------------------------
# The README

# The README's table of closed sets: its first column -> the stub's alias (or
# the values, for a set the stub types as str).
README_ROWS = {
    "`embedding` (constructor)": "_EmbeddingBackend",
    "`scope`": "_Scope",
    "`mem_type`": "_MemType",
    "`direction` (`trace_cause`)": "_Direction",
    "`format` (`export`)": EXPORT_FORMATS,
    "`kind` (`recall_epistemic`; envelope `kind`)": "_MemoryKind",
    "envelope `status`": "_EpistemicStatus",
    "envelope relationship `kind`": "_RelationshipKind",
    "`new_state` (`transition_retention`)": "_RetentionState",
    "`new_state` (`transition_prospective`)": "_ProspectiveTransition",
    "`status` (`resolve_hypothesis`)": "_HypothesisResolution",
    "`decision` (`record_hitl_decision`)": "_HitlDecision",
    "`mode` (`check_policy`)": "_AutonomyMode",
    "`gc_strategy` (`summarize`)": "_GcStrategy",
    "`state` (`skill_available_actions`)": "_SkillLifecycleState",
    "`action` (`skill_apply_transition`)": "_SkillAction",
}


def readme_table(heading_text):
    """The rows (cells) of the first table after the line holding `heading_text`."""
    lines = README.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if heading_text in line)
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip("|").split(" | ")]
            if not set(cells[0]) <= set("- "):
                rows.append(cells)
        elif rows:
            break
    return rows[1:]  # without the header


def backticked(text):
    return re.findall(r"`([^`]*)`", text)


def test_readme_lists_the_values_of_the_stub():
    aliases = stub_aliases()
    rows = readme_table("Closed sets of values that these methods take")
    assert {r[0] for r in rows} == set(README_ROWS)
    for first, values in rows:
        listed = [v for v in backticked(values) if v != "None"]
        values = README_ROWS[first]   # an alias's name, or the values themselves
        expected = aliases[values] if isinstance(values, str) else values
        assert sorted(listed) == sorted(expected), first


def test_readme_concepts_table_gives_the_same_scopes_and_types():
    aliases = stub_aliases()
    rows = {r[0]: r for r in readme_table("A record's fields, as `write`")}
    for arg, alias, default in [("`scope`", "_Scope", "workspace"),
                                ("`mem_type`", "_MemType", "session")]:
        allowed = rows[arg][2]
        values, _, dflt = allowed.partition("(")
        assert sorted(backticked(values)) == sorted(aliases[alias]), arg
        assert backticked(dflt) == [default], arg
