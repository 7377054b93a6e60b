#!/usr/bin/env python3
"""The per-well measurement of the real 1536 scan from Python, timed as
BM_Measure1536Scan times it from C++ (bench/measure_bench.cpp): the same
picture, the same grid from the automatic fit, 1 and 2 threads. Prints the
median of the repetitions for the call alone and with the records turned
into numpy columns.

    PYTHONPATH=build/python/package python3 bench/python_measure_bench.py [PLATES_DIR]"""
import os
import statistics
import sys
import time

import wellgrid

plates = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "shared",
                                                             "data", "plates")
picture = wellgrid.read_picture(os.path.join(plates, "colonies1536_pyphe_scan.bmp"))
grids = wellgrid.auto_fit(picture, "32x48").grids


def median_ms(call, repeat=30):
    call()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000


for threads in (1, 2):
    alone = median_ms(lambda: wellgrid.measure(picture, grids, threads=threads))
    columns = median_ms(lambda: wellgrid.measure(picture, grids, threads=threads).columns())
    print(f"measure 1536 scan, {threads} thread(s): {alone:.2f} ms a call; with numpy columns {columns:.2f} ms")
