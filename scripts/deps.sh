#!/bin/bash
# Installs the Debian packages the project needs: apt-get update once, and only when
# something is missing. Sourced or run by the run and test commands.
set -euo pipefail

VARDOK_PACKAGES=(
  build-essential cmake ninja-build pkg-config g++ clang-14 clang-format-14 libclang-rt-14-dev
  librabbitmq-dev libsimdjson-dev libprotobuf-dev protobuf-compiler libfmt-dev zlib1g-dev
  libsystemd-dev libisal-dev isal
  libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server amqp-tools socat ca-certificates openssl
  python3 python3-prometheus-client tar gzip util-linux procps iproute2 systemd dpkg-dev file lintian groff-base
  strace
)

missing=()
for p in "${VARDOK_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
