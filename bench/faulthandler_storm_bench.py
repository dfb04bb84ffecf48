"""A faulthandler storm during label reads: faulthandler registered for
SIGALRM (chained to a Python handler that does nothing) and a timer sending
SIGALRM every half millisecond while the main thread converts label columns
for a few seconds. faulthandler's action dumps every thread's frames from
the thread the signal lands on; a thread of ours blocks the process's
signals, so it is never one. The run ends with the reads made, or the
process dies by a signal. Not a test: a plain Python loop over a chararray
under the same storm crashes now and then with or without this module (the
interpreter's own hazard), so a crash here says nothing by itself; compare
against `--plain`, the same storm over a Python loop.

    python bench/faulthandler_storm_bench.py [--seconds 4] [--runs 20] [--kind chararray|ndarray|list] [--plain]
"""

import argparse
import subprocess
import sys

CHILD = """
import faulthandler, os, signal, sys, time
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
import vostrel._vostrel as vr

rng = np.random.default_rng(1)
n = 200_000
x = rng.normal(size=(n, 2)).astype(np.float32)
y = rng.poisson(0.1, n).astype(np.float32)
labels = rng.choice(["north", "south", "east", "west", "centre"], n)
model = vr._Booster(objective="poisson", n_trees=3, max_depth=3, seed=1).fit(x[:2000], y[:2000],
                                                                          cat_x=[labels[:2000]])
column = {"chararray": labels.view(np.char.chararray), "ndarray": labels, "list": labels.tolist()}[KIND]

def convert():
    if PLAIN:
        for _ in column:
            pass
        return
    try:
        model.predict(x, cat_x=[column], n_jobs=-1)
    except OverflowError:
        pass

sink = open(os.devnull, "w")
signal.signal(signal.SIGALRM, lambda *a: None)
faulthandler.register(signal.SIGALRM, file=sink, chain=True)
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
t0, reads = time.monotonic(), 0
while time.monotonic() - t0 < SECONDS:
    convert()
    reads += 1
signal.setitimer(signal.ITIMER_REAL, 0)
print(reads)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--kind", default="chararray", choices=["chararray", "ndarray", "list"])
    ap.add_argument("--plain", action="store_true", help="a Python loop over the column instead of the read")
    args = ap.parse_args()
    code = f"KIND, SECONDS, PLAIN = {args.kind!r}, {args.seconds!r}, {args.plain!r}\n" + CHILD
    crashed = 0
    for run in range(args.runs):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        if proc.returncode != 0:
            crashed += 1
            print(f"run {run}: exit {proc.returncode}", flush=True)
        else:
            print(f"run {run}: {proc.stdout.strip()} reads", flush=True)
    print(f"{args.kind}{' (plain loop)' if args.plain else ''}: {crashed} of {args.runs} runs crashed")


if __name__ == "__main__":
    main()
