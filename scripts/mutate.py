#!/usr/bin/env python3
"""mutate.py - the mutation sweep (`make mutate`): makes each one-line fault
of tests/mutations.list in the tree, one at a time, rebuilds incrementally,
runs the test suite against it and says whether a test caught it.

    scripts/mutate.py [-j N] [--only TEXT ...] [--title TEXT ...] [--tests REGEX]
                      [--check] [--list FILE]

  -j N          ctest's parallel jobs (default 4)
  --only TEXT   sweep only the faults whose file field contains TEXT
                (repeatable: any of them)
  --title TEXT  sweep only the faults whose title contains TEXT (repeatable)
  --tests REGEX run only the tests ctest -R REGEX selects: a quick look at
                whether a new test catches its faults, not a verdict on
                the suite
  --check      only check that every fault's text is found exactly once,
               without building or testing
  --list FILE  another list (default tests/mutations.list)

The suite runs first on the tree as it is and must pass, or no verdict
means anything. For a fault, the tests that took under FAST_SECONDS in that
first run go first, stopping at the first failure; only when all of them
pass does the rest run, so a caught fault costs its first failing test and
only survivors cost the whole suite. Verdicts:

  caught    a test failed (the first one is named)
  survived  every test passed; "(unseen: ...)" when the list says why that
            cannot change anything a user sees
  stale     the fault's text is no longer in its file (code moved or was
            rewritten): mend the list
  ambiguous the text is found more than once: give more of the line
  no build  the faulty tree does not compile: not a test's catch, mend it

The tree is restored after every fault and whatever ends the sweep (an
error, Ctrl-C, SIGTERM); a sweep killed outright leaves its copy of the
file in build/mutate/restore/, put back by the next sweep before anything
else. One sweep a tree at a time: build/mutate/lock holds the running
sweep's process id, and another sweep, or --check, leaves the tree alone
while that process lives. Exit status 0 when every fault is caught or explained, 1 otherwise,
2 for a bad command line or list, or a suite that fails as it is.
"""

import argparse
import atexit
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "mutate")
RESTORE = os.path.join(WORK, "restore")
FAST_SECONDS = 3.0
TEST_TIMEOUT = 600


class Fault:
    def __init__(self, title, line):
        self.title = title
        self.line = line          # of its header in the list, for messages
        self.file = self.find = self.into = self.unseen = None
        self.path = None          # the one file the text is found in
        self.verdict = self.detail = ""
        self.seconds = 0.0


def parse_list(path):
    """The list's format is described in its own header."""
    faults, errors = [], []
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("== "):
                faults.append(Fault(line[3:].strip(), n))
                continue
            key, sep, value = line.partition(":")
            if not sep or not faults or key not in ("file", "find", "into", "unseen"):
                errors.append(f"{path}:{n}: expected '== title' or 'file:', 'find:', 'into:', 'unseen:'")
                continue
            value = value[1:] if value.startswith(" ") else value
            if getattr(faults[-1], key) is not None:
                errors.append(f"{path}:{n}: a second '{key}:' for '{faults[-1].title}'")
            setattr(faults[-1], key, value)
    for fl in faults:
        for key in ("file", "find", "into"):
            if getattr(fl, key) is None:
                errors.append(f"{path}:{fl.line}: '{fl.title}' has no '{key}:'")
        if fl.find is not None and fl.find == fl.into:
            errors.append(f"{path}:{fl.line}: '{fl.title}' replaces its text with itself")
    return faults, errors


def locate(fl):
    """Finds the fault's text: exactly once in the files its glob names."""
    hits = []
    for p in sorted(glob.glob(os.path.join(ROOT, fl.file), recursive=True)):
        if os.path.isfile(p):
            with open(p, encoding="utf-8") as f:
                hits += [p] * f.read().count(fl.find)
    if not hits:
        fl.verdict, fl.detail = "stale", f"'{fl.find}' is not in {fl.file}"
    elif len(hits) > 1:
        fl.verdict, fl.detail = "ambiguous", f"'{fl.find}' is found {len(hits)} times in {fl.file}"
    else:
        fl.path = hits[0]
    return fl.path is not None


