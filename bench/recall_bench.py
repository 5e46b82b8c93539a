"""Recall benchmark: StorageEngine::recall against Chroma and SQLite FTS5 on the
same data, in the same run.

For 10k and 100k records it reports recall latency (p50, p99, one query at a
time) in three setups:

- lexical: no embedder, so recall takes its lexical path (pinned and lexical
  completion over the tenant's records). The texts are python_bench.py's note
  texts and its two-word queries; the baseline is SQLite FTS5 over the same
  texts, `MATCH 'a OR b' ORDER BY rank LIMIT 50`, measured twice around the
  engine's two runs (engine, FTS5, engine, FTS5: every ratio is against the
  FTS5 run next to it). The engine runs with its default token budget, which
  returns a few hundred results per query against FTS5's 50.
- brute: stored 384-d vectors (embedding-like unit vectors), the engine's
  brute-force vector index, Chroma's HNSW query with the same vectors and k;
- hnsw: the same vectors with the engine's time-bucketed HNSW index.

The vector setups use k = 10 on both sides; the engine runs recall with its
default token budget and pinned completion on (what an agent's recall does).
recall@10 against the exact top 10 is printed for both sides, Chroma being
configured like the engine's HNSW graph (M 32, ef_construction 100,
ef_search 100, cosine). Ratios are the baseline's latency over the engine's
(above 1: the engine is faster).

The engine side runs in the C++ program recall_bench (build dir:
$HALVANE_BUILD_DIR, default build/). Chroma runs as a persistent client in a
temporary directory. At 100k records with vectors the engine's tables hold
more than its default table-reader cache (512 MiB, estimated); each recall's
point reads of its hits then decode whole table files again, which costs
seconds per query. The run therefore gives the engine a reader cache of
--reader-cache-mb (default 4096) so that it measures recall itself; pass 0 to
keep the default.

--dump DIR keeps every lexical result (record number and score bits) of the
engine's first run per size in DIR/lexical-<n>.txt, to compare two builds.

Usage: python bench/recall_bench.py [--sizes 10000,100000] [--queries 200]
                                    [--modes lexical,brute,hnsw] [--reader-cache-mb 4096]
                                    [--dump DIR]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from _common import DIM, K, LATENT, ROOT, embedding_like, exact_top_k

VOCAB = 5000
WORDS_PER_DOC = 12


def word(i):
    return "w%04d" % i


def documents(rng, n):
    picks = rng.integers(0, VOCAB, size=(n, WORDS_PER_DOC))
    return ["doc %d %s" % (i, " ".join(word(w) for w in row)) for i, row in enumerate(picks)]


def recall_at_k(found, truth):
    hits = sum(len(set(f[:K]) & set(int(t) for t in row)) for f, row in zip(found, truth))
    return hits / (len(truth) * K)


def percentiles(ms):
    a = np.array(ms)
    return float(np.percentile(a, 50)), float(np.percentile(a, 99))


def write_matrix(path, m):
    with open(path, "wb") as f:
        np.array([m.shape[0], m.shape[1]], dtype=np.uint32).tofile(f)
        np.ascontiguousarray(m, dtype=np.float32).tofile(f)


def run_engine(exe, mode, work, texts_path, data_path, queries_path, query_texts_path, cache_mb,
               dump=None):
    ids_path = work / f"ids-{mode}.txt"
    cmd = [str(exe), "--mode", mode, "--texts", str(texts_path), "--k", str(K),
           "--ids", str(ids_path), "--dir", str(work / f"engine-{mode}")]
    if cache_mb:
        cmd += ["--reader-cache-mb", str(cache_mb)]
    if dump:
        cmd += ["--dump", str(dump)]
    if mode == "lexical":
        cmd += ["--query-texts", str(query_texts_path)]
    else:
        cmd += ["--data", str(data_path), "--queries", str(queries_path)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    report = json.loads(out.strip().splitlines()[-1])
    found = [[int(x) for x in line.split()] for line in ids_path.read_text().splitlines()]
    return report, found


def lexical_comparison(exe, n, n_queries, work, cache_mb, dump_dir):
    """The engine's lexical recall and FTS5 on python_bench.py's note texts,
    twice each, interleaved."""
    from python_bench import fts5_lexical, lexical_corpus
    texts, queries = lexical_corpus(n, n_queries)
    texts_path = work / "lex-texts.txt"
    texts_path.write_text("\n".join(texts) + "\n")
    query_texts_path = work / "lex-queries.txt"
    query_texts_path.write_text("\n".join(queries) + "\n")
    for run in (1, 2):
        dump = pathlib.Path(dump_dir) / f"lexical-{n}.txt" if dump_dir and run == 1 else None
        report, _ = run_engine(exe, "lexical", work, texts_path, None, None, query_texts_path,
                               cache_mb, dump)
        for suffix in ("", "-wal", "-shm"):
            (work / f"fts.sqlite{suffix}").unlink(missing_ok=True)
        f50, f99 = percentiles(fts5_lexical(work, n, n_queries)["ms"])
        e50, e99 = report["p50_ms"], report["p99_ms"]
        print(f"n={n:>6} lexical run {run} engine p50 {e50:8.3f} ms p99 {e99:8.3f} ms | "
              f"fts5 p50 {f50:8.3f} ms p99 {f99:8.3f} ms | "
              f"ratio fts5/engine p50 {f50 / e50:6.2f}x p99 {f99 / e99:6.2f}x | "
              f"load engine {report['load_s']:.1f} s | search texts "
              f"{report.get('arena_bytes_per_record', 0):.0f} B/record", flush=True)


def chroma_collection(client, name):
    try:
        return client.create_collection(name=name, configuration={
            "hnsw": {"space": "cosine", "ef_construction": 100, "ef_search": 100,
                     "max_neighbors": 32}})
    except Exception:  # older clients take the settings as metadata
        return client.create_collection(name=name, metadata={
            "hnsw:space": "cosine", "hnsw:construction_ef": 100, "hnsw:search_ef": 100,
            "hnsw:M": 32})


def run_chroma(chromadb, work, mode, texts, data, queries):
    client = chromadb.PersistentClient(path=str(work / f"chroma-{mode}"))
    col = chroma_collection(client, "bench")
    n = len(texts)
    batch = 5000
    t0 = time.perf_counter()
    for s in range(0, n, batch):
        ids = [str(i) for i in range(s, min(n, s + batch))]
        col.add(ids=ids, embeddings=data[s:s + batch], documents=texts[s:s + batch])
    load_s = time.perf_counter() - t0
    ms, found = [], []
    calls = [lambda q=q: col.query(query_embeddings=[q], n_results=K) for q in queries]
    for c in calls[:5]:
        c()
    for c in calls:
        t = time.perf_counter()
        r = c()
        ms.append((time.perf_counter() - t) * 1000)
        found.append([int(i) for i in r["ids"][0]])
    return load_s, ms, found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--modes", default="lexical,brute,hnsw")
    ap.add_argument("--reader-cache-mb", type=int, default=4096)
    ap.add_argument("--dump", help="directory for the lexical results of the engine")
    args = ap.parse_args()

    build = pathlib.Path(os.environ.get("HALVANE_BUILD_DIR", ROOT / "build"))
    exe = build / "bench" / "recall_bench"
    if not exe.exists():
        sys.exit(f"{exe} not found: build with -DHALVANE_BUILD_BENCH=ON")
    modes = args.modes.split(",")
    vector_modes = [m for m in modes if m != "lexical"]
    chromadb = None
    if vector_modes:
        try:
            import chromadb
        except ImportError:
            print("chromadb is not installed (pip install -r bench/requirements.txt): "
                  "the vector setups are left out")
            vector_modes = []

    rng = np.random.default_rng(7)
    basis = rng.standard_normal((LATENT, DIM), dtype=np.float32)
    print(f"recall, {args.queries} queries one at a time; ratio = baseline / engine latency; "
          f"engine reader cache {args.reader_cache_mb or 'default'} MiB")
    for n in [int(s) for s in args.sizes.split(",")]:
        with tempfile.TemporaryDirectory(prefix="recall-bench-") as tmp:
            work = pathlib.Path(tmp)
            if "lexical" in modes:
                lexical_comparison(exe, n, args.queries, work, args.reader_cache_mb, args.dump)
            if not vector_modes:
                continue
            texts = documents(rng, n)
            data = embedding_like(rng, n, basis)
            queries = embedding_like(rng, args.queries, basis)
            truth = exact_top_k(data, queries, np.int64)
            texts_path = work / "texts.txt"
            texts_path.write_text("\n".join(texts) + "\n")
            data_path, queries_path = work / "data.bin", work / "queries.bin"
            write_matrix(data_path, data)
            write_matrix(queries_path, queries)
            for mode in vector_modes:
                report, found = run_engine(exe, mode, work, texts_path, data_path, queries_path,
                                           None, args.reader_cache_mb)
                c_load, c_ms, c_found = run_chroma(chromadb, work, mode, texts, data, queries)
                c50, c99 = percentiles(c_ms)
                e50, e99 = report["p50_ms"], report["p99_ms"]
                print(f"n={n:>6} {mode:<7} engine p50 {e50:8.3f} ms p99 {e99:8.3f} ms | "
                      f"chroma p50 {c50:8.3f} ms p99 {c99:8.3f} ms | "
                      f"ratio p50 {c50 / e50:6.2f}x p99 {c99 / e99:6.2f}x"
                      f" | recall@10 engine {recall_at_k(found, truth):.3f} "
                      f"chroma {recall_at_k(c_found, truth):.3f}"
                      f" | load engine {report['load_s']:.1f} s chroma {c_load:.1f} s", flush=True)


if __name__ == "__main__":
    main()
