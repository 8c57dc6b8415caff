# The two set-up commands: `make run` and `make test`. Both install what is
# missing (Debian packages through apt-get, the browser driver through npm).
BUILD      ?= build
SAN_BUILD  ?= build-san
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# How long make test runs each fuzz harness (all at once).
FUZZ_SECONDS ?= 10
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# -O2 without debug information: a third less compile time than RelWithDebInfo.
RELEASE    := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE='-O2 -DNDEBUG'
# Where `make install` puts things; DESTDIR stages the whole tree elsewhere.
PREFIX     ?= /usr/local
BINDIR     ?= $(PREFIX)/bin
UNITDIR    ?= $(PREFIX)/lib/systemd/system
SYSCONFDIR ?= /etc
DESTDIR    ?=

# ThreadSanitizer at -O1 with line tables only: its tests run several times
# faster than at -O0, and reports still name files and lines.
TSAN       := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG='-O1 -g1' -DFERNCOT_TSAN=ON
# ThreadSanitizer's runtime (LLVM 14, also in g++ 12) cannot map its shadow
# memory under the address randomisation of newer kernels
# (vm.mmap_rnd_bits > 28); its tests run with randomisation off where the
# machine allows it.
NO_ASLR    := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)
# The clang tree: every target of src (the service too) with ASan and UBSan
# and libFuzzer's instrumentation, and the fuzz harnesses; no unit tests.
FUZZ       := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG='-O1 -g' -DFERNCOT_FUZZ=ON -DFERNCOT_TESTS=OFF

.PHONY: all deps build run test test-fast check-format check-release check-san check-tsan check-fuzz bench clean install

all: build

deps:
	@scripts/deps.sh build

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(RELEASE) -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)/ferncot

# Every check: the formatting; then four builds one after the other, each
# with every core: the normal one, one under AddressSanitizer and
# UndefinedBehaviorSanitizer, one under ThreadSanitizer (g++), and the clang
# tree of the fuzz harnesses; then the three test suites and the fuzzing,
# one after the other, each with every core (the browser test runs once,
# against the normal build). Run side by side, the suites would put four
# times as many tests as cores on the machine, and tests that wait for
# timers and children would then measure the machine's load.
test:
	@scripts/deps.sh test
	@scripts/web-deps.sh
	@scripts/check-format.sh
	@cmake -S . -B $(BUILD) -G Ninja $(RELEASE) -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERNCOT_SANITIZE=ON -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cmake -S . -B $(TSAN_BUILD) -G Ninja $(TSAN) -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja $(FUZZ) -DFERNCOT_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@$(MAKE) --no-print-directory check-release check-san check-tsan check-fuzz

# The test suites of the built trees (make test runs them side by side).
check-release:
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@echo "normal build: tests passed"

check-san:
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600 -E '^web\.'
	@echo "ASan/UBSan build: tests passed"

# A report of a race ends the test process with an error at once.
check-tsan:
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		$(NO_ASLR) ctest --output-on-failure -j $(JOBS) --timeout 600 -E '^web\.'
	@echo "TSan build: tests passed"

# Each harness for FUZZ_SECONDS from its seeds; a crash or a broken
# invariant fails it (see fuzz/README.md).
check-fuzz:
	@cd $(FUZZ_BUILD) && FERNCOT_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS)
	@echo "fuzzing: no crash in $(FUZZ_SECONDS)s per harness"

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
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# The service under systemd: the executable of `make build` (run that first,
# as yourself; this target builds nothing), its unit and, only when there is
# none yet, the settings file, readable by its owner only. The executable and
# the unit are replaced by renaming, so a running service is not disturbed
# until it restarts. Directories that exist keep their modes (mkdir -p, not
# install -d, which would reset them).
ENV_FILE := $(DESTDIR)$(SYSCONFDIR)/ferncot/ferncot.env
install:
	@test -x $(BUILD)/ferncot || { echo "make install: no $(BUILD)/ferncot: run make build first" >&2; exit 1; }
	mkdir -p $(DESTDIR)$(BINDIR) $(DESTDIR)$(UNITDIR) $(DESTDIR)$(SYSCONFDIR)/ferncot
	install -m 0755 $(BUILD)/ferncot $(DESTDIR)$(BINDIR)/.ferncot.new
	mv -f $(DESTDIR)$(BINDIR)/.ferncot.new $(DESTDIR)$(BINDIR)/ferncot
	sed -e 's|@BINDIR@|$(BINDIR)|g' -e 's|@SYSCONFDIR@|$(SYSCONFDIR)|g' dist/ferncot.service.in \
		> $(DESTDIR)$(UNITDIR)/.ferncot.service.new
	chmod 0644 $(DESTDIR)$(UNITDIR)/.ferncot.service.new
	mv -f $(DESTDIR)$(UNITDIR)/.ferncot.service.new $(DESTDIR)$(UNITDIR)/ferncot.service
	@if [ -e $(ENV_FILE) ]; then \
		echo "kept $(ENV_FILE)"; \
	else \
		echo "install -m 0600 dist/ferncot.env $(ENV_FILE)"; \
		install -m 0600 dist/ferncot.env $(ENV_FILE); \
	fi
