"""The Python module against the C library in the same process.

    python_bench.py LIBRARY DICKENS [ROUNDS]

LIBRARY is the product's libkelm.so.0, called through ctypes; DICKENS the
Silesia file. Three figures, each from ROUNDS paired runs in turn (the C
call, then the module's), as medians:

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


def figure_throughput(lib, data, rounds):
    raw = kelm.compress(data, format=kelm.FORMAT_RAW)
    member = kelm.compress(data)
    assert c_call(lib, True, data) == raw
    assert c_call(lib, False, raw) == data
    c_comp, m_comp, m_comp_klm, c_exp, m_exp, m_exp_klm = paired(rounds, [
        lambda: c_call(lib, True, data),
        lambda: kelm.compress(data, format=kelm.FORMAT_RAW),
        lambda: kelm.compress(data),
        lambda: c_call(lib, False, raw),
        lambda: kelm.decompress(raw, format=kelm.FORMAT_RAW),
        lambda: kelm.decompress(member),
    ])
    mb = len(data) / 1e6
    print(f"\n### 1. The first 4 MiB of dickens, {rounds} paired rounds (medians)\n")
    print("| call | seconds | MB/s | module / C |")
    print("|---|---:|---:|---:|")
    for name, seconds, base in [
        ("C kelm_compress_buffer", c_comp, c_comp),
        ("kelm.compress(format=FORMAT_RAW)", m_comp, c_comp),
        ("kelm.compress (.klm member)", m_comp_klm, c_comp),
        ("C kelm_expand_buffer", c_exp, c_exp),
        ("kelm.decompress(format=FORMAT_RAW)", m_exp, c_exp),
        ("kelm.decompress (.klm member)", m_exp_klm, c_exp),
    ]:
        print(f"| {name} | {seconds:.4f} | {mb / seconds:.2f} | {seconds / base:.3f} |")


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


def figure_small(lib, small, rounds):
    raw = kelm.compress(small, format=kelm.FORMAT_RAW)
    repeat = 200
    c_comp, m_comp, c_exp, m_exp, bound = paired(rounds, [
        lambda: c_call(lib, True, small),
        lambda: kelm.compress(small, format=kelm.FORMAT_RAW),
        lambda: c_call(lib, False, raw),
        lambda: kelm.decompress(raw, format=kelm.FORMAT_RAW),
        lambda: lib.kelm_compress_bound(2000),
    ], repeat)
    print(f"\n### 3. One call on 2,000 bytes of dickens, {rounds} paired rounds of {repeat} calls (medians)\n")
    print(f"A ctypes call itself (kelm_compress_bound): {bound * 1e6:.2f} us, taken off the C calls in the "
          "last column.\n")
    print("| call | us | module / C | module / (C - ctypes) |")
    print("|---|---:|---:|---:|")
    for name, seconds, base in [
        ("C kelm_compress_buffer", c_comp, c_comp),
        ("kelm.compress(format=FORMAT_RAW)", m_comp, c_comp),
        ("C kelm_expand_buffer", c_exp, c_exp),
        ("kelm.decompress(format=FORMAT_RAW)", m_exp, c_exp),
    ]:
        print(f"| {name} | {seconds * 1e6:.1f} | {seconds / base:.3f} | {seconds / (base - bound):.3f} |")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    lib = library(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        dickens = f.read()
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    print(f"kelm {kelm.__version__} ({kelm.LIBRARY_VERSION}) from {os.path.dirname(kelm.__file__)}; "
          f"C library {sys.argv[1]}; {os.cpu_count()} cores, load average before: {load()}")
    figure_throughput(lib, dickens[:4 * MIB], rounds)
    # Four different buffers: dickens cut in four, each part repeated to 4 MiB.
    quarter = len(dickens) // 4
    buffers = [(dickens[i * quarter:(i + 1) * quarter] * 2)[:4 * MIB] for i in range(4)]
    figure_threads(buffers, rounds)
    figure_small(lib, dickens[:2000], rounds)
    print(f"\nLoad average after: {load()}")


if __name__ == "__main__":
    main()
