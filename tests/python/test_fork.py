"""A process that forks after opening a store: the child inherits a copy of
the HalvaneDB object (and of its sessions) without the threads behind it.
The child must exit cleanly, refuse every call on its copy, leave the
parent's files alone, and be able to open a store of its own; the parent
must not notice. Each case runs in a fresh interpreter, so that a crash or a
hang is a failed test and not a dead test run."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

# The parent: opens the store, writes, opens a session, forks inside the
# session's `with` block; the child runs CHILD (then exits with sys.exit(0),
# through the session's __exit__, unless CHILD exits itself); the parent
# prints the child's exit code, then writes, syncs and drains, reopens and
# checks that every record is there. Unless BUSY is false, writes from two
# threads of the parent go on across the fork.
PARENT = """
import gc, json, os, sys, threading
import halvane_db
DIR = {dir!r}
EMBEDDING = {embedding!r}
db = halvane_db.HalvaneDB(DIR, embedding=EMBEDDING)
before = [db.write(tenant_id="t", payload=json.dumps({{"text": f"before fork {{i}}"}}))
          for i in range(50)]
sess = db.open_session("t", "trace-1")
stop = threading.Event()
def writer(t):
    while not stop.is_set():
        db.write(tenant_id=f"w{{t}}", payload='{{"text": "busy"}}')
writers = [threading.Thread(target=writer, args=(t,)) for t in range(2 if {busy} else 0)]
for th in writers:
    th.start()
with sess:
    pid = os.fork()
    if pid == 0:
{child}
        sys.exit(0)
_, status = os.waitpid(pid, 0)
stop.set()
for th in writers:
    th.join()
