# make run: install, build (Release), set up db/ostrel.db, start the relay on port 8888.
# make test: the same set-up, a short run of every fuzz target (FUZZ_TEST_SECONDS each, in
# parallel; where clang is installed), then every test under AddressSanitizer and UBSan with
# ctest. It fails when the fuzz run found something or a test failed.
# make fuzz: every fuzz target under libFuzzer (clang) for FUZZ_SECONDS seconds, in parallel.
JOBS ?= $(shell nproc)
ARGS ?=
RELEASE_DIR := build/release
TEST_DIR := build/asan
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 30

.PHONY: run test build build-test db deps deps-test bench fuzz fuzz-test clean

run: build db
	./$(RELEASE_DIR)/ostrel $(ARGS)

# The fuzz run comes first and ctest still runs after a finding, so that ctest's summary ends
# the output.
test: build-test db
	@$(MAKE) --no-print-directory fuzz-test; fuzz=$$?; \
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600; tests=$$?; \
	[ $$fuzz -eq 0 ] && [ $$tests -eq 0 ]

fuzz-test:
	@if command -v clang++ > /dev/null 2>&1; then \
	    $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS); \
	else \
	    echo "clang++ not found: the short fuzz run of make test is skipped"; \
	fi

deps:
	@scripts/setup.sh run

deps-test:
	@scripts/setup.sh test

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF \
	    -DOSTREL_BUILD_BENCHMARKS=OFF > /dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps-test
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON \
	    -DOSTREL_BUILD_BENCHMARKS=OFF > /dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)

bench: deps-test
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF \
	    -DOSTREL_BUILD_BENCHMARKS=ON > /dev/null
	cmake --build build/bench -j $(JOBS)

fuzz: deps-test
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF \
	    -DOSTREL_BUILD_BENCHMARKS=OFF > /dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

db:
	@scripts/init_db.sh

clean:
	rm -rf build
