#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the npm peers of interop/.
# `install-deps.sh clang` installs instead the clang-19 toolchain of the clang and fuzz builds
# (scripts/build.sh runs it for them), which the tests and CI do not need.
# Safe to run again: it does nothing when everything is already there.
# Node.js and npm come with the machine and are never installed through apt.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config lld clang-format
  libboost1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev openssl ca-certificates
  libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3 nlohmann-json3-dev libyaml-cpp-dev libgoogle-perftools-dev
  libspdlog-dev libfmt-dev libxxhash-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data python3-numpy python3-xxhash jq curl
  chromium tinyproxy squid stunnel4
)
# libclang-rt-19-dev holds the sanitizer and libFuzzer runtimes of clang-19.
clang_packages=(clang-19 libclang-rt-19-dev)
if [ "${1:-}" = clang ]; then
  packages=("${clang_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci again whenever the lock file changed since the last install.
if [ "${1:-}" != clang ] && [ -f "$here/interop/package-lock.json" ]; then
  want="$(sha256sum "$here/interop/package-lock.json" | cut -d' ' -f1)"
  stamp="$here/interop/node_modules/.parlanx-lock-sha256"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    (cd "$here/interop" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
