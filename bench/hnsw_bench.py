"""HNSW benchmark: the engine's time-bucketed HNSW index against the hnswlib
Python package, on the same vectors in the same run.

For 10k and 100k vectors of 384 dimensions (embedding-like: unit vectors near
a 48-dimensional subspace) it reports the graph build time, the latency of
single queries (p50 and p99, k = 10, ef 100) and recall@10 against the exact
top 10. Both sides use M = 32, ef_construction = 100, ef_search = 100, inner
product on unit vectors, and every core for the build.

The engine side runs in the C++ program hnsw_bench (build dir: $HALVANE_BUILD_DIR,
default build/). hnswlib's latencies are per Python call and so include the
call's overhead; its batch mean (all queries in one call, one thread) is
printed beside them. Brute-force scan throughput: run hnsw_bench alone.

Usage: python bench/hnsw_bench.py [--sizes 10000,100000] [--queries 1000]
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


def recall(found, truth):
    hits = sum(len(set(map(int, f)) & set(map(int, t))) for f, t in zip(found, truth))
    return hits / (len(truth) * K)


def run_hnswlib(hnswlib, data, queries, truth):
    n = len(data)
    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=n, M=32, ef_construction=100, random_seed=int(time.time()))
    t0 = time.perf_counter()
    index.add_items(data, np.arange(n), num_threads=os.cpu_count())
    build_s = time.perf_counter() - t0
    index.set_ef(100)
    index.set_num_threads(1)
    lat = []
    found = []
    for q in queries:
        t = time.perf_counter()
        labels, _ = index.knn_query(q[None, :], k=K)
        lat.append(time.perf_counter() - t)
        found.append(labels[0])
    t0 = time.perf_counter()
    index.knn_query(queries, k=K, num_threads=1)
    batch_mean = (time.perf_counter() - t0) / len(queries)
    lat = np.array(lat)
    return {
        "build_s": build_s,
        "p50_us": float(np.percentile(lat, 50) * 1e6),
        "p99_us": float(np.percentile(lat, 99) * 1e6),
        "batch_mean_us": batch_mean * 1e6,
        "recall10": recall(found, truth),
    }


def run_engine(exe, workdir, data, queries, truth):
    data.tofile(workdir / "data.f32")
    queries.tofile(workdir / "queries.f32")
    truth.tofile(workdir / "gt.u32")
    out = subprocess.run([str(exe), "--hnsw", str(workdir), str(len(data)), str(DIM), str(len(queries))],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--queries", type=int, default=1000)
    args = ap.parse_args()

    try:
        import hnswlib
    except ImportError:
        print("hnsw_bench: skipped, the baseline needs the hnswlib package (pip install hnswlib)")
        return 0
    build_dir = pathlib.Path(os.environ.get("HALVANE_BUILD_DIR", ROOT / "build"))
    exe = build_dir / "bench" / "hnsw_bench"
    if not exe.exists():
        print(f"hnsw_bench: {exe} not found (configure with -DHALVANE_BUILD_BENCH=ON)", file=sys.stderr)
        return 1

    rng = np.random.default_rng(20240611)
    basis = rng.standard_normal((LATENT, DIM), dtype=np.float32)
    print(f"HNSW, {DIM} dims, M 32 / 64, ef_construction 100, ef_search 100, k {K}, "
          f"{args.queries} queries, {os.cpu_count()} cores for the build")
    with tempfile.TemporaryDirectory(prefix="hnsw_bench_") as tmp:
        for n in (int(s) for s in args.sizes.split(",")):
            data = embedding_like(rng, n, basis)
            queries = embedding_like(rng, args.queries, basis)
            truth = exact_top_k(data, queries, np.uint32)
            ours = run_engine(exe, pathlib.Path(tmp), data, queries, truth)
            base = run_hnswlib(hnswlib, data, queries, truth)
            print(f"n={n}")
            print(f"  build        engine {ours['build_s']:8.3f} s    hnswlib {base['build_s']:8.3f} s    "
                  f"ratio {ours['build_s'] / base['build_s']:.2f}")
            print(f"  query p50    engine {ours['p50_us']:8.1f} us   hnswlib {base['p50_us']:8.1f} us   "
                  f"ratio {ours['p50_us'] / base['p50_us']:.2f}")
            print(f"  query p99    engine {ours['p99_us']:8.1f} us   hnswlib {base['p99_us']:8.1f} us   "
                  f"ratio {ours['p99_us'] / base['p99_us']:.2f}")
            print(f"  query mean   engine {ours['mean_us']:8.1f} us   hnswlib {base['batch_mean_us']:8.1f} us "
                  f"(batch, no call overhead)   ratio {ours['mean_us'] / base['batch_mean_us']:.2f}")
            print(f"  recall@10    engine {ours['recall10']:8.4f}      hnswlib {base['recall10']:8.4f}")
            print(f"  engine insert + search on the built graph (mean of 200): {ours['insert_then_search_us']:.1f} us "
                  f"vs build from scratch {ours['build_s'] * 1e6:.0f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
