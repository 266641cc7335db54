# Entry points; each works as root on a fresh Debian 12 machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 60

.PHONY: all deps build test demo bench fuzz clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Three servers and a client in the lab (tests/lab/lab.sh): needs root;
# Ctrl-C stops them and removes every namespace the lab made.
demo: build
	@bash tests/lab/demo.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/tools/client/veyra-client

# Each benchmark prints its figures; add yours as another line.
bench: build
	@$(BUILD_DIR)/bench/knock/veyra-knock-bench
	@bash bench/wg/wg_bench.sh $(BUILD_DIR)/tests/e2e/wg_device_driver
	@$(BUILD_DIR)/bench/cluster/veyra-rpc-bench
	@$(BUILD_DIR)/bench/cluster/veyra-sequence-bench
	@$(BUILD_DIR)/bench/web/veyra-web-bench
	@$(BUILD_DIR)/bench/guac/veyra-guac-bench
	@$(BUILD_DIR)/bench/autologin/veyra-autologin-bench
	@bash bench/login/login_bench.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/bench/login/veyra-login-bench
	@bash bench/heal/heal_bench.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/tools/client/veyra-client
	@bash tests/e2e/connectors_lab_test.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/tools/client/veyra-client --bench 5
	@bash bench/users/users_bench.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/tools/client/veyra-client \
		$(BUILD_DIR)/bench/web/veyra-listing-bench
	@bash bench/assets/assets_bench.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/tools/client/veyra-client \
		$(BUILD_DIR)/bench/web/veyra-listing-bench
	@$(BUILD_DIR)/bench/rules/veyra-rules-bench
	@bash bench/swarm/swarm_bench.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/bench/swarm/veyra-swarm 100 1000 5000
	@bash bench/swarm/swarm_bench.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/bench/swarm/veyra-swarm 10000/3r
	@$(BUILD_DIR)/bench/swarm/veyra-online-bench 100 1000 5000 10000
	@$(BUILD_DIR)/bench/access/veyra-access-bench
	@bash tests/e2e/console_lab_test.sh $(BUILD_DIR)/veyra $(BUILD_DIR)/tools/client/veyra-client \
		$(BUILD_DIR)/console-screenshots --bench

# Each parser that reads outside bytes under libFuzzer with ASan and UBSan,
# FUZZ_SECONDS apiece from fuzz/corpus; prints executions and crashes per
# target and fails when one crashed (reproducers in $(FUZZ_BUILD_DIR)/fuzz-artifacts).
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DVEYRA_FUZZ=ON -DVEYRA_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target veyra_fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(FUZZ_BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR)
