#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

# tshark runs the Wireshark dissector's tests (tools/wireshark); pkg-config,
# clang-format and clang-tidy the install, format and tidy tests; libenet-dev
# is the ENet baseline of the loopback socket benchmarks.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev binutils libbenchmark-dev
          tshark pkg-config clang-format clang-tidy libenet-dev)
# The cross builds (the s390x and aarch64 presets): compilers and binutils
# for each target, qemu-user to run its programs, and GoogleTest's sources
# to build it for the target.
packages+=(g++-s390x-linux-gnu binutils-s390x-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
           libc6-dev-s390x-cross libc6-dev-arm64-cross qemu-user googletest)
# nftables, vde2 and iproute2 build the kernel-impaired path of the netns
# test (tools/netns) and of the latency race; valgrind counts the
# instructions of the perf test (bench/check_counts.sh), which without it
# would only be skipped.
packages+=(nftables vde2 iproute2 valgrind)
# python3 runs the fake peer of the two-process tests (tools/soak), and
# util-linux's prlimit the open-files limit tests of --clients.
packages+=(python3 util-linux)
# libsodium gives the connection library its keyed hashes (SipHash).
packages+=(libsodium-dev)
# nlohmann-json builds orrim-soak's JSON report (header-only; the cross
# builds take the build machine's copy, tools/common/CMakeLists.txt).
packages+=(nlohmann-json3-dev)
# abigail-tools (abidw, abidiff) compares each library's ABI with its
# baseline in abi/ (the abi tests, docs/ABI.md), which without it would only
# be skipped.
packages+=(abigail-tools)
# dpkg-dev and debhelper build the Debian packages (debian/, the packages
# test), with help2man and chrpath for orrim-soak's manual page and
# RUNPATH; lintian checks them.
packages+=(dpkg-dev debhelper help2man chrpath lintian)
# Mono (the compiler mcs and the runtime) and NUnit build and run the C#
# binding's tests (bindings/csharp); the Rust and Python bindings use the
# machine's cargo and python3.
packages+=(mono-devel mono-mcs libnunit-cil-dev nunit-console)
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
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}"
    else
        echo "$selection" | sudo debconf-set-selections
        sudo apt-get update -q
        sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}"
    fi
fi

# The cross builds' connection library links the target's libsodium:
# Debian's packages for s390x and arm64, checked by apt and unpacked into the
# cross toolchain's tree (/usr/<triplet>), where the cross compiler, its
# pkg-config directory (cmake/toolchains/debian_cross.cmake) and qemu-user
# look. Nothing is installed for the build machine.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
unpack_cross_sodium() {
    local arch=$1 triplet=$2
    local root=/usr/$triplet
    if [ -e "$root/lib/libsodium.so" ] || [ ! -d "$root/lib" ]; then
        return
    fi
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        as_root dpkg --add-architecture "$arch"
        as_root apt-get update -q
    fi
    local work
    work=$(mktemp -d)
    chmod 777 "$work"
    (cd "$work" && apt-get download -q "libsodium23:$arch" "libsodium-dev:$arch")
    for deb in "$work"/*.deb; do
        dpkg-deb -x "$deb" "$work/tree"
    done
    as_root mkdir -p "$root/lib/pkgconfig" "$root/include"
    as_root cp -a "$work/tree/usr/lib/$triplet/." "$root/lib/"
    as_root cp -a "$work/tree/usr/include/." "$root/include/"
    sed -e "s|^prefix=.*|prefix=$root|" -e "s|^libdir=.*|libdir=\${prefix}/lib|" \
        "$work/tree/usr/lib/$triplet/pkgconfig/libsodium.pc" |
        as_root tee "$root/lib/pkgconfig/libsodium.pc" >/dev/null
    rm -rf "$work"
}
unpack_cross_sodium s390x s390x-linux-gnu
unpack_cross_sodium arm64 aarch64-linux-gnu
