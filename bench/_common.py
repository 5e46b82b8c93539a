"""Shared pieces of the vector benchmarks (hnsw_bench.py, recall_bench.py):
embedding-like test vectors and their exact nearest neighbours.

Vectors are 384-dimensional unit vectors near a 48-dimensional subspace, as
sentence embeddings are; neighbours are by inner product.
"""

import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DIM = 384
LATENT = 48
K = 10


def embedding_like(rng, n, basis):
    z = rng.standard_normal((n, basis.shape[0]), dtype=np.float32)
    x = z @ basis + 0.05 * rng.standard_normal((n, basis.shape[1]), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


def exact_top_k(data, queries, dtype):
    """The K best rows of `data` for each query, best first, as `dtype` ids."""
    out = np.empty((len(queries), K), dtype=dtype)
    for s in range(0, len(queries), 100):
        sims = queries[s:s + 100] @ data.T
        top = np.argpartition(-sims, K, axis=1)[:, :K]
        order = np.take_along_axis(sims, top, axis=1).argsort(axis=1)[:, ::-1]
        out[s:s + 100] = np.take_along_axis(top, order, axis=1)
    return out
