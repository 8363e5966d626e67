"""The Python module against the C library in the same process.

    python_bench.py DICKENS ROUNDS LIBRARY...

Each LIBRARY is a libkelm shared library called through ctypes (the
product's libkelm.so.0, built without the run profile, and the module's own
objects as one, from build-python/); DICKENS is the Silesia file. Three
figures, each from ROUNDS paired runs in turn (each C call, then the
module's), as medians:

  1. kelm.compress and kelm.decompress on the first 4 MiB of DICKENS
     against kelm_compress_buffer and kelm_expand_buffer (the plain stream,
     the same work; the .klm member adds its checksum, shown beside);
  2. four threads each compressing its own 4 MiB buffer against one thread
     compressing the four in turn;
  3. one call on 2,000 bytes against the C call, with the cost of a ctypes
     call itself (measured on kelm_compress_bound) shown and taken off.

Prints markdown tables and the load average before and after.
"""

import ctypes
import os
import statistics
import sys
import threading
import time

import kelm

MIB = 1 << 20


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def library(path):
    lib = ctypes.CDLL(path)
    size_p = ctypes.POINTER(ctypes.c_size_t)
    lib.kelm_compress_buffer.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p), size_p]
    lib.kelm_expand_buffer.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_void_p), size_p]
    lib.kelm_free.argtypes = [ctypes.c_void_p]
    lib.kelm_compress_bound.argtypes = [ctypes.c_size_t]
    lib.kelm_compress_bound.restype = ctypes.c_size_t
    return lib


def c_call(lib, compress, data):
    out = ctypes.c_void_p()
    size = ctypes.c_size_t()
    if compress:
        status = lib.kelm_compress_buffer(data, len(data), ctypes.byref(out), ctypes.byref(size))
    else:
        status = lib.kelm_expand_buffer(data, len(data), ctypes.c_size_t(-1).value, ctypes.byref(out),
                                        ctypes.byref(size))
    assert status == 0, status
    result = ctypes.string_at(out, size.value)
    lib.kelm_free(out)
    return result


