# The two commands of the README, and a few more for developers.
BUILD ?= build
ASAN ?= build-asan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all setup demo test test-release test-asan bench install clean format

all: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

setup:
	@sh scripts/setup.sh

demo: all
	$(BUILD)/kolvik examples/sprite.png sprite-kolvik.png
	@echo "wrote sprite-kolvik.png"

test: setup test-release test-asan fuzz-smoke

test-release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKOLVIK_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVIK_SANITIZE=ON -DKOLVIK_WERROR=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# libFuzzer runs of every fuzz target (see fuzz/README.md), built with clang.
.PHONY: fuzz fuzz-smoke
FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 1800
FUZZ_KEEP_GOING ?= 0
FUZZ_WORKERS ?= $(shell n=$$(nproc); w=$$((n / 3)); [ $$w -ge 1 ] || w=1; echo $$w)

fuzz:
	@KOLVIK_EXTRA_PACKAGES="clang libclang-rt-14-dev" sh scripts/setup.sh
	cmake -S . -B $(FUZZ) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKOLVIK_FUZZ=ON -DKOLVIK_TESTS=OFF -DKOLVIK_BENCH=OFF >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_palette fuzz_comment fuzz_run fuzz_encode
	FUZZ_KEEP_GOING=$(FUZZ_KEEP_GOING) sh fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_WORKERS)

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=30 FUZZ_WORKERS=1

bench: all
	$(BUILD)/kolvikbench

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN)

format:
	clang-format -i src/*/*.cpp src/*/*.h tests/*.cpp tests/support/*
