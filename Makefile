# The two commands a newcomer needs: `make demo` and `make test`.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
# The Release build of everything, tests included: the optimiser's own
# warnings (seen only at -O2 and above) fail `make test` rather than a user's build,
# and its unit tests run, for code that only the optimiser breaks.
RELEASE_TESTS_DIR := build/release-tests
FUZZ_DIR := build/fuzz
# Where `make install` puts bin/, share/tally/ and lib/systemd/system/.
PREFIX ?= /usr/local
# Seconds per fuzz target: a smoke run in `make test`, longer in `make fuzz`.
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_SECONDS ?= 60
BENCH_DIR ?= build/bench
# The benchmark's own port, so that it never meets a service on 8080.
BENCH_PORT ?= 18080

.PHONY: all deps test-deps release install package test fuzz demo screenshot bench clean

all: release

# What the service's build needs; the test and fuzz tools come with test-deps.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

install: release
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# The Debian package, in build/release (CPack's DEB generator).
package: release
	cmake --build $(RELEASE_DIR) --target package

test: test-deps
	@scripts/check-port
	scripts/check-format
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DTALLY_SANITIZE=ON -DTALLY_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)
	cmake -S . -B $(RELEASE_TESTS_DIR) -DCMAKE_BUILD_TYPE=Release -DTALLY_WERROR=ON
	cmake --build $(RELEASE_TESTS_DIR) -j $(JOBS)
	ctest --test-dir $(RELEASE_TESTS_DIR) -L 'unit|concurrency' --output-on-failure -j $(JOBS)
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTALLY_TSAN=ON -DTALLY_WERROR=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target concurrency_tests
	ctest --test-dir $(TSAN_DIR) -L concurrency --output-on-failure -j $(JOBS)
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS)

# Each libFuzzer target for FUZZ_SECONDS (scripts/run-fuzz).
fuzz: test-deps
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

demo: release
	scripts/make-demo $(RELEASE_DIR) demo
	scripts/run-demo $(RELEASE_DIR) demo

# The README's picture of the signed-in page, docs/screenshot.png, taken in
# Chromium from a throw-away deployment of the release build, which listens on
# the built-in address. Nothing else writes it.
screenshot: release test-deps
	TALLY_BINARY=$(RELEASE_DIR)/src/tally TALLY_ADMIN=$(RELEASE_DIR)/src/admin/tally-admin \
	  node tests/browser/screenshot.mjs

# Load benchmark against nginx as the ceiling (bench/run_bench.py --help);
# BENCH_ARGS passes options, e.g. BENCH_ARGS="--only getTasks --duration 3".
bench:
	@scripts/install-deps --bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTALLY_BENCH=ON \
	  -DTALLY_LISTEN_ADDRESS=127.0.0.1:$(BENCH_PORT)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target tally tally-admin db_bench
	python3 bench/run_bench.py --build-dir $(BENCH_DIR) --port $(BENCH_PORT) $(BENCH_ARGS)

clean:
	rm -rf build
