# The set-up commands: `make run`, `make desktop` and `make test`. Each
# installs what is missing (scripts/install-deps), configures and builds first.
BUILD      ?= build
BUILD_BENCH ?= build-bench
BUILD_FUZZ ?= build-fuzz
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
# The whole budget, split among the targets.
FUZZ_SECONDS ?= 280
# libstdc++ 12 offers std::expected to clang only from clang 19 on.
FUZZ_CXX   ?= clang++-19

CMAKE_FLAGS ?=

.PHONY: all deps configure build test run desktop bench fuzz sanitize clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

run: build
	scripts/run-node $(BUILD)/qeln-node/qeln-node

desktop: build
	scripts/run-desktop $(BUILD)/apps/qeln-desktop/qeln-desktop

bench:
	@scripts/install-deps --bench
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELN_BUILD_TESTS=OFF -DQELN_BUILD_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	scripts/run-bench $(BUILD_BENCH)

fuzz:
	@scripts/install-deps --fuzz
	CXX=$(FUZZ_CXX) cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELN_BUILD_TESTS=OFF -DQELN_BUILD_DESKTOP=OFF -DQELN_BUILD_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	scripts/run-fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

# The node's libraries and tests under AddressSanitizer + UndefinedBehavior-
# Sanitizer, then the C++ test programs under ThreadSanitizer.
sanitize: deps
	scripts/run-sanitize $(BUILD_ASAN) $(BUILD_TSAN)

clean:
	rm -rf $(BUILD) $(BUILD_BENCH) $(BUILD_FUZZ) $(BUILD_ASAN) $(BUILD_TSAN)
