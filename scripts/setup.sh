#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (runs apt-get when one is missing)
# and, as root, raises the host's message-queue limits for the unit's named queues.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libexpat1-dev zlib1g-dev
  libxml2-utils libxml2-dev python3 tar
  libboost-dev
  rt-tests
  python3-crcmod libssl-dev openssl
  python3-can can-utils gpsd-clients
  iproute2
  python3-cryptography
  libcairo2-dev libfreetype-dev fonts-dejavu-core libstb-dev
  python3-numpy
  liblua5.1-0-dev lua5.1
)
# "setup.sh --fuzz": also what the libFuzzer build needs (fuzz/CMakeLists.txt); CI only replays.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
fi
if [ "$(id -u)" -eq 0 ]; then
  # "/syslogq" is 1024 deep; parallel test runs each open their own set of queues.
  [ "$(cat /proc/sys/fs/mqueue/msg_max)" -ge 1024 ] || sysctl -q -w fs.mqueue.msg_max=1024
  [ "$(cat /proc/sys/fs/mqueue/queues_max)" -ge 4096 ] || sysctl -q -w fs.mqueue.queues_max=4096
  # The simulated CAN bus: socket buffers for two full 1 Mbit/s buses in processes not run as root.
  [ "$(cat /proc/sys/net/core/rmem_max)" -ge 4194304 ] || sysctl -q -w net.core.rmem_max=4194304
  [ "$(cat /proc/sys/net/core/wmem_max)" -ge 4194304 ] || sysctl -q -w net.core.wmem_max=4194304
fi