print("child exit", os.waitstatus_to_exitcode(status), flush=True)
after = db.write(tenant_id="t", payload='{{"text": "after fork"}}')
sess.write(payload='{{"text": "session after fork"}}')
db.sync()
db.drain()
after_drain = db.write(tenant_id="t", payload='{{"text": "after drain"}}')
db.sync()
expected = db.total_records()
del sess, db
gc.collect()
db = halvane_db.HalvaneDB(DIR, embedding=EMBEDDING)
missing = [e for e in before + [after, after_drain] if db.get(e) is None]
print("missing", len(missing), flush=True)
print("total", db.total_records() == expected, flush=True)
print("recall", len(db.recall("after fork", tenant_id="t")) > 0, flush=True)
"""

# Calls on the inherited objects, each of which the child must refuse.
INHERITED_CALLS = [
    ("write", "db.write(tenant_id='t', payload='{\"text\": \"from the child\"}')"),
    ("get", "db.get(before[0])"),
    ("recall", "db.recall('before fork', tenant_id='t')"),
    ("sync", "db.sync()"),
    ("drain", "db.drain()"),
    ("open_session", "db.open_session('t', 'trace-2')"),
    ("total_records", "db.total_records()"),
    ("session.write", "sess.write(payload='{\"text\": \"from the child\"}')"),
    ("session.get", "sess.get(before[0])"),
    ("session.recall", "sess.recall('before fork')"),
    ("session.cache_stats", "sess.cache_stats()"),
]

REFUSAL = ("{cls} was opened by process {parent} and inherited through fork by process "
           "{child}, where it cannot be used: open the store in this process (after process "
           "{parent} has released it)")


def run_parent(tmp_path, child_code, busy=True, embedding="none"):
    script = PARENT.format(dir=str(tmp_path / "store"), busy=busy, embedding=embedding,
                           child=textwrap.indent(child_code, " " * 8))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-3000:]
    lines = out.stdout.splitlines()
    # Whatever the child did, the parent's store is whole afterwards.
    assert lines[-4:] == ["child exit 0", "missing 0", "total True", "recall True"], out.stdout
    return lines[:-4], out.stderr


# How a child leaves without using its copies: each must exit with status 0.
EXITS = [
    ("sys_exit", ""),
    ("drops_its_copies_first", "del sess, db\ngc.collect()"),
    ("session_is_the_last_holder", "del db\ngc.collect()"),
]


@pytest.mark.parametrize("child_code", [c for _, c in EXITS], ids=[n for n, _ in EXITS])
def test_child_that_leaves_the_store_alone_exits_cleanly(tmp_path, child_code):
    lines, stderr = run_parent(tmp_path, child_code, busy=False)
    assert lines == []
    assert "Traceback" not in stderr, stderr


def test_every_call_on_the_inherited_objects_is_refused(tmp_path):
    calls = "\n".join(
        f"try:\n"
        f"    {code}\n"
        f"    print({name!r}, 'ran', flush=True)\n"
        f"except halvane_db.OrviError as e:\n"
        f"    print({name!r}, type(e).__name__, str(e), flush=True)\n"
        for name, code in INHERITED_CALLS)
    child = (calls +
             "print('repr', repr(db), repr(sess), flush=True)\n"
             "print('parent', os.getppid(), 'child', os.getpid(), flush=True)\n")
    lines, _ = run_parent(tmp_path, child)
    parent, child_pid = lines[-1].split()[1::2]
    for (name, _), line in zip(INHERITED_CALLS, lines):
        cls = "Session" if name.startswith("session.") else "HalvaneDB"
        assert line == (f"{name} LockHeldByProcessError " +
                        REFUSAL.format(cls=cls, parent=parent, child=child_pid))
    assert len(lines) == len(INHERITED_CALLS) + 2
    assert lines[-2] == (f"repr <HalvaneDB of process {parent}, inherited through fork: not "
                         f"usable here> <Session of process {parent}, inherited through fork: "
                         f"not usable here>")


def test_the_child_leaves_the_parents_files_and_lock_alone(tmp_path):
    # Dropping the copy must not write the clock watermark, rewrite, sync or
    # remove any file, nor unlock the directory. (The parent is quiet meanwhile.)
    child = textwrap.dedent("""
        def files():
            out = {}
            for root, _, names in os.walk(DIR):
                for n in names:
                    p = os.path.join(root, n)
                    st = os.stat(p)
                    out[p] = (st.st_size, st.st_mtime_ns, st.st_ino)
            return out
        seen = files()
        del sess, db
        gc.collect()
        now = files()
        print("changed", [p for p, v in seen.items() if now.get(p) != v], flush=True)
        try:
            halvane_db.HalvaneDB(DIR, embedding="none")
            print("opened the parent's store", flush=True)
        except RuntimeError as e:
            print("locked", "is locked by another HalvaneDB process" in str(e), flush=True)
    """)
    lines, _ = run_parent(tmp_path, child, busy=False)
    assert lines == ["changed []", "locked True"]


def test_multiprocessing_with_fork_start_method(tmp_path):
    script = textwrap.dedent(f"""
        import json, multiprocessing
        import halvane_db

        def square(x):
            return x * x

        if __name__ == "__main__":
            DIR = {str(tmp_path / "store")!r}
            db = halvane_db.HalvaneDB(DIR, embedding="none")
            ids = [db.write(tenant_id="t", payload=json.dumps({{"text": f"r{{i}}"}}))
                   for i in range(20)]
            ctx = multiprocessing.get_context("fork")
            with ctx.Pool(3) as pool:
                assert pool.map(square, range(10)) == [x * x for x in range(10)]
            p = ctx.Process(target=square, args=(3,))
            p.start()
            p.join()
            assert p.exitcode == 0, p.exitcode
            ids.append(db.write(tenant_id="t", payload='{{"text": "after the pool"}}'))
            db.drain()
            del db
            db = halvane_db.HalvaneDB(DIR, embedding="none")
            assert all(db.get(e) is not None for e in ids)
            print("ok")
    """)
    path = tmp_path / "mp_fork.py"
    path.write_text(script)
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "ok"


# A child that opens a store of its own, in another directory: everything it
# needs (threads, clock, lock, embedder) must be its own and work.
OWN_STORE_CHILD = """
own = halvane_db.HalvaneDB(DIR + "-child", {embedding})
eid = own.write(tenant_id="c", payload=json.dumps({{"text": "the deploy failed on Tuesday"}}))
own.sync()
own.drain()
assert own.get(eid)["payload"]
hits = own.recall("deploy failure", tenant_id="c")
assert [h["event_id"] for h in hits] == [eid], hits
del own
gc.collect()
own = halvane_db.HalvaneDB(DIR + "-child", {embedding})
assert own.get(eid) is not None
print("child store", own.embedder_model_id(), flush=True)
"""


def test_child_opens_a_store_of_its_own(tmp_path):
    lines, _ = run_parent(tmp_path, OWN_STORE_CHILD.format(embedding="embedding='none'"))
    assert lines == ["child store noop"]


def test_child_opens_a_store_of_its_own_with_the_model(tmp_path, model_cache, monkeypatch):
    # The parent runs the model too: the child inherits copies of its compute
    # threads' pool and must build its own.
    monkeypatch.setenv("HF_HUB_CACHE", model_cache)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    lines, _ = run_parent(tmp_path, OWN_STORE_CHILD.format(embedding="embedding='local'"),
                          embedding="local")
    assert len(lines) == 1 and lines[0].startswith("child store local:"), lines
