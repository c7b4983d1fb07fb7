# Entry points for people and CI. Every target installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CTEST_JOBS ?= 4
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -DTOLVAR_WERROR=ON

.PHONY: all deps deps-build deps-test deps-dev deps-bench server build run test sanitize asan tsan fuzz fuzz-http2 fuzz-http3 bench throughput throughput-keepalive http2-throughput http2-memory slow-clients large-files many-hosts page-load auth-throughput site-browser stop-reload feature-cost compress text-page-load format format-check install clean

all: build

# What each task installs (scripts/install-deps.sh): the build set for the
# server alone, the test set for the suite, the dev set for clang's tools, the
# bench set for the load generators and peers.
deps: deps-test
deps-build:
	@bash scripts/install-deps.sh build
deps-test:
	@bash scripts/install-deps.sh test
deps-dev:
	@bash scripts/install-deps.sh dev
deps-bench:
	@bash scripts/install-deps.sh bench

# Release build of the server alone: what running and installing need.
server: deps-build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=OFF $(CMAKE_COMMON) >/dev/null
	cmake --build build -j $(JOBS) --target tolvar

# Release build of the server and the tests, warnings as errors.
build: deps-test
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOLVAR_TESTS=ON $(CMAKE_COMMON) >/dev/null
	cmake --build build -j $(JOBS)

# Serves the bundled welcome page on port 8080 of all IPv4 interfaces (the defaults;
# http://127.0.0.1:8080/ from this machine).
run: server
	./build/tolvar

test: build
	cd build && ctest --output-on-failure -j $(CTEST_JOBS) --timeout 300

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then
# the unit and fast end-to-end suites under ThreadSanitizer.
sanitize: asan tsan

# Sanitizer builds trade optimisation and debug detail for build time: -O1
# keeps the checks fast enough, -g1 keeps function names and lines in reports.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"

asan: deps-test
	cmake -S . -B build-asan $(SANITIZE_FLAGS) -DTOLVAR_SANITIZE=address,undefined $(CMAKE_COMMON) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(CTEST_JOBS) --timeout 300

# ThreadSanitizer covers the code that runs on several threads: the pool, the
# log, the connections and the whole server end to end.
TSAN_TARGETS := tolvar lib_tests metrics_tests log_tests net_tests site_tests connection_tests http1_tests \
  http2_tests http3_tests core_tests process_tests e2e_tests
tsan: deps-test
	cmake -S . -B build-tsan $(SANITIZE_FLAGS) -DTOLVAR_SANITIZE=thread $(CMAKE_COMMON) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
	  ctest --output-on-failure -j $(CTEST_JOBS) --timeout 300 -L '^(lib|metrics|log|net|site|connection|http1|http2|http3|core|process|e2e)$$'

# libFuzzer over the request handler, built with clang (which also proves the
# library compiles with clang), for a bounded time.
fuzz: deps-dev
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_FUZZ=ON -DTOLVAR_TESTS=OFF $(CMAKE_COMMON) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target handle_request_fuzz
	mkdir -p build-fuzz/corpus
	./build-fuzz/fuzz/handle_request_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=9000 \
	  -print_final_stats=1 build-fuzz/corpus fuzz/corpus

# libFuzzer over the HTTP/2 session (frames after a valid preface, every
# request answered), for a bounded time.
fuzz-http2: deps-dev
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_FUZZ=ON -DTOLVAR_TESTS=OFF $(CMAKE_COMMON) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target http2_session_fuzz
	mkdir -p build-fuzz/corpus-http2
	./build-fuzz/fuzz/http2_session_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	  -print_final_stats=1 build-fuzz/corpus-http2 fuzz/corpus-http2

# libFuzzer over the HTTP/3 request mapping (field sections as QPACK decodes
# them, every accepted one answered), for a bounded time.
fuzz-http3: deps-dev
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_FUZZ=ON -DTOLVAR_TESTS=OFF $(CMAKE_COMMON) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target http3_request_fuzz
	mkdir -p build-fuzz/corpus-http3
	./build-fuzz/fuzz/http3_request_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 build-fuzz/corpus-http3 fuzz/corpus-http3

bench: deps-bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BENCH=ON -DTOLVAR_TESTS=OFF $(CMAKE_COMMON) >/dev/null
	cmake --build build-bench -j $(JOBS)
	./build-bench/bench/handler_bench

throughput: deps-bench server
	bash bench/throughput.sh

throughput-keepalive: deps-bench server
	bash bench/throughput.sh --keepalive

http2-throughput: deps-bench server
	bash bench/http2_throughput.sh

http2-memory: deps-bench server
	bash bench/http2_memory.sh

slow-clients: deps-bench server
	bash bench/slow_clients.sh

large-files: deps-bench server
	bash bench/large_files.sh

many-hosts: deps-bench server
	bash bench/many_hosts.sh

# Requests per second behind Basic authentication: a bcrypt file next to a
# Base64 one.
auth-throughput: deps-bench server
	bash bench/auth_throughput.sh

# A generated 50-page site browsed in headless Chromium with index pages,
# header rules and precompressed files on.
site-browser: deps-bench server
	bash bench/site_browser.sh

# Page load time in headless Chromium through a delay proxy; QUICK=1 for a
# short run.
page-load: deps-bench server
	bash bench/page_load.sh

# Stop and reload under 16 paced downloads and wrk, tolvar next to nginx
# (stop behind HAProxy with two instances).
stop-reload: deps-bench server
	bash bench/stop_reload.sh

feature-cost: deps-bench server
	bash bench/feature_cost.sh

compress: deps-bench server
	bash bench/compress.sh

# A text-heavy page over a 4 Mbit/s link in headless Chromium, tolvar
# compressing beside nginx gzip-6; QUICK=1 for a short run.
text-page-load: deps-bench server
	bash bench/text_page_load.sh

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format: deps-dev
	clang-format -i $(FORMAT_FILES)

format-check: deps-dev
	clang-format --dry-run --Werror $(FORMAT_FILES)

install: server
	cmake --install build

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
