# make test   install what is missing, build, run the C++ and Python tests
# make demo   build, then render the example gallery into out/
# make bench  build, then run the peer benchmarks
PY ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?= 0

CMAKE_FLAGS = -G Ninja -DPython_EXECUTABLE=$(shell command -v $(PY)) -DVEXIL_BUILD_TESTS=ON
PYTEST_ENV =
ifeq ($(SANITIZE),1)
BUILD := build-asan
CMAKE_FLAGS += -DVEXIL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The interpreter itself is not instrumented: preload the runtimes and skip
# leak checking of the interpreter's own allocations.
PYTEST_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
endif

export PYTHONPATH := $(CURDIR)/$(BUILD)/python$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: all deps build test test-cpp test-python demo bench clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYTEST_ENV) $(PY) -m pytest tests/python -q

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PYTEST_ENV) $(PY) -m pytest tests/python -q

demo: build
	$(PY) examples/gallery.py out

bench: build
	bash scripts/install-deps --bench
	$(PY) bench/run.py

clean:
	rm -rf $(BUILD) out
