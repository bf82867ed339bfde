# Thin wrapper over the CMake presets; every target installs what is missing.
.PHONY: all deps build run test test-sanitize web bench mutate clean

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

# The whole suite again, built with AddressSanitizer and UBSan (build-debug/),
# but for the full-frame-rate runs of the demo task against the fake host
# (label full_run) and the whole demo under the ARM emulator (ten minutes
# there), which `make test` runs; the web page's tests, whose page the
# sanitizer build does not make; and the window's, whose SDL start-up leaves
# two blocks of a system library that LeakSanitizer cannot name (see
# tests/lsan.supp).
SANITIZE_SKIP = ^ArmAgainstNativeWhole\.|^Window\.|^web_build$$|^WebFolder\.|^WebServer\.|^Runs/WebNode\.|^WebNodeOptions\.|^Times/WebBrowser\.
build-debug/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset debug

test-sanitize: deps build-debug/build.ninja
	cmake --build --preset debug
	ctest --preset debug -j2 -LE full_run -E '$(SANITIZE_SKIP)'

# build/web/: the demo as a page (scripts/web.sh); objects in build-web/.
web: build
	@./scripts/deps.sh web
	./scripts/web.sh

# The two CPUs the recording is also measured on (better two that nothing
# else runs on).
TWO_CPUS ?= 0,1

# Effects natively, the whole headless run, the camera build's cost per
# frame beside its budget, the emulated run's speed, the recording's speed,
# size and quality on all cores and on two, and the window's frame time.
bench: build
	./build/bench/bench_effects
	./bench/demo_run.sh
	./bench/profile_scenes.sh
	./bench/arm_run.sh
	./bench/record_quality.sh -c $(TWO_CPUS)
	./bench/record_window.sh

# The mutation sweep: each fault of tests/mutations.list made in the tree
# in turn and the suite run against it (scripts/mutate.py; an hour or
# more). Never part of `make test` or CI. MUTATE_ARGS passes options, e.g.
# make mutate MUTATE_ARGS="-j 6 --only kvhost/media".
mutate: build
	./scripts/mutate.py $(MUTATE_ARGS)

clean:
	rm -rf build build-debug build-web
