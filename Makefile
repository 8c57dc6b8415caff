# The two set-up commands: `make run` and `make test`. Both install what is
# missing (Debian packages through apt-get, the browser driver through npm).
BUILD      ?= build
SAN_BUILD  ?= build-san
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

.PHONY: all deps build run test test-fast bench clean install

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

bench:
	@scripts/deps.sh bench
	@echo "benchmarks are run by hand: see bench/README.md"

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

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
