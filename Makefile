# Thin wrapper over the CMake presets (CMakePresets.json: one a build
# folder). `make` builds the programs, `make test` builds and runs every test
# in the product build, the small-table build and the sanitizer build, the
# generated inputs against their independent outputs in two more table
# sizes, the threads test under ThreadSanitizer and the fuzzers for a short
# while; `make demo` shows klm and then Kelm and UnKelm on a generated text.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
CTEST ?= ctest

.PHONY: all build build-train package test test-release test-small test-mid test-tiny test-sanitize test-thread python test-python demo bench bench-codec bench-peers bench-speedup bench-many bench-small bench-blocks bench-parallel bench-python bench-ppmd fuzz clean

all: build

# The programs build without GoogleTest (the tests are then left out with a
# warning); the test targets require it. A target-specific value also holds
# for the prerequisites, so `make test-release` configures build/ with it.
REQUIRE_TESTS = OFF
test-release: REQUIRE_TESTS = ON

# The product build is optimised with a profile of runs recorded first by an
# instrumented build in build-train/ (GCC only; PROFILE=OFF skips it). The
# presets that use it name its folder.
PROFILE ?= ON
ifeq ($(PROFILE),ON)
PROFILE_USE =
TRAIN = build-train
else
PROFILE_USE = -DKELM_PROFILE_USE=
TRAIN =
endif

build-train:
	$(CMAKE) --preset train
	$(CMAKE) --build --preset train -j $(JOBS)
	sh tools/train_profile.sh build-train

build: $(TRAIN)
	$(CMAKE) --preset release -DKELM_REQUIRE_TESTS=$(REQUIRE_TESTS) $(PROFILE_USE)
	$(CMAKE) --build --preset release -j $(JOBS)

# The Debian packages, from the product build: build/kelm_<version>_<arch>.deb
# (the programs), libkelm0_... (the shared library) and libkelm-dev_... (the
# header, the archive, pkg-config and CMake files).
package: build
	cd build && cpack -G DEB

test: test-release test-small test-mid test-tiny test-sanitize test-thread test-python test-fuzz

test-release: build
	$(CTEST) --preset release -j $(JOBS)

# Table of 64 records and 256-byte chunks: the rare eviction paths on every
# file, with the model's asserts on.
test-small:
	$(CMAKE) --preset small
	$(CMAKE) --build --preset small -j $(JOBS)
	$(CTEST) --preset small -j $(JOBS)

# Tables of 1000 and of 20 records (1 KiB and 16-byte chunks), asserts on:
# only the generated inputs against their independent outputs, which is
# what these sizes have lists for.
test-mid:
	$(CMAKE) --preset mid
	$(CMAKE) --build --preset mid -j $(JOBS)
	$(CTEST) --preset mid -j $(JOBS)

test-tiny:
	$(CMAKE) --preset tiny
	$(CMAKE) --build --preset tiny -j $(JOBS)
	$(CTEST) --preset tiny -j $(JOBS)

# Asserts are on here too (KELM_SANITIZE implies KELM_ASSERTS); the test
# preset sets the sanitizers' options.
test-sanitize:
	$(CMAKE) --preset sanitize
	$(CMAKE) --build --preset sanitize -j $(JOBS)
	$(CTEST) --preset sanitize -j $(JOBS)

# Runs on several threads at once under ThreadSanitizer: only the threads
# test and what it links, without the run profile and whole-program
# optimisation of the product build, which change nothing here.
test-thread:
	$(CMAKE) --preset thread
	$(CMAKE) --build --preset thread -j $(JOBS)
	$(CTEST) --preset thread -j $(JOBS)

# The Python module kelm, built as the product is (the archive position-
# independent, with the run profile) into build-python/python/, for Debian's
# interpreter by default (a python3 earlier on PATH may have no headers).
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)
python: $(TRAIN)
	$(CMAKE) --preset python -DPython3_EXECUTABLE=$(PYTHON) $(PROFILE_USE)
	$(CMAKE) --build --preset python -j $(JOBS)

# The module's tests with pytest, when PYTHON has its headers (python3-dev);
# pytest and hypothesis come from apt-get when missing and this is root.
# Says "skipped: ..." and succeeds when either cannot be had.
test-python:
	@if sh python/tests/ensure_tools.sh $(PYTHON); then \
	  $(MAKE) --no-print-directory python && \
	  PYTHONPATH=$(CURDIR)/build-python/python KELM_BUILD=$(CURDIR)/build \
	    $(PYTHON) -m pytest -q -p no:cacheprovider python/tests; \
	fi

# `make bench` runs both benchmarks below, one after the other.
bench: bench-codec
	$(MAKE) bench-peers

# In-process throughput (Google Benchmark) and peak memory on 4 MB and 64 MB
# of text.
bench-codec: $(TRAIN)
	$(CMAKE) --preset bench $(PROFILE_USE)
	$(CMAKE) --build --preset bench -j $(JOBS)
	build-bench/bench/kelm_bench
	sh bench/memory.sh build-bench

# Kelm and UnKelm next to gzip, bzip2, xz, zstd, brotli and 7-Zip's PPMd, each
# run as whole processes on the shared corpus and generated text (a few
# minutes; installs missing tools with apt-get when run as root). Writes
# bench/results/peers.md and bench/results/peers.png.
bench-peers: build
	bash bench/peers.sh build bench/results

