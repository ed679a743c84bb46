#!/bin/sh
# Installs what kolvik needs to build and test, from Debian's packages.
# Quick when everything is already there.
set -e
need=""
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
for p in g++ cmake make pkg-config libstb-dev libpng-dev zlib1g-dev libgtest-dev libbenchmark-dev groff-base $KOLVIK_EXTRA_PACKAGES; do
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
${SUDO:-} apt-get update -qq
DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get install -y -qq $need
