# Thin wrapper over CMake. `make` builds the programs, `make test` builds and
# runs every test in the product build, the small-table build and the
# sanitizer build (and the threads test under ThreadSanitizer, and the
# fuzzers for a short while), `make demo` shows a round trip.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all build build-train package test test-release test-small test-sanitize test-thread demo bench bench-codec bench-peers bench-speedup fuzz clean

all: build

# The programs build without GoogleTest (the tests are then left out with a
# warning); the test targets require it. A target-specific value also holds
# for the prerequisites, so `make test-release` configures build/ with it.
REQUIRE_TESTS = OFF
test-release: REQUIRE_TESTS = ON

# The product build is optimised with a profile of runs recorded first by an
# instrumented build in build-train/ (GCC only; PROFILE=OFF skips it).
PROFILE ?= ON
PROFILE_DIR = $(CURDIR)/build-train/profile
ifeq ($(PROFILE),ON)
PROFILE_USE = -DKELM_PROFILE_USE=$(PROFILE_DIR)
TRAIN = build-train
else
PROFILE_USE = -DKELM_PROFILE_USE=
TRAIN =
endif

build-train:
	$(CMAKE) -S . -B build-train -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF -DKELM_PROFILE_GENERATE=$(PROFILE_DIR)
	$(CMAKE) --build build-train -j $(JOBS) --target Kelm UnKelm kelm_gen
	sh tools/train_profile.sh build-train

build: $(TRAIN)
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=ON -DKELM_REQUIRE_TESTS=$(REQUIRE_TESTS) \
	  $(PROFILE_USE)
	$(CMAKE) --build build -j $(JOBS)

# A Debian package of the programs, the library, its header and the manual
# pages, from the product build: build/kelm_<version>_<arch>.deb.
package: build
	cd build && cpack -G DEB

test: test-release test-small test-sanitize test-thread test-fuzz

test-release: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

# Table of 64 records and 256-byte chunks: the rare eviction paths on every
# file, with the model's asserts on.
test-small:
	$(CMAKE) -S . -B build-small -DCMAKE_BUILD_TYPE=Release -DKELM_CONTEXT_CAPACITY=64 -DKELM_CHUNK_BITS=8 \
	  -DKELM_ASSERTS=ON -DKELM_BUILD_TESTS=ON -DKELM_REQUIRE_TESTS=ON
	$(CMAKE) --build build-small -j $(JOBS)
	ctest --test-dir build-small --output-on-failure -j $(JOBS)

# Asserts are on here too (KELM_SANITIZE implies KELM_ASSERTS).
test-sanitize:
	$(CMAKE) -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_SANITIZE=ON -DKELM_BUILD_TESTS=ON -DKELM_REQUIRE_TESTS=ON
	$(CMAKE) --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# Runs on several threads at once under ThreadSanitizer: only the threads
# test and what it links, without the run profile and whole-program
# optimisation of the product build, which change nothing here.
test-thread:
	$(CMAKE) -S . -B build-thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_SANITIZE_THREAD=ON -DKELM_BUILD_TESTS=ON -DKELM_REQUIRE_TESTS=ON
	$(CMAKE) --build build-thread -j $(JOBS) --target test_api_threads
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-thread --output-on-failure -j $(JOBS) -R '^ApiThreads\.'

# `make bench` runs both benchmarks below, one after the other.
bench: bench-codec
	$(MAKE) bench-peers

# In-process throughput (Google Benchmark) and peak memory on 4 MB and 64 MB
# of text.
bench-codec: $(TRAIN)
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF -DKELM_BUILD_BENCH=ON $(PROFILE_USE)
	$(CMAKE) --build build-bench -j $(JOBS)
	build-bench/bench/kelm_bench
	sh bench/memory.sh build-bench

# Kelm and UnKelm next to gzip, bzip2, xz, zstd, brotli and 7-Zip's PPMd, each
# run as whole processes on the shared corpus and generated text (a few
# minutes; installs missing tools with apt-get when run as root). Writes
# bench/results/peers.md and bench/results/peers.png.
bench-peers: build
	bash bench/peers.sh build bench/results

# Kelm against the revision the speed work started from (BASE_REV), old and
# new whole processes in turn; then linear time and hard inputs (a few
# minutes). Prints markdown tables.
BASE_REV ?= b0e39b2
SPEEDUP_RUNS ?= 5
bench-speedup: build
	bash bench/speedup.sh build $(BASE_REV) $(SPEEDUP_RUNS)

# libFuzzer targets, built with clang in build-fuzz/ (ASan and UBSan on).
# Every target runs FUZZ_SECONDS, FUZZ_JOBS of them at a time (all four
# when there are the cores); a crash, a hang or a sanitizer report fails
# the run and leaves the input in build-fuzz/artifacts/. Each target's
# corpus grows in build-fuzz/corpus/.
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ "$$n" -lt 4 ] && echo "$$n" || echo 4)
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++

.PHONY: fuzz-build test-fuzz

fuzz-build:
	sh fuzz/ensure_toolchain.sh $(FUZZ_CXX)
	$(CMAKE) -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	$(CMAKE) --build build-fuzz -j $(JOBS)
	build-fuzz/make_seeds build-fuzz/seeds

fuzz: fuzz-build
	sh fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The short run inside `make test`.
test-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=60

demo: build
	@sh tools/demo.sh build

clean:
	rm -rf build build-train build-small build-sanitize build-thread build-bench build-fuzz
