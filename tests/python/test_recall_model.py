"""The database with the real local embedding model (files from the PyPI
package, laid out as a hub cache by tests/support/prepare_model.py): semantic
recall, the model id, and vectors surviving a drain into an HNSW restart."""
import json
import pathlib

import pytest

import halvane_db


@pytest.fixture
def model_env(model_cache, monkeypatch):
    monkeypatch.setenv("HF_HUB_CACHE", model_cache)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")


MEMORIES = [
    ("The deploy to production failed because the database migration timed out.", ["deploy"]),
    ("User prefers answers in French and short bullet points.", ["preference"]),
    ("The cat sat on the warm windowsill all afternoon.", ["misc"]),
    ("Quarterly revenue grew by twelve percent thanks to the new pricing plan.", ["finance"]),
]


def fill(db):
    return [db.write(tenant_id="acme", payload=json.dumps({"text": t}), tags=tags)
            for t, tags in MEMORIES]


def test_required_and_default_modes_load_the_model(tmp_path, model_env, capfd):
    for mode in (None, "local"):
        db = halvane_db.HalvaneDB(str(tmp_path / f"d-{mode}"), embedding=mode)
        assert db.embedder_model_id() == "local:sentence-transformers/all-MiniLM-L6-v2"
        assert db.stats()["embedder_model_id"] == db.embedder_model_id()
        del db
    assert "[orvi]" not in capfd.readouterr().err


def test_semantic_recall_ranks_the_closest_memory_first(tmp_path, model_env):
    db = halvane_db.HalvaneDB(str(tmp_path / "d"))
    ids = fill(db)
    res = db.recall("why did the release to prod break?", "acme", top_k=4)
    assert res[0]["event_id"] == ids[0]
    assert res[0]["score_breakdown"]["similarity"] > res[-1]["score_breakdown"]["similarity"]
    res = db.recall("which language does the user like?", "acme", top_k=4)
    assert res[0]["event_id"] == ids[1]


def test_vectors_survive_drain_into_an_hnsw_restart(tmp_path, model_env):
    d = str(tmp_path / "d")
    db = halvane_db.HalvaneDB(d)
    ids = fill(db)
    db.drain()
    del db
    db = halvane_db.HalvaneDB(d, hnsw=True)
    assert db.vector_index_strategy() == "hnsw"
    res = db.recall("money earned this quarter", "acme", top_k=4)
    assert res[0]["event_id"] == ids[3]
    assert res[0]["score_breakdown"]["similarity"] > 0.1  # weighted: 0.4 x cosine
    # After a second drain the HNSW snapshot is written and counted.
    db.drain()
    cp = json.loads((pathlib.Path(d) / "checkpoint.json").read_text())
    assert cp["hnsw_saved"] is True
    assert cp["hnsw_entry_count"] == len(MEMORIES)


def test_an_empty_tag_filter_and_top_k_zero(tmp_path, model_env):
    db = halvane_db.HalvaneDB(str(tmp_path / "d"))
    with_text = fill(db)
    no_text = db.write(tenant_id="acme", payload=json.dumps({"note": "deploy notes"}), tags=["deploy"])
    pinned = db.write(tenant_id="acme", payload=json.dumps({"note": "always"}), importance_hint=0.97)
    ids = lambda res: {r["event_id"] for r in res}
    # The vector hits: records with text whose similarity is not negative.
    hits = ids(db.recall("deploy", "acme", include_pinned=False))
    assert with_text[0] in hits and hits <= set(with_text)
    assert ids(db.recall("deploy", "acme")) == hits | {pinned}
    # An empty filter keeps every vector hit and adds nothing else.
    assert ids(db.recall("deploy", "acme", tag_filter=[])) == hits
    # No vector hit at all: recall matches words over every record, also
    # those without text, with the model loaded.
    res = db.recall("deploy", "acme", top_k=0)
    assert ids(res) == set(with_text) | {no_text, pinned}
    assert all(r["score_breakdown"]["similarity"] == 0 for r in res)
    tagged = db.recall("deploy", "acme", top_k=0, tag_filter=["deploy"])
    assert ids(tagged) == {with_text[0], no_text}
