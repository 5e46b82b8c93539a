"""Fixtures shared by the Python tests, and the summary of skipped tests."""
import collections
import os
import pathlib
import subprocess
import sys

import pytest

import halvane_db

ROOT = pathlib.Path(__file__).resolve().parents[2]
PREPARE = ROOT / "tests" / "support" / "prepare_model.py"
MODEL_REPO = "models--sentence-transformers--all-MiniLM-L6-v2"
# The prefix of every skip reason of a test that needs the embedding model.
MODEL_SKIP = "embedding model unavailable: "


def model_unavailable(reason):
    """Skips the calling test for want of the model; in CI (CI=true) fails it,
    since CI must test the embeddings."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"CI needs the embedding model: {reason}", pytrace=False)
    pytest.skip(MODEL_SKIP + reason)


@pytest.fixture(scope="session")
def model_cache():
    """The hub-style folder holding the model's files (HALVANE_TEST_MODEL_DIR,
    else prepared here by tests/support/prepare_model.py)."""
    given = os.environ.get("HALVANE_TEST_MODEL_DIR")
    if given and (pathlib.Path(given) / MODEL_REPO / "refs" / "main").is_file():
        return given
    earlier = os.environ.get("HALVANE_TEST_MODEL_SKIP_REASON")
    if earlier:
        model_unavailable(earlier)
    out = subprocess.run([sys.executable, str(PREPARE)], capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout.strip():
        model_unavailable(out.stderr.strip()[-400:] or f"{PREPARE.name} printed no folder")
    return out.stdout.strip().splitlines()[-1]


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


def skip_reason(report):
    longrepr = report.longrepr
    text = longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)
    return text.removeprefix("Skipped: ")


def pytest_terminal_summary(terminalreporter):
    """How many tests skipped, and why, in one line per reason."""
    reports = terminalreporter.stats.get("skipped", [])
    if not reports:
        return
    reasons = collections.Counter(skip_reason(r) for r in reports)
    terminalreporter.section(f"{len(reports)} skipped")
    model = sum(n for reason, n in reasons.items() if reason.startswith(MODEL_SKIP))
    if model:
        terminalreporter.write_line(
            f"{model} tests of the embedding model skipped (CI=true makes this a failure); "
            "run `python tests/support/prepare_model.py` to see why")
    for reason, n in reasons.most_common():
        terminalreporter.write_line(f"{n} skipped: {reason}")
