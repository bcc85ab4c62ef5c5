#!/usr/bin/env bash
# Builds the manifest reader fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
#   tests/fuzz/run.sh [seconds]        (default 300)
# Needs clang and libclang-rt-14-dev. New inputs go to build-fuzz/corpus, not to the repository;
# crashes are written to build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
out=build-fuzz
mkdir -p "$out/corpus"

sources=(
    tests/fuzz/ManifestReaderFuzzer.cpp
    lib/manifest/src/Checksums.cpp
    lib/manifest/src/DocumentParser.cpp
    lib/manifest/src/FileManifest.cpp
    lib/manifest/src/GeolocationManifest.cpp
    lib/manifest/src/ManifestSource.cpp
    lib/manifest/src/NodeListManifest.cpp
    lib/manifest/src/NodeManifest.cpp
    lib/manifest/src/NodeStatistics.cpp
    lib/manifest/src/PackageDocument.cpp
    lib/manifest/src/PackageManifest.cpp
    lib/manifest/src/PackageVersionManifest.cpp
    lib/manifest/src/TreeReading.cpp
    lib/manifest/src/XmlEventReader.cpp
    lib/common/src/StringEncoding.cpp
)
if [ ! -x "$out/manifest_fuzzer" ] || [ -n "$(find "${sources[@]}" lib/manifest/include \
        -newer "$out/manifest_fuzzer" -print -quit)" ]; then
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -Ilib/common/include -Ilib/manifest/include -Ilib/manifest/src -Ilib/http/include \
        -DBOOST_BIND_GLOBAL_PLACEHOLDERS "${sources[@]}" -lcrypto -ldeflate \
        -o "$out/manifest_fuzzer"
fi

"$out/manifest_fuzzer" "$out/corpus" tests/fuzz/corpus \
    -dict=tests/fuzz/manifest.dict -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
    -max_total_time="$seconds" -artifact_prefix="$out/" -print_final_stats=1