# Kelm against the revision the second speed step started from (BASE_REV),
# each built as make builds it, old and new whole processes in turn; then
# steady time and hard inputs (several minutes). Prints markdown tables.
BASE_REV ?= 4160aed
SPEEDUP_RUNS ?= 5
bench-speedup: build
	bash bench/speedup.sh build $(BASE_REV) $(SPEEDUP_RUNS)

# Small inputs, where setting a run up weighs most: the buffer calls and a
# kept run on 2000 bytes of text, zeros and random bytes (and on 1 byte),
# against SMALL_BASE_REV built apart, old and new processes in turn. Set
# BASE_BUILD to a folder holding that revision's libkelm.a to skip its build.
SMALL_BASE_REV ?= 0d0e10a
SMALL_ROUNDS ?= 5
bench-small: build
	bash bench/small_runs.sh build $(SMALL_BASE_REV) $(SMALL_ROUNDS)

# klm on many files: the Canterbury and Silesia files with -T 1 and -T 0
# (same bytes), then the trailer's cost against --no-check (a few minutes).
MANY_RUNS ?= 5
bench-many: build
	sh bench/many_files.sh build $(MANY_RUNS)

# The blocks calls on every core: wall time both ways for 1 to 15 threads
# on 256 MiB of the corpus tarred and repeated, the peak memory of each job,
# and the total size against one stream by block size (several minutes;
# needs the cores free to mean anything). Prints markdown tables.
bench-blocks: $(TRAIN)
	$(CMAKE) --preset bench $(PROFILE_USE)
	$(CMAKE) --build --preset bench -j $(JOBS) --target kelm_bench_blocks kelm_gen
	sh bench/blocks.sh build-bench

# Kelm and UnKelm against 7-Zip's PPMd order 6 on one thread, file by file:
# whole processes in pairs in turn, the median ratio both ways on 4 MiB of
# dickens, of xml and of generated text (PPMD_PAIRS, 11 by default; under a
# minute; installs 7zip with apt-get when run as root). Prints one table.
PPMD_PAIRS ?= 11
bench-ppmd: build
	bash bench/ppmd_pairs.sh build $(PPMD_PAIRS)

# klm on every core next to xz, zstd, plzip, lbzip2, pbzip2 and 7-Zip's
# PPMd, whole processes both ways on 256 MiB of the corpus tarred and
# repeated: -T 1 to 15 with the default and 4 MiB blocks, one stream for the
# size, peak memory per process and per thread; then the same peers and klm
# on every core on 256 MiB of text (PARALLEL_TEXT=0 skips it). 11 minutes
# here with the text and without 7-Zip; installs missing tools with apt-get when run as
# root; needs the cores free to mean anything. Prints two markdown tables.
bench-parallel: build
	bash bench/parallel.sh build

# The Python module against the C library in one process: kelm.compress and
# kelm.decompress on 4 MiB of dickens, four threads against one, and calls
# on 2,000 bytes against the product's libkelm.so.0 and the module's own
# objects as a shared library, PYTHON_ROUNDS paired runs each (a minute or two; four
# free cores for the threads figure). Prints markdown tables.
PYTHON_ROUNDS ?= 5
KELM_SHARED_DIR ?= $(CURDIR)/../shared
bench-python: build python
	$(CMAKE) --build --preset python -j $(JOBS) --target kelm_python_reference
	PYTHONPATH=$(CURDIR)/build-python/python $(PYTHON) bench/python_bench.py \
	  $(KELM_SHARED_DIR)/corpus/silesia/dickens $(PYTHON_ROUNDS) \
	  build/libkelm.so.0 build-python/python/libkelm_python_reference.so

# libFuzzer targets, built with clang in build-fuzz/ (ASan and UBSan on).
# Every target runs FUZZ_SECONDS, FUZZ_JOBS of them at a time (all four
# when there are the cores); a crash, a hang or a sanitizer report fails
# the run and leaves the input in build-fuzz/artifacts/. Each target's
# corpus grows in build-fuzz/corpus/.
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ "$$n" -lt 4 ] && echo "$$n" || echo 4)
FUZZ_CXX ?= clang++

.PHONY: fuzz-build test-fuzz

# A build-fuzz/ configured when fuzz/ was a CMake project of its own cannot
# be configured from the top: it starts afresh.
fuzz-build:
	sh fuzz/ensure_toolchain.sh $(FUZZ_CXX)
	if grep -qs '^CMAKE_HOME_DIRECTORY:INTERNAL=.*/fuzz$$' build-fuzz/CMakeCache.txt; then rm -rf build-fuzz; fi
	$(CMAKE) --preset fuzz -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	$(CMAKE) --build --preset fuzz -j $(JOBS)
	build-fuzz/make_seeds build-fuzz/seeds

fuzz: fuzz-build
	sh fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The short run inside `make test`.
test-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=60

demo: build
	@sh tools/demo.sh build

clean:
	rm -rf build build-train build-small build-mid build-tiny build-sanitize build-thread build-bench build-fuzz build-python
