# make test   install what is missing, build, run the C++ and Python tests
# make demo   build, then render the example gallery into out/
# make bench  build, then run the peer benchmarks
PY ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?= 0

CMAKE_FLAGS = -G Ninja -DPython_EXECUTABLE=$(shell command -v $(PY)) -DVEXIL_BUILD_TESTS=ON
ifeq ($(SANITIZE),1)
CMAKE_FLAGS += -DVEXIL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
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
	$(PY) -m pytest tests/python -q

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PY) -m pytest tests/python -q

demo: build
	$(PY) examples/gallery.py out

bench: build
	bash scripts/install-deps --bench
	$(PY) bench/run.py

clean:
	rm -rf $(BUILD) out
