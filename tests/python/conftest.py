"""Fixtures shared by the Python tests."""
import pytest

import halvane_db


@pytest.fixture
def db(tmp_path):
    """A fresh store in tmp_path/db, without embeddings."""
    return halvane_db.HalvaneDB(str(tmp_path / "db"), embedding="none")


@pytest.fixture
def offline_hub(tmp_path, monkeypatch):
    """An empty model-hub cache and no network: the model is unavailable."""
    cache = tmp_path / "hub"
    cache.mkdir()
    monkeypatch.setenv("HF_HUB_CACHE", str(cache))
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    return cache
