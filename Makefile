# make run: install, build (Release), set up db/ostrel.db, start the relay on port 8888.
# make test: the same set-up, a short run of every fuzz target (FUZZ_TEST_SECONDS each, in
#   parallel; where clang is installed), the concurrency tests of the library and of the relay
#   (16 connections, verification threads) under ThreadSanitizer,
#   then every test under AddressSanitizer and UBSan with ctest; a plain build (no options, the
#   test packages hidden from it) supplies the relay that runs under valgrind and the install
#   that the package test checks. It fails when the fuzz run found something or a test failed.
# make fuzz: every fuzz target under libFuzzer (clang) for FUZZ_SECONDS seconds, in parallel.
JOBS ?= $(shell nproc)
ARGS ?=
RELEASE_DIR := build/release
TEST_DIR := build/asan
TSAN_DIR := build/tsan
PLAIN_DIR := build/plain
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 30

# Configuring with these proves that a plain configure looks for no test or benchmark package.
WITHOUT_TEST_PACKAGES := -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON

.PHONY: run test test-tsan build build-plain build-test db deps deps-test bench fuzz fuzz-test clean

run: build db
	./$(RELEASE_DIR)/ostrel $(ARGS)

# The fuzz run and the ThreadSanitizer run come first, and ctest still runs after a finding,
# so that the main suite's summary ends the output.
test: build-test db
	@$(MAKE) --no-print-directory fuzz-test; fuzz=$$?; \
	$(MAKE) --no-print-directory test-tsan; tsan=$$?; \
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600; tests=$$?; \
	[ $$fuzz -eq 0 ] && [ $$tsan -eq 0 ] && [ $$tests -eq 0 ]

fuzz-test:
	@if command -v clang++ > /dev/null 2>&1; then \
	    $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS); \
	else \
	    echo "clang++ not found: the short fuzz run of make test is skipped"; \
	fi

# Only the library, the relay and tests/tsan, built with -fsanitize=thread.
test-tsan: deps-test
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TSAN=ON \
	    -DOSTREL_BUILD_BENCHMARKS=OFF > /dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest -L tsan --output-on-failure --timeout 600

deps:
	@scripts/setup.sh run

deps-test:
	@scripts/setup.sh test

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-plain: deps
	cmake -S . -B $(PLAIN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo --no-warn-unused-cli \
	    $(WITHOUT_TEST_PACKAGES) > /dev/null
	cmake --build $(PLAIN_DIR) -j $(JOBS)

build-test: deps-test build-plain
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON \
	    -DOSTREL_BUILD_TESTS=ON -DOSTREL_PLAIN_BUILD_DIR=$(abspath $(PLAIN_DIR)) > /dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)

bench: deps-test
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_BENCHMARKS=ON > /dev/null
	cmake --build build/bench -j $(JOBS)

fuzz: deps-test
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ=ON > /dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

db:
	@scripts/init_db.sh

clean:
	rm -rf build
