# The two set-up commands: `make run` and `make test`. Both install what is
# missing (Debian packages through apt-get, the browser driver through npm).
BUILD      ?= build
SAN_BUILD  ?= build-san
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# -O2 without debug information: a third less compile time than RelWithDebInfo.
RELEASE    := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE='-O2 -DNDEBUG'

.PHONY: all deps build run test test-fast check-format bench clean

all: build

deps:
	@scripts/deps.sh build

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(RELEASE) -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)/ferncot

# Every test: the normal build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (the browser test runs once, against the normal build).
test:
	@scripts/deps.sh test
	@scripts/web-deps.sh
	@scripts/check-format.sh
	@cmake -S . -B $(BUILD) -G Ninja $(RELEASE) -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERNCOT_SANITIZE=ON -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600 -E '^web\.'

# The normal build's tests only, for quick iterations.
test-fast: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every tracked C++ file as clang-format 14 writes it (.clang-format).
check-format:
	@scripts/deps.sh test
	@scripts/check-format.sh

bench:
	@scripts/deps.sh bench
	@echo "benchmarks are run by hand: see bench/README.md"

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
