# Front door of the project. See README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test test-sanitize fuzz demo deps clean

all: build

deps:
	scripts/install-deps build test

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The suite under AddressSanitizer+UBSan (build-asan) and ThreadSanitizer (build-tsan).
test-sanitize: deps
	JOBS=$(JOBS) scripts/test-sanitize

# Each libFuzzer target for FUZZ_SECONDS (default 60) in build-fuzz.
FUZZ_SECONDS ?= 60
fuzz:
	scripts/install-deps build fuzz
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

demo: build
	scripts/demo

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
