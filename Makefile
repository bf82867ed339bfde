# Thin wrapper over the CMake presets; every target installs what is missing.
.PHONY: all deps build run test bench clean

all: build

deps:
	@./scripts/deps.sh

build/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset default

build: deps build/build.ninja
	cmake --build --preset default

run: build
	./scripts/run-demo.sh

test: build
	ctest --preset default -j2

bench: build
	./build/bench/bench_effects
	./bench/demo_run.sh

clean:
	rm -rf build build-debug
