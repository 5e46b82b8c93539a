"""Many tenants: a store serving N tenants (100,000 by default), each written
twice, against the same records written to one tenant, measured in the same
run (embedding="none", one short record per write).

Under a 1,024-descriptor limit (RLIMIT_NOFILE, soft):
  - writes      every write succeeds; the median first write of a new tenant
                costs at most 2x the median write to an existing tenant (the
                second write of each tenant);
  - descriptors those the store holds (entries of /proc/self/fd above what
                the process had before it opened the store), sampled all
                along the writes, syncs, drain, reopen and recalls, stay
                within its bound (HALVANE_MAX_OPEN_FILES, 256 when unset);
  - sync        sync() with N idle partitions and one busy (a write, then a
                sync, repeated) costs at most 2x the same on a store of one
                partition;
  - drain       drain() of the N-tenant store (2N records) costs at most 2x
                drain() of one tenant holding the same records;
  - reopen      opening the drained N-tenant store takes at most 2 s on 8
                CPUs (the median of three fresh processes; the figure on 2
                CPUs, taskset -c 0,1, is printed beside it, as is the open of
                the drained one-tenant store);
  - memory      resident memory above the records' own (the one-tenant
                store's, same records, same point) at most 2 KiB per tenant,
                while writing and after the reopen; after a reopen and one
                recall of each of 1,000 tenants, resident memory above an
                empty store at most 1 KiB per record plus the lexical text the
                recalled tenants keep; while recalls then move across all N
                tenants (with HALVANE_SEARCH_CACHE_MB set to --search-cache-mb)
                it grows by at most that cache bound plus 16 MiB.
Each line ends with PASS or FAIL against its bound. The write, sync and drain
comparison runs --rounds times (default 2), each round in fresh processes,
and every round is printed. Every measurement runs in a process of its own.

Usage: python bench/many_tenants_bench.py [--tenants N] [--fd-limit 1024] [--rounds 2]
           [--syncs 200] [--recalled 1000] [--sweep N] [--search-cache-mb 32] [--dir PATH]
HALVANE_BENCH_TENANTS=N sets the default of --tenants (for a quick run: 5000).
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIB = 1024 * 1024
DEFAULT_STORE_BOUND = 256
QUERY = "deploy latency"
TOPICS = ["deploy", "database migration", "billing", "user preference", "incident",
          "onboarding", "latency", "pricing", "security review", "release notes"]


def tenant(i):
    return f"t{i:06d}"


def payload(i, n):
    topic = TOPICS[(i + n) % len(TOPICS)]
    return json.dumps({"text": f"note {n} of tenant {i} about {topic}: step {i % 7} finished",
                       "agent": "bench", "n": n}, sort_keys=True)


def count_fds():
    """Entries of /proc/self/fd (the listing's own descriptor included), or
    -1 when the process can no longer open a descriptor to list them."""
    try:
        return len(os.listdir("/proc/self/fd"))
    except OSError:
        return -1


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * KIB
    return 0


def set_fd_limit(limit):
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit, hard), hard))


def p50(values):
    return statistics.median(values) if values else float("nan")


class FdSampler:
    """Descriptors held above `base`, sampled; -1 samples mean the process ran
    out of descriptors."""

    def __init__(self, base):
        self.base, self.samples, self.exhausted = base, 0, False
        self.max_held = 0

    def sample(self):
        n = count_fds()
        self.samples += 1
        if n < 0:
            self.exhausted = True
        else:
            self.max_held = max(self.max_held, n - self.base)

    def report(self):
        return {"max_held": self.max_held, "samples": self.samples, "exhausted": self.exhausted}


# ---------------------------------------------------------------------------
# Children: one measurement each, printing one JSON line.

def child_write(a):
    """Writes 2N records (N tenants twice, or one tenant 2N times), then the
    sync loop, then drain."""
    set_fd_limit(a["fd_limit"])
    import halvane_db
    fds = FdSampler(count_fds())
    db = halvane_db.HalvaneDB(a["dir"], embedding="none")
    rss_empty = rss()
    n, many = a["tenants"], a["many"]
    every = max(1, n // 250)
    out = {"failures": 0, "first_error": None}
    lat = [[], []]
    clock = time.perf_counter_ns
    for rnd in range(2):
        consecutive = 0
        for i in range(n):
            t = tenant(i) if many else tenant(0)
            p = payload(i, rnd)
            s = clock()
            try:
                db.write(tenant_id=t, payload=p)
                lat[rnd].append((clock() - s) / 1000)
                consecutive = 0
            except Exception as e:  # noqa: BLE001 - counted and reported
                out["failures"] += 1
                consecutive += 1
                if out["first_error"] is None:
                    out["first_error"] = f"write {rnd + 1} of tenant #{i}: {type(e).__name__}: {e}"
                if consecutive >= 100:
                    out["stopped_at"] = f"write {rnd + 1} of tenant #{i}"
                    break
            if i % every == 0:
                fds.sample()
        if "stopped_at" in out:
            break
    out["first_p50_us"], out["second_p50_us"] = p50(lat[0]), p50(lat[1])
    out["writes_ok"] = len(lat[0]) + len(lat[1])
    fds.sample()
    if "stopped_at" in out:
        out["fds"] = fds.report()
        return out
    db.sync()
    out["rss_written"] = rss() - rss_empty
    busy = tenant(0)
    sync_ms = []
    for k in range(a["syncs"]):
        db.write(tenant_id=busy, payload=payload(0, 2 + k))
        s = clock()
        db.sync()
        sync_ms.append((clock() - s) / 1e6)
    out["sync_p50_ms"] = p50(sync_ms)
    fds.sample()
    s = time.perf_counter()
    db.drain()
    out["drain_s"] = time.perf_counter() - s
    fds.sample()
    out["records"] = db.total_records()
    out["fds"] = fds.report()
    return out


def child_open(a):
    """Opens an empty store, then the drained store; with `recalled`, recalls
    that many tenants once each, then every tenant, sampling memory."""
    set_fd_limit(a["fd_limit"])
    import halvane_db
    fds = FdSampler(count_fds())
    empty = halvane_db.HalvaneDB(a["empty_dir"], embedding="none")
    fds.base = count_fds()  # the empty store's own descriptors are not the store's
    rss_empty = rss()
    s = time.perf_counter()
    db = halvane_db.HalvaneDB(a["dir"], embedding="none")
    out = {"open_s": time.perf_counter() - s, "rss_open": rss() - rss_empty}
    fds.sample()
    recalled = a.get("recalled", 0)
    if recalled:
        n = a["tenants"]
        names = [tenant(i) for i in range(n)] if a["many"] else [tenant(0)]
        hits = 0
        for t in names[:recalled]:
            hits += len(db.recall(QUERY, t, top_k=10))
        out["recall_hits"] = hits
        out["rss_recalled"] = rss() - rss_empty
        fds.sample()
        sweep = names[:a["sweep"]]
        step = max(1, len(sweep) // 10)
        marks = []
        s = time.perf_counter()
        for k, t in enumerate(sweep):
            db.recall(QUERY, t, top_k=10)
            if (k + 1) % step == 0 or k + 1 == len(sweep):
                marks.append(rss() - rss_empty)
                fds.sample()
        out["sweep_s"] = time.perf_counter() - s
        out["sweep_rss"] = marks
    out["fds"] = fds.report()
    del db, empty
    return out


CHILDREN = {"write": child_write, "open": child_open}


def run_child(kind, args, env=None, cpus=None):
    cmd = [sys.executable, __file__, "--child", kind, json.dumps(args)]
    if cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    out = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, **(env or {})})
    lines = [l for l in out.stdout.splitlines() if l.startswith("{")]
    if out.returncode != 0 or not lines:
        return {"crashed": f"exit {out.returncode}: {out.stderr.strip()[-600:]}"}
    return json.loads(lines[-1])


# ---------------------------------------------------------------------------
# The parent: runs the children and prints the figures against their bounds.

def verdict(ok):
    return "PASS" if ok else "FAIL"


def line(label, text, ok=None):
    tail = "" if ok is None else f"  {verdict(ok)}"
    print(f"  {label:34s} {text}{tail}", flush=True)


def fd_line(label, fds, bound):
    if fds is None:
        return
    ok = not fds["exhausted"] and fds["max_held"] <= bound
    text = (f"max {fds['max_held']} held over {fds['samples']} samples (bound <= {bound})"
            + ("; the process ran out of descriptors" if fds["exhausted"] else ""))
    line(label, text, ok)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tenants", type=int,
                    default=int(os.environ.get("HALVANE_BENCH_TENANTS", "100000")))
    ap.add_argument("--fd-limit", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--syncs", type=int, default=200)
    ap.add_argument("--recalled", type=int, default=1000)
    ap.add_argument("--sweep", type=int, default=0, help="tenants the recall sweep visits "
                    "(default: all)")
    ap.add_argument("--search-cache-mb", type=int, default=32)
    ap.add_argument("--dir", help="where the stores are made (default: a temporary directory)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("child_args", nargs="?", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child](json.loads(args.child_args))), flush=True)
        return

    n = args.tenants
    bound = int(os.environ.get("HALVANE_MAX_OPEN_FILES", DEFAULT_STORE_BOUND))
    sweep = args.sweep or n
    recalled = min(args.recalled, n)
    cpus = len(os.sched_getaffinity(0))
    work = pathlib.Path(tempfile.mkdtemp(prefix="halvane-tenants-", dir=args.dir))
    print(f"many tenants: {n} tenants, one write each, then a second (2N = {2 * n} records), "
          f"embedding none; baseline: one tenant holding the same records, same run. "
          f"Descriptor limit {args.fd_limit}, store bound {bound}, {cpus} CPUs", flush=True)
    try:
        stores = {}
        for rnd in range(1, args.rounds + 1):
            print(f"round {rnd} of {args.rounds}")
            res = {}
            for many in (True, False):
                d = work / f"{'many' if many else 'one'}-{rnd}"
                res[many] = run_child("write", {"dir": str(d), "tenants": n, "many": many,
                                                "fd_limit": args.fd_limit, "syncs": args.syncs})
                stores[many] = d
            m, o = res[True], res[False]
            if "crashed" in m or "crashed" in o:
                line("writer process", m.get("crashed") or o.get("crashed"), False)
                stores.clear()
                continue
            ok = m["failures"] == 0
            line("writes", f"{m['writes_ok']} of {2 * n} succeeded"
                 + (f"; first failure: {m['first_error']}" if m["first_error"] else "")
                 + (f"; stopped after 100 failures in a row at {m['stopped_at']}"
                    if "stopped_at" in m else ""), ok)
            ratio = m["first_p50_us"] / m["second_p50_us"]
            line("first write of a new tenant", f"p50 {m['first_p50_us']:8.1f} us   existing "
                 f"tenant p50 {m['second_p50_us']:7.1f} us   ratio {ratio:6.2f} (bound <= 2)",
                 ratio <= 2)
            line("  one-tenant baseline", f"p50 {o['first_p50_us']:8.1f} us, then "
                 f"{o['second_p50_us']:7.1f} us")
            fd_line("descriptors held, writing", m["fds"], bound)
            if "stopped_at" in m:
                stores.clear()  # nothing to reopen
                continue
            ratio = m["sync_p50_ms"] / o["sync_p50_ms"]
            line(f"sync, 1 busy of {n} partitions", f"p50 {m['sync_p50_ms']:8.3f} ms   one "
                 f"partition p50 {o['sync_p50_ms']:7.3f} ms   ratio {ratio:6.2f} (bound <= 2)",
                 ratio <= 2)
            ratio = m["drain_s"] / o["drain_s"]
            line(f"drain, {m['records']} records", f"{n} tenants {m['drain_s']:8.3f} s   one "
                 f"tenant {o['drain_s']:7.3f} s   ratio {ratio:6.2f} (bound <= 2)", ratio <= 2)
            per = (m["rss_written"] - o["rss_written"]) / n
            line("memory per tenant, writing", f"{per / KIB:8.2f} KiB above the records' own "
                 f"({m['rss_written'] / MIB:.0f} MiB vs {o['rss_written'] / MIB:.0f} MiB above "
                 f"an empty store; bound <= 2 KiB)", per <= 2 * KIB)
        if len(stores) < 2:
            return

        print("reopen of the drained stores (median of 3 fresh processes)")
        empty = work / "empty"
        opened = {}
        for many in (True, False):
            for label, cpu_set in (("all", None), ("2", "0,1")):
                runs = [run_child("open", {"dir": str(stores[many]), "empty_dir": str(empty),
                                           "fd_limit": args.fd_limit}, cpus=cpu_set)
                        for _ in range(3)]
                opened[(many, label)] = runs
        for label, cpu_text in (("all", f"{cpus} CPUs"), ("2", "2 CPUs")):
            rm, ro = opened[(True, label)], opened[(False, label)]
            if any("crashed" in r for r in rm + ro):
                bad = next(r["crashed"] for r in rm + ro if "crashed" in r)
                line(f"reopen, {cpu_text}", bad, False)
                continue
            sm, so = p50([r["open_s"] for r in rm]), p50([r["open_s"] for r in ro])
            text = (f"{n} tenants {sm:7.3f} s   one tenant {so:7.3f} s   ratio {sm / so:6.2f}"
                    + (" (bound <= 2 s on 8 CPUs)" if label == "all" else ""))
            line(f"reopen, {cpu_text}", text, sm <= 2.0 if label == "all" else None)
            if label == "all":
                fd_line("descriptors held, reopened", rm[0]["fds"], bound)
                per = (p50([r["rss_open"] for r in rm]) - p50([r["rss_open"] for r in ro])) / n
                line("memory per tenant, reopened", f"{per / KIB:8.2f} KiB above the records' "
                     f"own (bound <= 2 KiB)", per <= 2 * KIB)

        print(f"recall after the reopen (HALVANE_SEARCH_CACHE_MB={args.search_cache_mb})")
        env = {"HALVANE_SEARCH_CACHE_MB": str(args.search_cache_mb)}
        rec = {many: run_child("open", {"dir": str(stores[many]), "empty_dir": str(empty),
                                        "fd_limit": args.fd_limit, "tenants": n, "many": many,
                                        "recalled": recalled if many else 1,
                                        "sweep": sweep if many else 1}, env=env)
               for many in (True, False)}
        if "crashed" in rec[True] or "crashed" in rec[False]:
            line("recall process", rec[True].get("crashed") or rec[False].get("crashed"), False)
            return
        records = 2 * n + args.syncs
        text_kept = len(payload(0, 0)) * 2 * recalled / records
        per = rec[True]["rss_recalled"] / records
        line(f"memory per record, {recalled} recalled", f"{per:8.0f} B above an empty store "
             f"({rec[True]['rss_recalled'] / MIB:.0f} MiB; {rec[True]['recall_hits']} results; "
             f"bound <= 1024 + {text_kept:.0f} B of kept text)", per <= KIB + text_kept)
        per_one = rec[False]["rss_recalled"] / records
        line("  one-tenant baseline", f"{per_one:8.0f} B per record after one recall")
        marks = rec[True]["sweep_rss"]
        growth = max(marks) - rec[True]["rss_recalled"]
        allowed = (args.search_cache_mb + 16) * MIB
        line(f"memory, recalls across {sweep} tenants",
             f"grows {growth / MIB:7.1f} MiB (samples {', '.join(f'{x / MIB:.0f}' for x in marks)}"
             f" MiB) in {rec[True]['sweep_s']:.1f} s; bound <= {allowed / MIB:.0f} MiB",
             growth <= allowed)
        fd_line("descriptors held, recalling", rec[True]["fds"], bound)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
