# Thin wrapper over the CMake presets; every target installs what is missing.
.PHONY: all deps build run test web bench clean

all: build

deps:
	@./scripts/deps.sh

build/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset default

build: deps build/build.ninja
	cmake --build --preset default

run: build
	./scripts/run-demo.sh

# The web tests need emscripten and chromium; ctest builds build/web/ first
# where they are installed.
test: build
	@./scripts/deps.sh web-optional
	ctest --preset default -j2

# build/web/: the demo as a page (scripts/web.sh); objects in build-web/.
web: build
	@./scripts/deps.sh web
	./scripts/web.sh

bench: build
	./build/bench/bench_effects
	./bench/demo_run.sh

clean:
	rm -rf build build-debug build-web
