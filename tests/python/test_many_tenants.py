"""Thousands of tenants under a small descriptor limit: the store keeps its open
files bounded, whatever the number of tenants, and leaves the host process
able to open files of its own.

The store runs in a child process whose soft RLIMIT_NOFILE is 256, so that
running out of descriptors there cannot disturb the test runner.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

TENANTS = 5000
DESCRIPTOR_LIMIT = 256
# Files the host must still be able to open at once while the store is open.
HOST_FILES = 16

CHILD = textwrap.dedent(r"""
    import gc, json, os, resource, sys

    path, tenants, limit, host_files, drain = sys.argv[1], *map(int, sys.argv[2:6])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    import halvane_db

    def fail(msg):
        print(json.dumps({"error": msg}), flush=True)
        sys.exit(1)

    def host_can_open_files(when):
        held = []
        try:
            for _ in range(host_files):
                held.append(open(os.devnull, "rb"))
            os.listdir("/proc/self/fd")
        except OSError as e:
            fail(f"{when}: the host process could open only {len(held)} of {host_files} "
                 f"files ({e}); the store holds the descriptors")
        finally:
            for f in held:
                f.close()
        return len(os.listdir("/proc/self/fd"))

    def tenant(i):
        return f"tenant-{i:05d}"

    def payload(i, n):
        return json.dumps({"tenant": i, "n": n})

    def scope(i):
        return "user" if i % 2 else "workspace"

    db = halvane_db.HalvaneDB(path, embedding="none")
    ids = {}
    # Two passes: the second appends to partitions whose segments the first
    # pass had to close again.
    for n in range(2):
        for i in range(tenants):
            try:
                ids[(i, n)] = db.write(tenant_id=tenant(i), scope=scope(i), payload=payload(i, n))
            except Exception as e:
                fail(f"write {n + 1} of tenant #{i} ({tenant(i)}) of {tenants} failed under a "
                     f"{limit}-descriptor limit: {type(e).__name__}: {e}")
    fds_writing = host_can_open_files(f"after writing to {tenants} tenants")
    try:
        db.sync()
    except Exception as e:
        fail(f"sync() over {tenants} tenants failed: {type(e).__name__}: {e}")
    fds_synced = host_can_open_files("after sync()")
    if drain:
        try:
            db.drain()
        except Exception as e:
            fail(f"drain() over {tenants} tenants failed: {type(e).__name__}: {e}")
        host_can_open_files("after drain()")
    partitions = db.partition_count()
    del db  # the last reference: the store closes here
    gc.collect()

    db = halvane_db.HalvaneDB(path, embedding="none")
    fds_reopened = host_can_open_files("after reopening")
    missing = []
    for (i, n), event_id in ids.items():
        rec = db.get_scoped(event_id, tenant(i))
        if rec is None or json.loads(rec["payload"]) != json.loads(payload(i, n)):
            missing.append(f"{tenant(i)} write {n + 1}: {event_id} -> {rec}")
    if missing:
        fail(f"{len(missing)} of {len(ids)} synced records not found after reopening, "
             f"first: {missing[:3]}")
    # Old and new tenants still take writes after the reopen.
    again = {i: db.write(tenant_id=tenant(i), scope=scope(i), payload=payload(i, 2))
             for i in (0, tenants - 1)}
    fresh = db.write(tenant_id="tenant-new", payload=payload(-1, 0))
    for i, event_id in again.items():
        if db.get_scoped(event_id, tenant(i)) is None:
            fail(f"a write to {tenant(i)} after the reopen is not there")
    if db.get_scoped(fresh, "tenant-new") is None:
        fail("a write to a new tenant after the reopen is not there")
    print(json.dumps({"found": len(ids), "partitions": partitions, "reopened_partitions":
                      db.partition_count(), "fds": [fds_writing, fds_synced, fds_reopened,
                      host_can_open_files("at the end")]}), flush=True)
""")


def run_child(path, tenants=TENANTS, limit=DESCRIPTOR_LIMIT, env=None, drain=False):
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), str(tenants), str(limit),
                          str(HOST_FILES), str(int(drain))], capture_output=True, text=True,
                         timeout=600,
                         env=None if env is None else {**os.environ, **env})
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    report = json.loads(lines[-1]) if lines else {}
    if "error" in report:
        pytest.fail(report["error"], pytrace=False)
    assert out.returncode == 0 and report, (
        f"child exited with {out.returncode}\nstdout: {out.stdout[-2000:]}\n"
        f"stderr: {out.stderr[-2000:]}")
    return report


def test_five_thousand_tenants_under_a_256_descriptor_limit(tmp_path):
    report = run_child(tmp_path / "db")
    assert report["found"] == 2 * TENANTS
    assert report["partitions"] == TENANTS
    assert report["reopened_partitions"] == TENANTS + 1


def test_a_bound_above_the_process_limit_is_capped_at_half_of_it(tmp_path):
    # Asked for 1,000 files under a 64-descriptor limit, the store takes 32:
    # every write, sync() and drain() succeed and the host still opens files.
    report = run_child(tmp_path / "db", tenants=600, limit=64,
                       env={"HALVANE_MAX_OPEN_FILES": "1000"}, drain=True)
    assert report["found"] == 2 * 600
    assert report["partitions"] == 600
