"""HNSW benchmark: the engine's time-bucketed HNSW index against the hnswlib
Python package, on the same vectors in the same run.

For 10k and 100k vectors of 384 dimensions (embedding-like: unit vectors near
a 48-dimensional subspace) it reports the graph build time, the latency of
single queries (p50 and p99, k = 10) and recall@10 against the exact top 10.
Both sides use the same settings: M = 32 (64 on the base layer),
ef_construction = 100, ef_search = 100, inner product on unit vectors, the
same number of threads for the build (every core) and one thread for queries.

The engine side runs in the C++ program hnsw_bench (build dir: $HALVANE_BUILD_DIR,
default build/), which serves the queries one at a time: each engine query is
followed by the same hnswlib query (the order alternating), so that both
sides are timed under the same load of the machine. hnswlib's latencies are
per Python call and so include the call's overhead; its batch mean (all
queries in one call, one thread) is printed beside them. Every comparison runs
twice (--runs) and both are printed. Brute-force scan throughput: run
hnsw_bench alone.

Usage: python bench/hnsw_bench.py [--sizes 10000,100000] [--queries 1000] [--runs 2]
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

M = 32
EF_CONSTRUCTION = 100
EF_SEARCH = 100


def percentile_us(lat, p):
    return float(np.percentile(np.array(lat), p) * 1e6)


def compare(exe, workdir, hnswlib, data, queries, truth, threads):
    n = len(data)
    data.tofile(workdir / "data.f32")
    queries.tofile(workdir / "queries.f32")
    truth.tofile(workdir / "gt.u32")
    engine = subprocess.Popen([str(exe), "--hnsw", str(workdir), str(n), str(DIM), str(len(queries)), "--serve"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ours = json.loads(engine.stdout.readline())  # the engine's graph is built

    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=int(time.time()))
    t0 = time.perf_counter()
    index.add_items(data, np.arange(n), num_threads=threads)
    base = {"build_s": time.perf_counter() - t0}
    index.set_ef(EF_SEARCH)
    index.set_num_threads(1)

    engine_lat, engine_hits, base_lat, base_hits = [], 0, [], 0

    def engine_query(j):
        nonlocal engine_hits
        engine.stdin.write(f"{j}\n")
        engine.stdin.flush()
        us, hits = engine.stdout.readline().split()
        engine_lat.append(float(us) / 1e6)
        engine_hits += int(hits)

    def base_query(j):
        nonlocal base_hits
        t = time.perf_counter()
        labels, _ = index.knn_query(queries[j][None, :], k=K)
        base_lat.append(time.perf_counter() - t)
        base_hits += len(set(map(int, labels[0])) & set(map(int, truth[j])))

    for j in range(len(queries)):
        first, second = (engine_query, base_query) if j % 2 == 0 else (base_query, engine_query)
        first(j)
        second(j)
    engine.stdin.write("\n")
    engine.stdin.flush()
    final = json.loads(engine.stdout.read().strip().splitlines()[-1])
    if engine.wait() != 0:
        raise RuntimeError("hnsw_bench failed")
    t0 = time.perf_counter()
    index.knn_query(queries, k=K, num_threads=1)
    base["batch_mean_us"] = (time.perf_counter() - t0) / len(queries) * 1e6

    want = len(queries) * K
    ours.update(p50_us=percentile_us(engine_lat, 50), p99_us=percentile_us(engine_lat, 99),
                mean_us=float(np.mean(engine_lat) * 1e6), recall10=engine_hits / want,
                insert_then_search_us=final["insert_then_search_us"])
    base.update(p50_us=percentile_us(base_lat, 50), p99_us=percentile_us(base_lat, 99),
                recall10=base_hits / want)
    return ours, base


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=2)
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

    threads = os.cpu_count()
    rng = np.random.default_rng(20240611)
    basis = rng.standard_normal((LATENT, DIM), dtype=np.float32)
    print(f"HNSW, {DIM} dims, M {M} / {2 * M}, ef_construction {EF_CONSTRUCTION}, ef_search {EF_SEARCH}, "
          f"k {K}, {args.queries} queries (1 thread, interleaved), {threads} threads for the build on both sides")
    with tempfile.TemporaryDirectory(prefix="hnsw_bench_") as tmp:
        for n in (int(s) for s in args.sizes.split(",")):
            data = embedding_like(rng, n, basis)
            queries = embedding_like(rng, args.queries, basis)
            truth = exact_top_k(data, queries, np.uint32)
            for run in range(1, args.runs + 1):
                ours, base = compare(exe, pathlib.Path(tmp), hnswlib, data, queries, truth, threads)
                print(f"n={n} run {run}")
                print(f"  build        engine {ours['build_s']:8.3f} s    hnswlib {base['build_s']:8.3f} s    "
                      f"ratio {ours['build_s'] / base['build_s']:.2f}")
                print(f"  query p50    engine {ours['p50_us']:8.1f} us   hnswlib {base['p50_us']:8.1f} us   "
                      f"ratio {ours['p50_us'] / base['p50_us']:.2f}")
                print(f"  query p99    engine {ours['p99_us']:8.1f} us   hnswlib {base['p99_us']:8.1f} us   "
                      f"ratio {ours['p99_us'] / base['p99_us']:.2f}")
                print(f"  query mean   engine {ours['mean_us']:8.1f} us   hnswlib {base['batch_mean_us']:8.1f} us "
                      f"(batch, no call overhead)   ratio {ours['mean_us'] / base['batch_mean_us']:.2f}")
                print(f"  recall@10    engine {ours['recall10']:8.4f}      hnswlib {base['recall10']:8.4f}")
                print(f"  engine insert + search on the built graph (mean of 200): "
                      f"{ours['insert_then_search_us']:.1f} us vs build from scratch {ours['build_s'] * 1e6:.0f} us",
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
