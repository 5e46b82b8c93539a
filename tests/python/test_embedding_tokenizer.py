"""Token ids of the engine's embedding tokenizer against the `tokenizers`
package, on the reference fixture's texts and on every Unicode code point.

Needs the model files (the `model_cache` fixture: HALVANE_TEST_MODEL_DIR or
tests/support/prepare_model.py) and, for the live comparison, the
`embedding_tokenize` tool of a native build (HALVANE_BUILD_DIR).
"""
from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest
from conftest import model_unavailable

tokenizers = pytest.importorskip("tokenizers")

ROOT = Path(__file__).resolve().parents[2]
FIXTURE = ROOT / "tests" / "fixtures" / "embedding_reference.json"
REPO = "models--sentence-transformers--all-MiniLM-L6-v2"


@pytest.fixture(scope="module")
def tokenizer_json(model_cache) -> Path:
    repo = Path(model_cache) / REPO
    rev = (repo / "refs" / "main").read_text().strip()
    path = repo / "snapshots" / rev / "tokenizer.json"
    if not path.is_file():
        model_unavailable(f"{path} is absent")
    return path


def _tool() -> Path:
    build = os.environ.get("HALVANE_BUILD_DIR", str(ROOT / "build"))
    tool = Path(build) / "tests" / "cpp" / "embedding_tokenize"
    if not tool.is_file():
        pytest.skip(f"{tool} is not built")
    return tool


def _reference(path: Path):
    tok = tokenizers.Tokenizer.from_file(str(path))
    tok.enable_truncation(512)
    tok.no_padding()
    return tok


def _trim(text: str) -> str:
    ws = set(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))
    start, end = 0, len(text)
    while start < end and text[start] in ws:
        start += 1
    while end > start and text[end - 1] in ws:
        end -= 1
    return text[start:end]


def _ours(tool: Path, tokenizer_json: Path, texts: list[str]) -> list[list[int]]:
    proc = subprocess.run([str(tool), str(tokenizer_json)], check=True, capture_output=True,
                          input="".join(json.dumps(t) + "\n" for t in texts), text=True)
    lines = proc.stdout.split("\n")[:-1]
    assert len(lines) == len(texts)
    return [[int(x) for x in line.split()] if not line.startswith("ERROR") else line for line in lines]


def test_fixture_ids_are_the_tokenizers_package_ids(tokenizer_json):
    ref = _reference(tokenizer_json)
    cases = json.loads(FIXTURE.read_text(encoding="utf-8"))["cases"]
    assert len(cases) >= 20
    for case in cases:
        assert ref.encode(_trim(case["text"])).ids == case["ids"], case["text"][:60]


def test_engine_tokenizer_matches_on_fixture_texts(tokenizer_json):
    path = tokenizer_json
    ref = _reference(path)
    texts = [_trim(c["text"]) for c in json.loads(FIXTURE.read_text(encoding="utf-8"))["cases"]]
    assert _ours(_tool(), path, texts) == [e.ids for e in ref.encode_batch(texts)]


def test_engine_tokenizer_matches_on_every_code_point(tokenizer_json):
    path = tokenizer_json
    ref = _reference(path)
    texts = []
    for start in range(0, 0x110000, 8):
        words = []
        for cp in range(start, start + 8):
            if 0xD800 <= cp <= 0xDFFF:
                continue
            c = chr(cp)
            words.append(f"a{c}b{c.upper()}Z")
        texts.append(" ".join(words))
    ours = _ours(_tool(), path, texts)
    theirs = [e.ids for e in ref.encode_batch(texts)]
    bad = [(t, o, r) for t, o, r in zip(texts, ours, theirs) if o != r]
    assert not bad, f"{len(bad)} texts differ, first: {bad[0]!r}"
