# Entry points; each works as root on a fresh Debian 12 machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo bench clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo:
	@echo "make demo: the demo network arrives with the daemon; nothing to show yet." >&2
	@exit 2

# Each benchmark prints its figures; add yours as another line.
bench: build
	@$(BUILD_DIR)/bench/knock/veyra-knock-bench
	@bash bench/wg/wg_bench.sh $(BUILD_DIR)/tests/e2e/wg_device_driver

clean:
	@rm -rf $(BUILD_DIR)
