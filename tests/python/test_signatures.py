"""inspect.signature on every method, bound and unbound, and the typed stub
kept true to the module."""
import ast
import inspect
import pathlib

import pytest

import halvane_db
from _helpers import installed_stub

DB_SIGNATURES = {
    "vector_index_strategy": "()",
    "embedder_model_id": "()",
    "open_session": "(tenant_id, trace_id, budget_tokens=16000)",
    "write": "(run_id=None, tenant_id=None, mem_type=None, scope=None, payload=None, tags=None, "
             "caused_by=None, idempotency_key=None, actor=None, pack_id=None, risk_score=None, "
             "importance_hint=None)",
    "write_epistemic": "(tenant_id, scope, payload_json, envelope_json, actor, caused_by=None, "
                       "idempotency_key=None)",
    "get": "(event_id)",
    "get_scoped": "(event_id, tenant_id)",
    "query": "(tenant_id, scope=None, limit=100, start_ms=None, end_ms=None)",
    "query_observed_time": "(tenant_id, observed_start_ms, observed_end_ms, scope=None, "
                           "available_as_of_ms=None, tags=None, limit=100)",
    "recall": "(query, tenant_id, budget_tokens=4000, top_k=50, tag_filter=None, "
              "include_pinned=True, as_of_ms=None)",
    "recall_skills": "(query, tenant_id, budget_tokens=2000)",
    "recall_feedback": "(tenant_id, query, used_event_ids, unused_event_ids, quality_signal=None)",
    "set_recall_weights": "(tenant_id, similarity=0.4, recency=0.2, causal_proximity=0.15, "
                          "importance=0.15, tag_overlap=0.1)",
    "get_recall_weights": "(tenant_id)",
    "sync": "()",
    "drain": "()",
    "record_count": "()",
    "partition_count": "()",
    "sstable_count": "()",
    "total_records": "()",
    "stats": "()",
    "recall_consistency_check": "(tenant_id, max_records=None)",
    "gc_sweep": "(tenant_id, dry_run=True)",
}

SESSION_SIGNATURES = {
    "get": "(event_id)",
    "recall": "(query, budget_tokens=4000, top_k=50, tag_filter=None, include_pinned=True)",
    "recall_skills": "(query, budget_tokens=2000)",
    "write": "(run_id=None, mem_type=None, scope=None, payload=None, tags=None, caused_by=None, "
             "idempotency_key=None, actor=None, pack_id=None, risk_score=None, "
             "importance_hint=None)",
    "evict": "(event_id)",
    "cache_stats": "()",
    "tenant_id": "()",
    "trace_id": "()",
    "__enter__": "()",
    "__exit__": "(_exc_type, _exc_val, _exc_tb)",
}


def unbound_form(bound: str) -> str:
    inner = bound[1:-1]
    return "(self, /" + (", " + inner if inner else "") + ")"


@pytest.mark.parametrize("name,sig", sorted(DB_SIGNATURES.items()))
def test_database_method_signatures(db, name, sig):
    assert str(inspect.signature(getattr(db, name))) == sig
    assert str(inspect.signature(getattr(halvane_db.HalvaneDB, name))) == unbound_form(sig)
    doc = getattr(halvane_db.HalvaneDB, name).__doc__
    assert doc and doc.strip(), name


@pytest.mark.parametrize("name,sig", sorted(SESSION_SIGNATURES.items()))
def test_session_method_signatures(db, name, sig):
    s = db.open_session("acme", "t")
    assert str(inspect.signature(getattr(s, name))) == sig
    assert str(inspect.signature(getattr(halvane_db.Session, name))) == unbound_form(sig)


def test_constructor_signature():
    assert str(inspect.signature(halvane_db.HalvaneDB)) == "(data_dir, hnsw=False, embedding=None)"


def test_every_public_method_is_listed():
    public = lambda cls: {n for n in vars(cls) if not n.startswith("_") or n in ("__enter__", "__exit__")}
    assert public(halvane_db.HalvaneDB) >= set(DB_SIGNATURES)
    assert public(halvane_db.Session) == set(SESSION_SIGNATURES)


def test_docstring_signature_lines():
    # Every method's doc carries its text signature; the host strips it from
    # __doc__ and reports it as __text_signature__.
    for cls in (halvane_db.HalvaneDB, halvane_db.Session):
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("__") or name in ("__enter__", "__exit__"):
                assert member.__text_signature__ is not None, (cls.__name__, name)
                assert member.__text_signature__.startswith("($self"), (cls.__name__, name)


# ---------------------------------------------------------------------------
# The stub

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "halvane_db.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_params(fn: ast.FunctionDef):
    args = fn.args
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    has_default = [False] * (len(names) - len(args.defaults)) + [True] * len(args.defaults)
    return list(zip(names, has_default, defaults))


def runtime_params(fn):
    out = []
    for p in inspect.signature(fn).parameters.values():
        has = p.default is not inspect.Parameter.empty
        out.append((p.name, has, p.default if has else None))
    return out


def test_stub_names_match_the_module():
    tree = stub_tree()
    stub_public = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_"):
            stub_public.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            stub_public.add(node.target.id)
    runtime_public = {n for n in vars(halvane_db) if not n.startswith("_") or n == "__version__"}
    assert stub_public == runtime_public


def test_stub_classes_match_the_module():
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        cls = getattr(halvane_db, node.name)
        bases = [b.id for b in node.bases]
        if bases:
            assert [b.__name__ for b in cls.__bases__] == bases, node.name
            continue
        methods = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        expected = {n for n in vars(cls) if not n.startswith("_") or n in ("__enter__", "__exit__")}
        if node.name == "HalvaneDB":
            assert stub_params(methods.pop("__init__"))[1:] == runtime_params(cls)
        assert set(methods) == expected, node.name
        for name, fn in methods.items():
            params = stub_params(fn)
            assert params[0][0] == "self"
            assert params[1:] == runtime_params(getattr(cls, name))[1:], (node.name, name)


def test_installed_stub_is_the_source_stub():
    installed = installed_stub()
    assert installed.read_text() == STUB.read_text()
    stubs_pkg = installed.parent / "halvane_db-stubs"
    assert (stubs_pkg / "__init__.pyi").read_text() == STUB.read_text()
    assert (stubs_pkg / "py.typed").exists()
