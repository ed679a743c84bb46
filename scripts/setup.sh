#!/bin/sh
# Installs what kolvik needs from Debian's packages. Quick when everything is
# already there.
#   sh scripts/setup.sh tool    what building the tool needs (make demo, install, deb)
#   sh scripts/setup.sh test    that and what the tests and benchmarks need (the default)
# KOLVIK_EXTRA_PACKAGES adds more (make fuzz adds clang).
set -e
tool="g++ cmake make pkg-config libstb-dev libpng-dev zlib1g-dev libdeflate-dev"
case "${1:-test}" in
    tool) want="$tool" ;;
    test) want="$tool libgtest-dev libbenchmark-dev groff-base libjpeg-turbo-progs" ;;
    *) echo "usage: sh scripts/setup.sh [tool|test]" >&2; exit 2 ;;
esac
need=""
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
for p in $want $KOLVIK_EXTRA_PACKAGES; do
    have "$p" || need="$need $p"
done
[ -z "$need" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO=sudo
    else
        echo "kolvik needs these packages:$need" >&2
        echo "run as root: apt-get update && apt-get install -y$need" >&2
        exit 1
    fi
fi
echo "installing:$need"
log=$(mktemp)
if ${SUDO:-} apt-get update -qq >"$log" 2>&1 &&
    ${SUDO:-} env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >>"$log" 2>&1; then
    rm -f "$log"
else
    cat "$log" >&2
    rm -f "$log"
    exit 1
fi
