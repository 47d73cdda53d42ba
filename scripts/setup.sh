#!/usr/bin/env bash
# Installs the packages of scripts/packages.txt that are not installed yet, through apt-get
# (with sudo when not run as root); installs nothing when all are there.
set -euo pipefail
list="$(dirname "$0")/packages.txt"

missing=()
while read -r package; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$list")
((${#missing[@]} == 0)) && exit 0

echo "setup.sh: installing ${missing[*]}"
as_root=()
((EUID == 0)) || as_root=(sudo)
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
