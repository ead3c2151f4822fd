#!/usr/bin/env bash
# Fuzzes the GDSII reader and the layout flattening with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer (clang 16 and its runtime: clang 14 lacks the
# source_location builtin the code needs).
#   bash tools/fuzz_gds.sh [seconds]     default 600; seeds from tools/fuzz/gds_seeds.py
# Work files go to build-fuzz/ in the tree; a crash leaves its input there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-600}"
mkdir -p "$out/corpus"
srcs=(tools/fuzz/gds_fuzz.cpp geom/rfic/gds.cpp geom/rfic/gds_layout.cpp common/memory_budget.cpp
      common/host.cpp common/file_reader.cpp common/os_error.cpp common/internal_error.cpp common/text_format.cpp)
cd "$root"
"${CXX_FUZZ:-clang++-16}" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. "${srcs[@]}" -lfmt -o "$out/gds_fuzz"
"${PYTHON:-python3}" tools/fuzz/gds_seeds.py "$out/corpus"
cd "$out"
./gds_fuzz -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 corpus