def put_back_left_overs():
    """Restores files a killed sweep left mutated (their copies in RESTORE)."""
    if not os.path.isdir(RESTORE):
        return
    for base, _, names in os.walk(RESTORE):
        for name in names:
            kept = os.path.join(base, name)
            target = os.path.join(ROOT, os.path.relpath(kept, RESTORE))
            shutil.copyfile(kept, target)
            os.remove(kept)
            print(f"mutate: restored {os.path.relpath(target, ROOT)}, left by a sweep that was killed")


def live_sweep():
    """The process id of another sweep running in this tree, or None."""
    try:
        with open(os.path.join(WORK, "lock")) as f:
            pid = int(f.read().strip() or "0")
        os.kill(pid, 0)
        return pid if pid != os.getpid() else None
    except (OSError, ValueError):
        return None


def run(cmd, log):
    with open(log, "w") as out:
        return subprocess.run(cmd, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT).returncode


# A result line; a test's name is its first word (a parameterised test's
# name goes on with "  # GetParam() = ...", which -R must allow for).
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) .*?\.{2,}\s*(.*?)\s+([\d.]+) sec\s*$")


def results(log):
    """(name, status, seconds) for each test ctest reported in `log`; the
    status as ctest words it ("Passed", "***Failed", "***Timeout" ...)."""
    out = []
    with open(log, errors="replace") as f:
        for line in f:
            m = RESULT.match(line)
            if m:
                out.append((m.group(1), m.group(2).strip("* "), float(m.group(3))))
    return out


def ctest(jobs, names, log, stop, pattern=None):
    cmd = ["ctest", "--preset", "default", "-j", str(jobs), "--timeout", str(TEST_TIMEOUT)]
    if stop:
        cmd.append("--stop-on-failure")
    if names is not None:
        cmd += ["-R", "^(" + "|".join(re.escape(n) for n in names) + ")( |$)"]
    elif pattern:
        cmd += ["-R", pattern]
    status = run(cmd, log)
    failed = [n for n, s, _ in results(log) if s not in ("Passed", "Skipped")]
    if status != 0 and not failed:
        failed = [f"ctest's exit status {status}"]
    return status, failed


def fmt_time(s):
    return f"{s:.0f} s" if s < 120 else f"{s / 60:.1f} min"


