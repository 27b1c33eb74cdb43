# Front door of the project. See README.md.
# No "Entering/Leaving directory" lines, here nor in the builds cmake runs.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Options for scripts/install-host, e.g. INSTALL_FLAGS="--system --browsers=chromium".
# EXTENSION_ID, FIREFOX_EXTENSION_ID and PREFIX reach it through the environment.
INSTALL_FLAGS ?=

.PHONY: all build extension test test-sanitize fuzz bench demo deps clean install uninstall doctor deb

all: build

deps:
	scripts/install-deps build test

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The page editor of examples/extension, for Chromium-family browsers and for
# Firefox: $(BUILD_DIR)/extension/chromium and $(BUILD_DIR)/extension/firefox.
EXTENSION_DIR = examples/extension
extension: $(EXTENSION_DIR)/node_modules/.package-lock.json
	node $(EXTENSION_DIR)/build.mjs $(abspath $(BUILD_DIR))/extension

$(EXTENSION_DIR)/node_modules/.package-lock.json: $(EXTENSION_DIR)/package.json $(EXTENSION_DIR)/package-lock.json
	scripts/install-deps extension
	cd $(EXTENSION_DIR) && npm ci --no-audit --no-fund

test: build extension
	scripts/install-deps browser
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The suite under AddressSanitizer+UBSan (build-asan) and ThreadSanitizer (build-tsan).
test-sanitize: deps extension
	scripts/install-deps browser
	JOBS=$(JOBS) scripts/test-sanitize

# Each libFuzzer target for FUZZ_SECONDS (default 60) in build-fuzz.
FUZZ_SECONDS ?= 60
fuzz:
	scripts/install-deps build fuzz
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# Micro-benchmarks, then the whole-process comparisons with their goals (a
# few minutes), on a Release build of its own: the goals are set for it.
BENCH_BUILD_DIR ?= build-release
bench: deps
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)
	for b in $(BENCH_BUILD_DIR)/native-host/bench/*_bench; do $$b; done
	native-host/bench/run --host $(BENCH_BUILD_DIR)/native-host/lindenmoor-native-host \
	    --floor $(BENCH_BUILD_DIR)/native-host/bench/page_floor

# KEEP=1 leaves the demo's directory for a closer look.
demo: build
	scripts/demo $(if $(KEEP),--keep)

install:
	scripts/install-deps build
	JOBS=$(JOBS) scripts/install-host install $(INSTALL_FLAGS)

uninstall:
	scripts/install-host uninstall $(INSTALL_FLAGS)

# The Debian package, in build-deb/. Its manifests allow the extension IDs
# in DEB_IDS (EXTENSION_ID=... and FIREFOX_EXTENSION_ID=... lines), unless
# those variables are set.
DEB_IDS ?= examples/extension/ids.env
deb:
	scripts/install-deps build package
	JOBS=$(JOBS) scripts/build-deb --ids $(DEB_IDS)

# Checks the installed host, the browsers' manifests and the log; with
# SITE=<working tree> also the site's repository and hook, and a trial page.
doctor:
	@scripts/doctor $(if $(SITE),--site "$(SITE)")

clean:
	rm -rf $(BUILD_DIR) build-release build-asan build-tsan build-fuzz build-deb
