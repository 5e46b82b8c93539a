"""export into a folder it shares with the user: the user's files stay
whatever they are named, what a killed export left is never lost to a
failing one, and Ctrl-C ends a wait for a folder another process holds."""
import json
import os
import signal
import threading
import time
from collections import Counter

import pytest

import halvane_db

STAGING = ".export-staging-0b6a3c1e-5a8e-4a43-9d2c-2f3f0f1d9a11"


def open_db(path):
    return halvane_db.HalvaneDB(str(path), embedding="none")


def files_under(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def plant(out, files):
    for name, text in files.items():
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        (out / name).write_text(text)


# Files of the user's that an export of that folder must keep: in lineage/
# named as an export names its lineage files (eight hex digits or a whole
# id), and a folder named like a staging folder.
USERS = {
    "lineage/20240115.md": "# 15 January\n\ndiary",
    "lineage/deadbeef.md": "my notes",
    "lineage/cafe0001.md": "# Lineage `cafe0001`\n\nmy own tree",
    "lineage/12345678-1234-1234-1234-123456789abc.md": "named like an id",
    "lineage/DEADBEEF.md": "upper case",
    "lineage/notes.md": "notes",
    ".export-staging-backup-2024/precious.txt": "precious",
}


def test_the_users_files_stay_whatever_their_names(db, tmp_path):
    roots = [db.write(tenant_id="acme", payload=json.dumps({"text": f"root {i}"}))
             for i in range(5)]
    out = tmp_path / "out"
    plant(out, USERS)
    first = db.export(str(out), "acme")
    assert first["root_count"] == 5
    db.soft_delete(roots[2])
    second = db.export(str(out), "acme")
    assert second["root_count"] == 4
    on_disk = files_under(out)
    assert {name: on_disk.get(name, b"").decode() for name in USERS} == USERS
    # The export's own: its lineage files, the deleted root's gone with the
    # earlier export.
    live = [r for r in roots if r != roots[2]]
    prefixes = Counter(r[:8] for r in live)
    ours = sorted(name for name in on_disk if name not in USERS)
    assert ours == sorted(["MANIFEST.json", "records.json", "chain_links.log"] +
                          [f"lineage/{r[:8] if prefixes[r[:8]] == 1 else r}.md" for r in live])
    assert second["files_written"] == len(ours)


def test_a_lineage_folder_keeps_its_mode_and_files_of_zeros_stay(db, tmp_path):
    db.write(tenant_id="acme", payload=json.dumps({"text": "root"}))
    out = tmp_path / "out"
    db.export(str(out), "acme")
    # Only an export's files in lineage/: it is swapped whole, and the new
    # one keeps the mode the user gave the old one.
    os.chmod(out / "lineage", 0o700)
    db.export(str(out), "acme")
    assert os.stat(out / "lineage").st_mode & 0o777 == 0o700
    # A file that starts like a power cut's leftovers but holds text after.
    mine = out / "lineage" / "0badf00d.md"
    mine.write_bytes(b"\0" * 4096 + b"my notes")
    db.export(str(out), "acme")
    assert mine.read_bytes() == b"\0" * 4096 + b"my notes"


def kill_between_the_halves(out):
    """Leaves `out` as an export killed between the two halves of its swap
    leaves it: the earlier export moved whole into its staging folder's old/,
    part of the new one in new/, no export in `out`."""
    stage = out / STAGING
    (stage / "new" / "lineage").mkdir(parents=True)
    (stage / "new" / "records.json").write_text("[]")
    (stage / "old").mkdir()
    for name in ("MANIFEST.json", "records.json", "chain_links.log", "lineage"):
        if (out / name).exists():
            os.rename(out / name, stage / "old" / name)
    return stage / "old"


def test_a_failing_export_after_a_killed_one_loses_nothing(db, tmp_path):
    for i in range(3):
        db.write(tenant_id="acme", payload=json.dumps({"text": f"root {i}"}))
    gone = db.write(tenant_id="acme", payload='{"text": "deleted"}')
    db.soft_delete(gone)
    out = tmp_path / "out"
    db.export(str(out), "acme")
    earlier = files_under(out)
    kept = kill_between_the_halves(out)

    # A lineage that is a file stops the next export (as a full disk would).
    (out / "lineage").write_text("in the way")
    with pytest.raises(RuntimeError, match=r"^export: create_dir .*Not a directory"):
        db.export(str(out), "acme")
    assert files_under(kept) == earlier

    # The next export that stands leaves exactly one whole export.
    os.remove(out / "lineage")
    db.write(tenant_id="acme", payload='{"text": "newer"}')
    result = db.export(str(out), "acme")
    assert not [p for p in os.listdir(out) if p.startswith(".export-staging-")]
    manifest = json.loads((out / "MANIFEST.json").read_text())
    assert manifest["record_count"] == result["record_count"] == 4
    assert len(json.loads((out / "records.json").read_text())) == 4
    assert len(os.listdir(out / "lineage")) == result["root_count"] == 4


def hold_folder_lock(path):
    """Takes the folder's lock as an export in another process would; closing
    the descriptor lets it go."""
    import fcntl
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


@pytest.mark.parametrize("call", ["export", "import_memory"])
def test_ctrl_c_ends_a_wait_for_the_folder(db, tmp_path, call):
    assert threading.current_thread() is threading.main_thread()
    db.write(tenant_id="acme", payload='{"text": "a"}')
    out = tmp_path / "out"
    db.export(str(out), "acme")
    before = files_under(out)
    # An export that went on would now write another one.
    db.write(tenant_id="acme", payload='{"text": "b"}')
    fd = hold_folder_lock(out)
    released = threading.Event()
    closed = []

    def release_later():
        # However the wait goes, the folder frees after a while.
        if not released.wait(20):
            os.close(fd)
            closed.append(True)

    watchdog = threading.Thread(target=release_later)
    watchdog.start()
    sent = []
    timer = threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                          os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    fresh = open_db(tmp_path / "fresh")
    try:
        with pytest.raises(KeyboardInterrupt):
            if call == "export":
                db.export(str(out), "acme")
            else:
                fresh.import_memory(str(out))
        ended = time.monotonic()
    finally:
        timer.join()
        released.set()
        watchdog.join()
        if not closed:
            os.close(fd)
    print(f"{call}: SIGINT to KeyboardInterrupt {ended - sent[0]:.3f} s")
    # The interrupted export wrote nothing; the import imported nothing.
    assert files_under(out) == before
    assert fresh.query(tenant_id="acme") == []


# A file system that grants a shared flock on a folder but refuses an
# exclusive one (an NFS client does: EBADF), played by a flock() put in front
# of the C library's.
NFS_LIKE_FLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  struct stat st;
  if ((operation & LOCK_EX) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EBADF;
    return -1;
  }
  return real(fd, operation);
}
"""

IMPORTER = r"""
import json, sys
import halvane_db
db = halvane_db.HalvaneDB(sys.argv[1], embedding="none")
print("opened", flush=True)
print(json.loads(db.import_memory(sys.argv[2]))["imported"], flush=True)
"""


def test_an_import_waits_for_an_export_where_folders_lock_only_shared(db, tmp_path):
    import fcntl
    import shutil
    import subprocess
    import sys
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the flock shim")
    (tmp_path / "shim.c").write_text(NFS_LIKE_FLOCK)
    shim = tmp_path / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "shim.c"),
                    "-ldl"], check=True)
    db.write(tenant_id="acme", payload='{"text": "a"}')
    out = tmp_path / "out"
    db.export(str(out), "acme", "json")
    # An export running there holds the lock file, the folder being
    # unlockable for it.
    fd = os.open(out / ".export.lock", os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    env = dict(os.environ, LD_PRELOAD=str(shim))
    child = subprocess.Popen([sys.executable, "-c", IMPORTER, str(tmp_path / "fresh"), str(out)],
                             env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "opened\n"
        time.sleep(0.5)
        waited = child.poll() is None
    finally:
        os.close(fd)
    output, _ = child.communicate(timeout=60)
    assert child.returncode == 0
    assert waited, "the import read the folder while the export held it"
    assert output == "1\n"


LEFT_WAITING = r"""
import fcntl, json, os, sys, threading, time
import halvane_db
db = halvane_db.HalvaneDB(sys.argv[1], embedding="none")
db.write(tenant_id="acme", payload=json.dumps({"text": "a"}))
out = sys.argv[2]
db.export(out, "acme", "json")
held = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(held, fcntl.LOCK_EX)
call = {"export": lambda: db.export(out, "acme"), "import_memory": lambda: db.import_memory(out)}
# Many threads, so that one polls the lock while the interpreter shuts down.
for _ in range(64):
    threading.Thread(target=call[sys.argv[3]], daemon=True).start()
time.sleep(0.5)
"""


@pytest.mark.parametrize("call", ["export", "import_memory"])
def test_the_interpreter_ends_cleanly_with_a_thread_waiting_for_the_folder(tmp_path, call):
    import subprocess
    import sys
    child = subprocess.run([sys.executable, "-c", LEFT_WAITING, str(tmp_path / "db"),
                            str(tmp_path / "out"), call],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