def main():
    ap = argparse.ArgumentParser(description="the mutation sweep (see the banner of this file)")
    ap.add_argument("-j", type=int, default=4, dest="jobs")
    ap.add_argument("--only", action="append", default=[])
    ap.add_argument("--title", action="append", default=[])
    ap.add_argument("--tests")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--list", default=os.path.join(ROOT, "tests", "mutations.list"))
    args = ap.parse_args()

    os.makedirs(RESTORE, exist_ok=True)
    other = live_sweep()
    if other:
        print(f"mutate: a sweep (process {other}) is running in this tree; its faults come and go in the "
              "files, so wait for it to end", file=sys.stderr)
        return 2
    put_back_left_overs()
    faults, errors = parse_list(args.list)
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 2
    if args.only:
        faults = [fl for fl in faults if any(t in fl.file for t in args.only)]
    if args.title:
        faults = [fl for fl in faults if any(t in fl.title for t in args.title)]
    if not faults:
        print("mutate: no fault to sweep", file=sys.stderr)
        return 2
    found = [fl for fl in faults if locate(fl)]
    if args.check:
        for fl in faults:
            if fl.verdict:
                print(f"{fl.verdict:9}  {fl.title}: {fl.detail}")
        print(f"mutate: {len(found)} of {len(faults)} faults found exactly once")
        return 0 if len(found) == len(faults) else 1

    lock = os.path.join(WORK, "lock")
    with open(lock, "w") as f:
        f.write(str(os.getpid()))
    atexit.register(lambda: os.path.exists(lock) and os.remove(lock))
    # SIGTERM and SIGHUP end the sweep like Ctrl-C: through the restoring finally.
    def stop(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)

    start = time.monotonic()
    log = os.path.join(WORK, "baseline.log")
    print(f"mutate: building and running the suite as it is (-j {args.jobs}) ...", flush=True)
    if not os.path.exists(os.path.join(ROOT, "build", "build.ninja")):
        run(["cmake", "--preset", "default"], os.path.join(WORK, "configure.log"))
    if run(["cmake", "--build", "--preset", "default"], os.path.join(WORK, "baseline-build.log")) != 0:
        print(f"mutate: the tree does not build as it is; see {WORK}/baseline-build.log", file=sys.stderr)
        return 2
    status, failed = ctest(args.jobs, None, log, False, args.tests)
    if status != 0:
        print(f"mutate: the suite fails as it is ({', '.join(failed) or 'see the log'}); see {log}",
              file=sys.stderr)
        return 2
    timed = results(log)
    fast = [n for n, _, s in timed if s < FAST_SECONDS]
    slow = [n for n, _, s in timed if s >= FAST_SECONDS]
    print(f"mutate: {len(timed)} tests in {fmt_time(time.monotonic() - start)}; "
          f"{len(fast)} under {FAST_SECONDS:.0f} s go first", flush=True)

    current = None   # (path, original bytes) while a fault is in the tree
    try:
        for i, fl in enumerate(faults, 1):
            if fl.verdict:
                print(f"[{i}/{len(faults)}] {fl.verdict:9}  {fl.title}: {fl.detail}", flush=True)
                continue
            t0 = time.monotonic()
            with open(fl.path, "rb") as f:
                original = f.read()
            kept = os.path.join(RESTORE, os.path.relpath(fl.path, ROOT))
            os.makedirs(os.path.dirname(kept), exist_ok=True)
            with open(kept, "wb") as f:
                f.write(original)
            current = (fl.path, original)
            text = original.decode("utf-8")
            with open(fl.path, "w", encoding="utf-8") as f:
                f.write(text.replace(fl.find, fl.into, 1))
            base = os.path.join(WORK, f"{i:03d}")
            if run(["cmake", "--build", "--preset", "default"], base + "-build.log") != 0:
                fl.verdict, fl.detail = "no build", f"see {base}-build.log"
            else:
                _, failed = ctest(args.jobs, fast, base + "-fast.log", True)
                if not failed and slow:
                    _, failed = ctest(args.jobs, slow, base + "-slow.log", True)
                if failed:
                    fl.verdict, fl.detail = "caught", failed[0]
                else:
                    fl.verdict = "survived"
                    fl.detail = f"unseen: {fl.unseen}" if fl.unseen else "no test failed"
            with open(fl.path, "wb") as f:
                f.write(original)
            os.remove(kept)
            current = None
            fl.seconds = time.monotonic() - t0
            print(f"[{i}/{len(faults)}] {fl.verdict:9}  {fl.seconds:5.0f} s  {fl.title}: {fl.detail}", flush=True)
    except KeyboardInterrupt as e:
        print(f"\nmutate: stopped ({e or 'interrupted'})", file=sys.stderr)
        return_code = 1
    else:
        return_code = None
    finally:
        if current:
            with open(current[0], "wb") as f:
                f.write(current[1])
            kept = os.path.join(RESTORE, os.path.relpath(current[0], ROOT))
            if os.path.exists(kept):
                os.remove(kept)
        # The build as the restored tree makes it, so no fault stays in build/.
        run(["cmake", "--build", "--preset", "default"], os.path.join(WORK, "final-build.log"))
    if return_code is not None:
        return return_code

    total = time.monotonic() - start
    counts = {}
    for fl in faults:
        key = fl.verdict + (" (unseen)" if fl.verdict == "survived" and fl.unseen else "")
        counts[key] = counts.get(key, 0) + 1
    width = max(len(fl.title) for fl in faults)
    report = ["", f"{'fault':{width}}  {'file':40}  verdict    detail"]
    for fl in faults:
        report.append(f"{fl.title:{width}}  {fl.file:40}  {fl.verdict:9}  {fl.detail}")
    report.append("")
    report.append(f"mutate: {len(faults)} faults: " +
                  ", ".join(f"{counts[k]} {k}" for k in sorted(counts)) +
                  f"; {fmt_time(total)} at -j {args.jobs}" +
                  (f", only the tests -R '{args.tests}'" if args.tests else ""))
    print("\n".join(report))
    with open(os.path.join(WORK, "report.txt"), "w") as f:
        f.write("\n".join(report) + "\n")
    bad = [fl for fl in faults if fl.verdict != "caught" and not (fl.verdict == "survived" and fl.unseen)]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
