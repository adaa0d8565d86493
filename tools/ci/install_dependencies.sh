#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

# tshark runs the Wireshark dissector's tests (tools/wireshark).
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev binutils libbenchmark-dev tshark)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    # wireshark-common would otherwise ask whether to capture setuid.
    selection="wireshark-common wireshark-common/install-setuid boolean false"
    if [ "$(id -u)" -eq 0 ]; then
        echo "$selection" | debconf-set-selections
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    else
        echo "$selection" | sudo debconf-set-selections
        sudo apt-get update -q
        sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    fi
fi
