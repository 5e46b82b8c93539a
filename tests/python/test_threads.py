"""Several host threads inside the engine at once: the interpreter lock is
released around engine work, and concurrent writers lose nothing."""
import json
import os
import sys
import threading

import pytest


def test_eight_threads_write_at_once(db):
    per_thread = 300
    results = {}
    errors = []
    barrier = threading.Barrier(8)

    def writer(t):
        try:
            barrier.wait()
            s = db.open_session(f"tenant-{t % 2}", f"trace-{t}", 100)
            ids = []
            for i in range(per_thread):
                payload = json.dumps({"text": f"thread {t} note {i}"})
                if i % 3 == 0:
                    ids.append(s.write(payload=payload))
                else:
                    ids.append(db.write(tenant_id=f"tenant-{t % 2}", payload=payload, tags=[f"t{t}"]))
                if i % 50 == 0:
                    db.query(f"tenant-{t % 2}", limit=5)
                    s.get(ids[-1])
            results[t] = ids
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    all_ids = [i for ids in results.values() for i in ids]
    assert len(all_ids) == len(set(all_ids)) == 8 * per_thread
    assert db.stats()["writes_accepted"] == 8 * per_thread
    for tenant in ("tenant-0", "tenant-1"):
        stored = db.query(tenant, limit=10_000)
        assert len(stored) == 4 * per_thread
        check = db.recall_consistency_check(tenant)
        assert check["intact"] is True and check["total"] == 4 * per_thread
    for t, ids in results.items():
        assert all(db.get(i)["tenant_id"] == f"tenant-{t % 2}" for i in ids[::37])


@pytest.fixture
def long_switch_interval():
    # With a long switch interval the interpreter hands its lock to another
    # thread only when the running one releases it.
    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("operation", ["write", "get", "query", "recall", "session_write"])
def test_engine_calls_release_the_interpreter_lock(db, long_switch_interval, operation):
    seed = db.write(tenant_id="acme", payload='{"text": "seed memory"}')
    session = db.open_session("acme", "t")
    calls = {
        "write": lambda: db.write(tenant_id="acme", payload='{"text": "x"}'),
        "get": lambda: db.get(seed),
        "query": lambda: db.query("acme", limit=1),
        "recall": lambda: db.recall("seed", "acme"),
        "session_write": lambda: session.write(payload='{"text": "y"}'),
    }
    call = calls[operation]
    # The worker calls until this thread gets the interpreter lock back. On a
    # loaded machine this thread may miss many short releases before the
    # scheduler runs it, so the bound is generous; only a call that keeps the
    # lock makes the worker reach it.
    limit = 200_000
    progress = []
    stop = threading.Event()

    def worker():
        for i in range(limit):
            if stop.is_set():
                break
            call()
            progress.append(i)

    t = threading.Thread(target=worker)
    t.start()
    # start() returns once this thread has the interpreter lock again: if the
    # worker kept it through its calls, that is only after its last one.
    seen = len(progress)
    stop.set()
    t.join()
    assert progress, f"{operation} never ran"
    assert seen < limit, f"{operation} held the interpreter lock for all {limit} calls"


def test_exit_with_daemon_threads_inside_the_engine(tmp_path):
    # Threads still writing when the interpreter shuts down are refused the
    # interpreter lock on their way back from the engine; the exit and the
    # store's close must not wait for them.
    script = f"""
import sys, threading
sys.path.insert(0, {repr(str(tmp_path))})
import halvane_db
db = halvane_db.HalvaneDB({repr(str(tmp_path / "db"))}, embedding="none")
def writer(t):
    while True:
        db.write(tenant_id=f"t{{t % 4}}", payload='{{"text": "x"}}')
started = threading.Barrier(9)
def run(t):
    started.wait()
    writer(t)
for t in range(8):
    threading.Thread(target=run, args=(t,), daemon=True).start()
started.wait()
while db.total_records() < 2000:
    pass
print("ok")
"""
    import subprocess
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "ok"
    # With the module built with HALVANE_SANITIZE=address, the sanitizers see
    # the threads' forced unwinding too; it must give them nothing to report.
    assert "runtime error" not in out.stderr and "Sanitizer" not in out.stderr, out.stderr[-2000:]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_while_threads_return_from_the_engine(tmp_path):
    # Forking while writer threads come back from the engine: the threads
    # lined up for the interpreter lock do not exist in the child, and the
    # child's own engine calls must not wait for them.
    script = f"""
import os, sys, threading
import halvane_db
db = halvane_db.HalvaneDB({repr(str(tmp_path / "parent"))}, embedding="none")
stop = False
def writer(t):
    while not stop:
        db.write(tenant_id=f"t{{t}}", payload='{{"text": "x"}}')
threads = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
for th in threads:
    th.start()
while db.total_records() < 2000:
    pass
for _ in range(5):
    pid = os.fork()
    if pid == 0:
        child = halvane_db.HalvaneDB({repr(str(tmp_path))} + f"/child-{{os.getpid()}}", embedding="none")
        child.write(tenant_id="c", payload='{{"text": "child"}}')
        os._exit(0 if child.total_records() == 1 else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
stop = True
for th in threads:
    th.join()
print("ok")
"""
    import subprocess
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "ok"
