"""Helpers shared by the benchmarks: medians of repeated runs, cells visited by
scans, and a progress line on standard error."""

import statistics
import sys
import time

import numpy as np


def median_seconds(fn, repeats=7, min_time=0.05):
    """Median wall time of one fn() call, each sample averaging enough calls to last min_time."""
    fn()
    calls = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time:
            break
        calls *= 2
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - t0) / calls)
    return statistics.median(samples)


def visited_cells(state, scan, fov, rmax, res):
    """Cells a caster visits for these scans (beams over fov centred on each
    heading): the major-axis steps up to the hit, or to the end cell when the
    beam reads rmax, summed over all beams."""
    beams = scan.shape[1]
    th = state[:, 2:3] + np.linspace(-fov / 2, fov / 2, beams, dtype=np.float32)[None, :]
    c, s = np.cos(th), np.sin(th)
    x, y = state[:, 0:1] / res, state[:, 1:2] / res
    x0, y0 = np.round(x), np.round(y)
    miss = np.maximum(np.abs(np.round(x + rmax * c / res) - x0), np.abs(np.round(y + rmax * s / res) - y0))
    hit = np.round(scan / res * np.maximum(np.abs(c), np.abs(s)))
    return np.where(scan == rmax, miss, hit).sum()


class Progress:
    """A line on standard error per finished part of a benchmark: how many
    of the parts are done, the time so far and an estimate of the time left
    (from the mean time per part). The results go to standard output, so
    redirecting it keeps them apart from the progress."""

    def __init__(self, parts, label=""):
        self.parts, self.label, self.done, self.start = parts, label, 0, time.perf_counter()

    def step(self, what=""):
        self.done += 1
        elapsed = time.perf_counter() - self.start
        left = elapsed / self.done * max(0, self.parts - self.done)
        print(f"[{self.label}{' ' if self.label else ''}{self.done}/{self.parts}] {what} "
              f"{elapsed:.0f} s so far, about {left:.0f} s left", file=sys.stderr, flush=True)
