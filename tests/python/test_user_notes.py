"""What the README and the docstrings tell a new user, held against the
module: the methods that return JSON text, and which payload keys are
embedded."""
import ast
import json
import pathlib
import re

import pytest

import halvane_db

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
STUB = ROOT / "src" / "python" / "halvane_db.pyi"


def readme_json_methods():
    text = README.read_text()
    m = re.search(r"These (\d+) `HalvaneDB` methods\s+return a `str` holding compact JSON(.*?)Every other",
                  text, re.S)
    assert m, "README lost its list of methods returning JSON text"
    names = re.findall(r"`([a-z_]+)`", m.group(2))
    assert int(m.group(1)) == len(names)
    return set(names)


def stub_json_methods():
    tree = ast.parse(STUB.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "HalvaneDB")
    return {f.name for f in cls.body
            if isinstance(f, ast.FunctionDef) and f.returns is not None and ast.unparse(f.returns) == "_JsonText"}


def test_readme_stub_and_docstrings_name_the_same_json_methods():
    readme = readme_json_methods()
    assert readme == stub_json_methods()
    for name in readme:
        doc = getattr(halvane_db.HalvaneDB, name).__doc__
        assert re.search(r"JSON (text|report)", doc), name


def test_a_listed_method_really_returns_json_text(db):
    rid = db.write(tenant_id="acme", payload='{"text": "x"}')
    out = db.verify_rebuildable("acme")
    assert isinstance(out, str) and isinstance(json.loads(out), dict)
    assert isinstance(db.assess_salience(rid, "acme"), str)
    assert isinstance(json.loads(db.assess_salience(rid, "acme")), dict)


@pytest.fixture
def model_db(tmp_path, model_cache, monkeypatch):
    monkeypatch.setenv("HF_HUB_CACHE", model_cache)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    return halvane_db.HalvaneDB(str(tmp_path / "d"))


TEXT = "the deploy to production failed on a lock timeout"


@pytest.mark.parametrize("payload,embedded", [
    ({"text": TEXT}, True),
    ({"summary": TEXT}, True),
    ({"content": TEXT}, True),
    ({"message": TEXT}, True),
    ({"text": "   ", "message": TEXT}, True),        # a blank value is passed over
    ({"summary": {"text": TEXT}, "content": TEXT}, True),  # so is a non-string one
    ({"note": TEXT}, False),
    ({"body": {"text": TEXT}}, False),             # nested keys are not looked at
    ({"Text": TEXT}, False),                       # keys are case-sensitive
])
def test_only_the_documented_payload_keys_are_embedded(model_db, payload, embedded):
    # A related record with a vector, so that the vector search finds a match.
    model_db.write(tenant_id="acme", payload=json.dumps({"text": "the release to prod broke"}))
    rid = model_db.write(tenant_id="acme", payload=json.dumps(payload), tags=["probe"])
    plain = {h["event_id"]: h for h in model_db.recall("why did the deploy fail?", "acme")}
    assert (rid in plain) == embedded
    if embedded:
        assert plain[rid]["score_breakdown"]["similarity"] > 0.2
    else:
        tagged = {h["event_id"]: h for h in model_db.recall("why did the deploy fail?", "acme",
                                                            tag_filter=["probe"])}
        assert tagged[rid]["score_breakdown"]["similarity"] == 0.0


def test_with_no_vector_matching_recall_falls_back_to_words(model_db):
    rid = model_db.write(tenant_id="acme", payload=json.dumps({"note": TEXT}))
    hits = model_db.recall("deploy lock timeout", "acme")
    assert [h["event_id"] for h in hits] == [rid]
    assert hits[0]["score_breakdown"]["similarity"] == 0.0
    assert hits[0]["score_breakdown"]["tag_overlap"] > 0.0  # the word overlap
