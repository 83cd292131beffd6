"""Helpers shared by the benchmarks: medians of repeated runs, cells visited by scans."""

import statistics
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
