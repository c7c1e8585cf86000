#!/usr/bin/env bash
# Shared by scripts/run and scripts/test: installs what is missing, then builds
# the interface and the engine. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${CORVANTIS_BUILD_DIR:-$ROOT/build}"

APT_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  libsqlite3-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libidn2-dev libargon2-dev libssl-dev
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev libicu-dev libgtest-dev libgmock-dev
  nodejs npm chromium xvfb xauth xdotool x11-utils sqlite3 curl clang-format
)

install_missing_packages() {
  local missing=()
  for pkg in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  # Node may come from elsewhere than Debian's package; only install it when absent.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local kept=()
    for pkg in "${missing[@]}"; do [[ $pkg == nodejs || $pkg == npm ]] || kept+=("$pkg"); done
    missing=("${kept[@]}")
  fi
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) == 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build_interface() {
  [[ -f $ROOT/package.json ]] || return 0
  cd "$ROOT"
  if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund
  fi
  npm run --if-present build
}

# build_engine [target]: the whole build (tests included), or one target.
# Warnings are errors when CORVANTIS_WERROR=ON is in the environment.
build_engine() {
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Paths inside the checkout are hashed relative to it, so a fresh clone in
  # another folder reuses what an earlier build compiled.
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANTIS_WERROR="${CORVANTIS_WERROR:-OFF}" >/dev/null
  cmake --build "$BUILD_DIR" ${1:+--target "$1"}
}

# setup_and_build [target]
setup_and_build() {
  install_missing_packages
  build_interface
  build_engine "$@"
}