def timed(call, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        call()
    return (time.perf_counter() - start) / repeat


def paired(rounds, calls, repeat=1):
    """Median seconds of each call, run in turn round after round."""
    times = [[] for _ in calls]
    for _ in range(rounds):
        for i, call in enumerate(calls):
            times[i].append(timed(call, repeat))
    return [statistics.median(t) for t in times]


def coding_rows(libs, data, raw, member=None):
    """The timed calls of a figure, C and module in turn: (label, call, kind)
    with kind "c" for a C call and "m" for the module's; the member's
    restoring only where `member` is given."""
    rows = [(f"C kelm_compress_buffer, {name}", (lambda lib=lib: c_call(lib, True, data)), "c")
            for name, lib in libs.items()]
    rows += [("kelm.compress(format=FORMAT_RAW)", lambda: kelm.compress(data, format=kelm.FORMAT_RAW), "m"),
             ("kelm.compress (.klm member)", lambda: kelm.compress(data), "m")]
    rows += [(f"C kelm_expand_buffer, {name}", (lambda lib=lib: c_call(lib, False, raw)), "c")
             for name, lib in libs.items()]
    rows += [("kelm.decompress(format=FORMAT_RAW)", lambda: kelm.decompress(raw, format=kelm.FORMAT_RAW), "m")]
    if member is not None:
        rows += [("kelm.decompress (.klm member)", lambda: kelm.decompress(member), "m")]
    return rows


def figure_throughput(libs, data, rounds):
    raw = kelm.compress(data, format=kelm.FORMAT_RAW)
    member = kelm.compress(data)
    for lib in libs.values():
        assert c_call(lib, True, data) == raw
        assert c_call(lib, False, raw) == data
    rows = coding_rows(libs, data, raw, member)
    times = paired(rounds, [call for _, call, _ in rows])
    mb = len(data) / 1e6
    print(f"\n### 1. The first 4 MiB of dickens, {rounds} paired rounds (medians)\n")
    print("| call | seconds | MB/s | against the C call of each library |")
    print("|---|---:|---:|---|")
    half = len(rows) // 2
    for index, ((name, _, kind), seconds) in enumerate(zip(rows, times)):
        group = range(0, half) if index < half else range(half, len(rows))
        bases = [(rows[i][0].split(", ")[1], times[i]) for i in group if rows[i][2] == "c"]
        against = "" if kind == "c" else ", ".join(f"{seconds / base:.3f} of {n}" for n, base in bases)
        print(f"| {name} | {seconds:.4f} | {mb / seconds:.2f} | {against} |")


def figure_threads(buffers, rounds):
    expected = [kelm.compress(b) for b in buffers]

    def in_turn():
        return [kelm.compress(b) for b in buffers]

    def at_once():
        results = [None] * len(buffers)

        def work(i):
            results[i] = kelm.compress(buffers[i])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(buffers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    assert at_once() == expected
    one, four = paired(rounds, [in_turn, at_once])
    print(f"\n### 2. Four 4 MiB buffers, {rounds} paired rounds (medians)\n")
    print("| run | seconds | speed-up |")
    print("|---|---:|---:|")
    print(f"| one thread, the four in turn | {one:.3f} | 1.00 |")
    print(f"| four threads at once | {four:.3f} | {one / four:.2f} |")


def figure_small(libs, small, rounds):
    raw = kelm.compress(small, format=kelm.FORMAT_RAW)
    repeat = 200
    first = next(iter(libs.values()))
    rows = coding_rows(libs, small, raw)
    rows += [("ctypes call of kelm_compress_bound", lambda: first.kelm_compress_bound(2000), "x")]
    times = paired(rounds, [call for _, call, _ in rows], repeat)
    bound = times[-1]
    print(f"\n### 3. One call on 2,000 bytes of dickens, {rounds} paired rounds of {repeat} calls (medians)\n")
    print(f"A ctypes call itself (kelm_compress_bound): {bound * 1e6:.2f} us; the last column takes it off the "
          "C calls.\n")
    print("| call | us | against the C call of each library | the same, ctypes call taken off |")
    print("|---|---:|---|---|")
    split = next(i for i, row in enumerate(rows) if row[0].startswith("C kelm_expand"))
    for index, ((name, _, kind), seconds) in enumerate(zip(rows[:-1], times[:-1])):
        group = range(0, split) if index < split else range(split, len(rows) - 1)
        bases = [(rows[i][0].split(", ")[1], times[i]) for i in group if rows[i][2] == "c"]
        if kind == "c":
            print(f"| {name} | {seconds * 1e6:.1f} | | |")
            continue
        plain = ", ".join(f"{seconds / base:.3f} of {n}" for n, base in bases)
        adjusted = ", ".join(f"{seconds / (base - bound):.3f} of {n}" for n, base in bases)
        print(f"| {name} | {seconds * 1e6:.1f} | {plain} | {adjusted} |")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        dickens = f.read()
    rounds = int(sys.argv[2])
    libs = {os.path.basename(path): library(path) for path in sys.argv[3:]}
    print(f"kelm {kelm.__version__} ({kelm.LIBRARY_VERSION}) from {os.path.dirname(kelm.__file__)}; "
          f"C libraries {', '.join(sys.argv[3:])}; {os.cpu_count()} cores, load average before: {load()}")
    figure_throughput(libs, dickens[:4 * MIB], rounds)
    # Four different buffers: dickens cut in four, each part repeated to 4 MiB.
    quarter = len(dickens) // 4
    buffers = [(dickens[i * quarter:(i + 1) * quarter] * 2)[:4 * MIB] for i in range(4)]
    figure_threads(buffers, rounds)
    figure_small(libs, dickens[:2000], rounds)
    print(f"\nLoad average after: {load()}")


if __name__ == "__main__":
    main()
