# Two entry points for a newcomer (see README.md):
#   make demo   install what is missing, build Release, synthesise from the bundled exemplars
#   make test   install what is missing, build, run every test (also under ASan/UBSan,
#               and in an MPI build, whose tests run mpirun)
#   make bench  build the benchmarks and a comparison build, print their figures
#   make bench-mpi  the distributed solidweave against the threads-only run (minutes)
#   make quality  build Release, print the quality table of both modes (bench/quality.sh)
#   make test-clients  open a demo solid in Blender, ParaView and unu, print a pass/fail table
#                      (installs blender, paraview, xvfb when missing; not part of make test)
JOBS ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: deps demo test test-clients bench bench-mpi quality fuzz clean

deps:
	@scripts/install-deps.sh

build/release/.configured: CMakeLists.txt | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	@touch $@

demo: deps build/release/.configured
	cmake --build build/release -j$(JOBS)
	scripts/demo.sh build/release

test: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWEAVE_WERROR=ON
	cmake --build build/release -j$(JOBS)
	cd build/release && ctest --output-on-failure -j$(JOBS)
	cmake -S . -B build/sanitize $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEAVE_SANITIZE=ON -DWEAVE_WERROR=ON
	cmake --build build/sanitize -j$(JOBS)
	cd build/sanitize && ctest --output-on-failure -j$(JOBS)
	cmake -S . -B build/mpi $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWEAVE_MPI=ON -DWEAVE_WERROR=ON
	cmake --build build/mpi -j$(JOBS)
	cd build/mpi && ctest --output-on-failure -j$(JOBS)
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DWEAVE_TESTS=OFF -DWEAVE_FUZZ=ON
	cmake --build build/fuzz -j$(JOBS)

test-clients: deps build/release/.configured
	cmake --build build/release -j$(JOBS)
	scripts/check_clients.sh build/release

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWEAVE_TESTS=OFF -DWEAVE_BENCH=ON
	cmake --build build/bench -j$(JOBS)
	cmake -S . -B build/bench-reference $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWEAVE_TESTS=OFF -DWEAVE_REFERENCE=ON
	cmake --build build/bench-reference -j$(JOBS)
	bench/run.sh build/bench build/bench-reference

bench-mpi: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWEAVE_TESTS=OFF -DWEAVE_BENCH=ON
	cmake --build build/bench -j$(JOBS)
	cmake -S . -B build/bench-mpi $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWEAVE_TESTS=OFF -DWEAVE_BENCH=ON -DWEAVE_MPI=ON
	cmake --build build/bench-mpi -j$(JOBS)
	bench/mpi_scaling.sh build/bench build/bench-mpi

quality: deps build/release/.configured
	cmake --build build/release -j$(JOBS)
	bench/quality.sh build/release

fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DWEAVE_TESTS=OFF -DWEAVE_FUZZ=ON
	cmake --build build/fuzz -j$(JOBS)
	fuzz/run.sh build/fuzz

clean:
	rm -rf build out
