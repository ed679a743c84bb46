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

test: setup test-release test-asan

test-release:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKOLVIK_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVIK_SANITIZE=ON -DKOLVIK_WERROR=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

bench: all
	$(BUILD)/kolvikbench

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN)

format:
	clang-format -i src/*/*.cpp src/*/*.h tests/*.cpp tests/support/*
