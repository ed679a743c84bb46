# The two commands of the README, and a few more for developers.
BUILD ?= build
ASAN ?= build-asan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
VERSION = $(shell sed -n 's/^project.kolvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

.PHONY: all setup setup-tool tool demo test test-release test-asan bench install uninstall deb clean format

# Everything: the tool, the tests, the benchmarks and the fuzz replayers.
all: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKOLVIK_TESTS=ON -DKOLVIK_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

setup:
	@sh scripts/setup.sh test

setup-tool:
	@sh scripts/setup.sh tool

# The tool alone, quietly (the log is shown when something fails). A build
# folder made here has the tests and benchmarks off, as they need GoogleTest
# and Google Benchmark; one configured before keeps its settings. Either way
# only the kolvik target is built.
tool: setup-tool
	@log=$$(mktemp); \
	if cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
		$(if $(wildcard $(BUILD)/CMakeCache.txt),,-DKOLVIK_TESTS=OFF -DKOLVIK_BENCH=OFF) >$$log 2>&1 && \
	   cmake --build $(BUILD) -j $(JOBS) --target kolvik >>$$log 2>&1; then \
		grep -h -e 'not mended' -e 'CMake Warning' -e 'warning:' $$log || true; rm -f $$log; \
	else cat $$log; rm -f $$log; exit 1; fi

demo: tool
	@$(BUILD)/kolvik examples/sprite.png sprite-kolvik.png >/dev/null
	@echo "built $(BUILD)/kolvik $(VERSION); wrote sprite-kolvik.png (examples/sprite.png in the built-in palette)"

test: setup test-release test-asan fuzz-smoke

test-release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKOLVIK_WERROR=ON -DKOLVIK_TESTS=ON -DKOLVIK_BENCH=ON >/dev/null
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
	@KOLVIK_EXTRA_PACKAGES="clang libclang-rt-14-dev" sh scripts/setup.sh tool
	cmake -S . -B $(FUZZ) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKOLVIK_FUZZ=ON -DKOLVIK_TESTS=OFF -DKOLVIK_BENCH=OFF >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_palette fuzz_comment fuzz_run fuzz_encode
	FUZZ_KEEP_GOING=$(FUZZ_KEEP_GOING) sh fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_WORKERS)

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=30 FUZZ_WORKERS=1

bench: all
	$(BUILD)/kolvikbench

# bin/kolvik, share/man/man1/kolvik.1 and share/doc/kolvik/ under PREFIX.
install: tool
	cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what make install put under the same PREFIX.
uninstall:
	rm -f $(PREFIX)/bin/kolvik $(PREFIX)/share/man/man1/kolvik.1
	rm -rf $(PREFIX)/share/doc/kolvik

# kolvik_VERSION_ARCH.deb, here, from the tool build in $(BUILD).
deb: tool
	@log=$$(mktemp); \
	if (cd $(BUILD) && rm -rf package && cpack -G DEB -B package) >$$log 2>&1; then rm -f $$log; \
	else cat $$log; rm -f $$log; exit 1; fi
	@mv $(BUILD)/package/kolvik_*.deb . && rm -rf $(BUILD)/package
	@ls kolvik_$(VERSION)_*.deb

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) sprite-kolvik.png kolvik_*.deb

format:
	clang-format -i src/*/*.cpp src/*/*.h tests/*.cpp tests/support/*
