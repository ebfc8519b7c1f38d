# Plovex: the two commands are `make run` and `make test`; both install what they need.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE    ?= cmake
CTEST_J  ?= 4

.PHONY: all deps test-deps build run deb test test-main test-asan test-tsan test-fuzz clean

all: build

deps:
	@./scripts/setup-deps.sh

test-deps:
	@./scripts/setup-deps.sh --test

build: deps
	@$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVEX_BUILD_TESTS=OFF -DPLOVEX_BUILD_BENCH=OFF >/dev/null
	@$(CMAKE) --build $(BUILD) -j$(JOBS)

# Builds the package and starts the app with its bundled server and the default data folder.
run: build
	$(BUILD)/Plovex.app/Contents/MacOS/Plovex

# The Debian package, from the same build as `make run`: $(BUILD)/plovex_<version>_<arch>.deb.
deb: build
	@cd $(BUILD) && rm -f plovex_*.deb && cpack -G DEB >/dev/null && ls -1 "$$PWD"/plovex_*.deb

# Every test: the normal build, then the suite under ASan+UBSan and under TSan, then a short
# run of each fuzz target. A server that dies of a signal in any of them fails its test.
test: test-main test-asan test-tsan test-fuzz

test-main: test-deps
	@$(CMAKE) -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build-test -j$(JOBS)
	cd build-test && ctest --output-on-failure -j$(CTEST_J) --timeout 300

test-asan: test-deps
	@$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLOVEX_SANITIZE=address -DPLOVEX_BUILD_BENCH=OFF >/dev/null
	@$(CMAKE) --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(CTEST_J) --timeout 300 -LE 'desktop|bench|endurance'

# The ASan tree also runs the browser and stress tests (their harnesses stretch their time bounds
# for a sanitizer: tests/CMakeLists.txt). TSan slows the server five to fifteen times, past what the
# pages' own timings in the browser tests allow, so those and the stress test are left out there.
test-tsan: test-deps
	@$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPLOVEX_SANITIZE=thread -DPLOVEX_BUILD_BENCH=OFF >/dev/null
	@$(CMAKE) --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j$(CTEST_J) --timeout 300 -LE 'desktop|ui|bench|endurance|stress'

# The libFuzzer targets (clang, ASan+UBSan), FUZZ_SECONDS each from the committed seeds.
FUZZ_SECONDS ?= 5
test-fuzz: test-deps
	@$(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DPLOVEX_SANITIZE=address -DPLOVEX_FUZZ=ON -DPLOVEX_BUILD_BENCH=OFF >/dev/null
	@$(CMAKE) --build build-fuzz -j$(JOBS) --target plovex_fuzzers
	./tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz
