"""What a store meets on a real disk: a file system that fills up, and a
reader (a backup, a monitoring script) holding a file the store replaces."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import halvane_db


def test_a_reader_of_the_replaced_manifest_reads_it_whole(tmp_path):
    data_dir = tmp_path / "db"
    db = halvane_db.HalvaneDB(str(data_dir), embedding="none")
    for i in range(200):
        db.write(tenant_id="acme", payload=json.dumps({"n": i, "text": "x" * 200}))
    db.drain()
    manifest = data_dir / "sstables" / "manifest.json"
    before = manifest.read_bytes()
    with open(manifest, "rb") as reader:  # opened just before a flush
        db.write(tenant_id="acme", payload='{"n": "after"}')
        assert db.drain() == 1
        assert manifest.read_bytes() != before
        # The replaced file is released in the background: whatever it does,
        # it never takes the content from under the reader.
        for _ in range(50):
            assert os.fstat(reader.fileno()).st_size == len(before)
            time.sleep(0.01)
        assert reader.read() == before


# Run in a mount namespace of its own with a small tmpfs at argv[1]: three
# large level-0 tables, a disk filled so that a compaction's decoded table
# does not fit, writes until the log has no room, then room again.
FULL_DISK_SCRIPT = textwrap.dedent("""
    import json, os, sys
    import halvane_db

    at = sys.argv[1]
    path = os.path.join(at, "db")
    ballast = os.path.join(at, "ballast")
    NO_SPACE = "No space left on device"
    db = halvane_db.HalvaneDB(path, embedding="none")
    acknowledged = []

    def write(i, n):
        eid = db.write(tenant_id="acme", payload=json.dumps({"i": i, "text": "x" * n}))
        acknowledged.append(eid)

    def refused(call):
        try:
            call()
        except Exception as e:  # the call reports it; the process lives on
            assert NO_SPACE in str(e), repr(e)
            return True
        return False

    for t in range(3):
        for i in range(600):
            write(1000 * t + i, 8192)
        db.drain()
    leave = 5 << 19
    with open(ballast, "wb") as f:
        block = b"b" * (64 << 10)
        while True:
            st = os.statvfs(at)
            if st.f_bavail * st.f_frsize <= leave + len(block):
                break
            f.write(block)
            f.flush()
    for i in range(5):
        write(5000 + i, 64)
    refused(db.drain)
    full = False
    for i in range(2000):
        if refused(lambda: write(6000 + i, 8192)):
            full = True
            break
    assert full, "no write was refused on a full disk"
    refused(db.drain)
    os.remove(ballast)
    db.drain()
    del db
    db = halvane_db.HalvaneDB(path, embedding="none")
    missing = [e for e in acknowledged if db.get(e) is None]
    assert not missing, f"{len(missing)} of {len(acknowledged)} acknowledged records missing"
    print("ok", len(acknowledged))
""")


# Three level-0 tables and 5 records in memory, then a drain on a disk with
# room for the new table but not for the manifest naming it.
FAILED_DRAIN_COUNT_SCRIPT = textwrap.dedent("""
    import json, os, sys
    import halvane_db

    at = sys.argv[1]
    path = os.path.join(at, "db")
    ballast = os.path.join(at, "ballast")
    db = halvane_db.HalvaneDB(path, embedding="none")
    n = 0
    for t in range(3):
        for i in range(3000):
            db.write(tenant_id="acme", payload=json.dumps({"i": n}))
            n += 1
        db.drain()
    for i in range(5):
        db.write(tenant_id="acme", payload=json.dumps({"i": n}))
        n += 1
    with open(ballast, "wb") as f:
        while os.statvfs(at).f_bavail * os.statvfs(at).f_frsize > 64 << 10:
            f.write(b"b" * 4096)
            f.flush()
    try:
        db.drain()
        raise AssertionError("a drain whose manifest has no room succeeded")
    except RuntimeError as e:
        assert "No space left on device" in str(e), repr(e)

    def counted(when):
        got = db.total_records()
        assert got == n, f"{when}: total_records() {got} for {n} records"

    counted("after the failed drain")
    os.remove(ballast)
    counted("with room again")
    db.drain()
    counted("after the next drain")
    del db
    db = halvane_db.HalvaneDB(path, embedding="none")
    counted("after a reopen")
    print("ok", n)
""")


def run_on_small_file_system(tmp_path, script_text):
    """Runs the script in a mount namespace of its own with a 32 MiB tmpfs as
    its argument; skips when no such file system can be mounted here."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare command to make a small file system")
    at = tmp_path / "small"
    at.mkdir()
    script = tmp_path / "script.py"
    script.write_text(script_text)
    namespaces = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    probe = subprocess.run(
        [unshare, *namespaces, "sh", "-c", f"mount -t tmpfs -o size=32m tmpfs '{at}'"],
        capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no small file system can be mounted here: {probe.stderr.strip()}")
    out = subprocess.run(
        [unshare, *namespaces, "sh", "-c",
         f"mount -t tmpfs -o size=32m tmpfs '{at}' && exec '{sys.executable}' '{script}' '{at}'"],
        capture_output=True, text=True, timeout=300)
    # A store that dies of a signal (SIGBUS: a full disk met through a
    # mapping) shows as the shell's 128 + signal, or a negative code.
    assert out.returncode == 0, (out.returncode, out.stdout[-2000:], out.stderr[-4000:])
    assert out.stdout.startswith("ok ")


def test_a_file_system_that_fills_gives_errors_and_loses_nothing(tmp_path):
    run_on_small_file_system(tmp_path, FULL_DISK_SCRIPT)


def test_counts_stay_true_after_a_drain_that_failed_on_a_full_disk(tmp_path):
    run_on_small_file_system(tmp_path, FAILED_DRAIN_COUNT_SCRIPT)
