#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run
# again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # build speed: a compiler cache (CMake uses it when present) and a faster
  # linker (used when the compiler accepts -fuse-ld=lld)
  ccache lld
  # make fuzz: clang with libFuzzer and the sanitizer runtimes (16 is the
  # first clang that compiles std::expected from libstdc++ 12)
  clang-16 libclang-rt-16-dev
  # libraries
  libssl-dev libsqlite3-dev libmsgpack-cxx-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libcli11-dev libsodium-dev libmnl-dev zlib1g-dev
  libboost1.74-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time: routes, links and private namespaces
  iproute2 util-linux
  # run time: packet filter and kernel settings
  iptables ipset procps
  # tests and benchmarks of our WireGuard: reference peer, its tool, traffic
  wireguard-tools wireguard-go iperf3 iputils-ping
  # HTTP load for the web server benchmark
  wrk
  # end-to-end tests: seeding a server's database, SM3 digests of passwords
  sqlite3 openssl
  # web auto-login (the headless browser beside the server, the test asset)
  # and the console's browser tests and benchmark (driven by playwright-core
  # from npm), with a font for the pages' Chinese labels in the screenshots
  chromium python3 fonts-wqy-microhei
)

# The console's front-end packages (src/console/npm, pinned by its
# lockfile): installed once with `npm ci`, again only when the lockfile
# changed; the build then copies what the pages load, offline.
console_npm() {
  local dir
  dir="$(dirname "$(readlink -f "$0")")/../src/console/npm"
  if ! command -v npm >/dev/null; then
    echo "deps: npm missing (Debian packages nodejs and npm)" >&2
    return 1
  fi
  if [ -f "$dir/node_modules/.package-lock.json" ] && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  echo "deps: npm ci in src/console/npm"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}
trap 'rc=$?; if [ "$rc" -eq 0 ]; then console_npm || rc=$?; fi; exit "$rc"' EXIT

command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing ${missing[*]}; run as root to install them" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
