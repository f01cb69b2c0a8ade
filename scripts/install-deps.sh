#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Beamdraw need.
# As root it installs what is missing with apt-get; otherwise it prints the command
# to run and fails, so that nothing half-configured is built.
#   scripts/install-deps.sh          install what is missing (or print how to)
#   scripts/install-deps.sh --list   print every package it installs, separated by spaces
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi libnewlib-arm-none-eabi
  libunicorn-dev libelf-dev libdw-dev libpng-dev zlib1g-dev
  # beamdraw-send image reads PNG, JPEG, GIF, BMP and WebP through Leptonica.
  libleptonica-dev
  libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  console-setup-linux socat help2man gdb-multiarch
  # The sanitizer build and the libFuzzer drivers (make test-sanitized, make fuzz).
  clang-14 libclang-rt-14-dev
  # make bench counts host instructions with callgrind (they do not drift, wall times do).
  valgrind
  # make bench sets the sender's pictures beside ImageMagick's -remap.
  imagemagick
  # make coverage merges and shows the image's lcov tracefiles.
  lcov
  # gdb-multiarch's embedded Python imports certifi at start-up where the Python site
  # hooks it in (the dependency audit saw it on the team's machines).
  python3-certifi
  chromium chromium-driver python3-selenium
  # The package's own test holds it to Debian's rules (Kit.PackagePassesLintian).
  lintian
)

case "${1:-}" in
  --list) echo "${packages[*]}"; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--list]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Beamdraw needs these Debian packages: ${missing[*]}" >&2
  echo "Install them as root, then run make again:" >&2
  echo "  sudo sh -c '$cmd'" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
sh -c "$cmd"
