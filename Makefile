# make test   install what is missing, build, run the C++ and Python tests
# make demo   build, then render the example gallery into out/
# make bench  build, then run the peer benchmarks
# make fuzz   build the libFuzzer targets with clang and run each for FUZZ_RUNS inputs
#
# PY picks the interpreter the module is built for; the Python tools (pytest,
# mypy, the benchmark peers) live in a virtual environment made from it.
PY ?= python3
VENV ?= .venv
VPY = $(VENV)/bin/python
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

.PHONY: all deps build test test-cpp test-python test-stub demo bench clean distclean

all: build

deps:
	PYTHON=$(PY) VENV=$(VENV) bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PYTEST_ENV) $(VPY) -m pytest tests/python -q

# The type stub against the built module: every name, signature and class
# property the stub claims must match what the module really has. The stub
# package sits beside the module in $(BUILD)/python.
STUBTEST = $(PYTEST_ENV) MYPYPATH=$(CURDIR)/$(BUILD)/python $(VPY) -m mypy.stubtest _vexil_core \
	--allowlist $(CURDIR)/tests/stubtest-allowlist.txt

test-stub: build
	$(STUBTEST)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PYTEST_ENV) $(VPY) -m pytest tests/python -q
	$(STUBTEST)

demo: build
	$(VPY) examples/gallery.py out

bench: build
	PYTHON=$(PY) VENV=$(VENV) bash scripts/install-deps --bench
	$(VPY) bench/run.py

FUZZ_RUNS ?= 200000
FUZZ_BUILD = build-fuzz
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
fuzz:
	bash scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DPython_EXECUTABLE=$(shell command -v $(PY)) \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVEXIL_BUILD_TESTS=OFF -DVEXIL_BUILD_FUZZ=ON \
		"-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" \
		"-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_math
	rm -rf $(FUZZ_BUILD)/math_corpus && cp -r tests/fuzz/math_corpus $(FUZZ_BUILD)/math_corpus
	$(FUZZ_BUILD)/fuzz_math -runs=$(FUZZ_RUNS) -seed=1 -max_len=4096 -print_final_stats=1 \
		-dict=tests/fuzz/math.dict \
		$(FUZZ_BUILD)/math_corpus

clean:
	rm -rf $(BUILD) build-fuzz out

distclean: clean
	rm -rf $(VENV)
