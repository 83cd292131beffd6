"""Timing helpers shared by the benchmarks: medians of repeated runs."""

import statistics
import time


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
