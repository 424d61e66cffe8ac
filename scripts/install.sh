#!/usr/bin/env bash
# Builds the modules (the output qx-rtc-output and its dock qx-rtc-panel) and installs them where
# OBS Studio finds them, or removes such an install.
#   scripts/install.sh --user                  into ~/.config/obs-studio/plugins/qx-rtc-output/ and qx-rtc-panel/
#   scripts/install.sh --system [--prefix P]   into P (default /usr): lib/.../obs-plugins/ and share/obs/
#   scripts/install.sh --user --uninstall      removes exactly what that install put down
# Options: --client loopback|janus (the client library installed beside the module; default
# loopback), --build DIR (the build tree; default build/), --no-build (install DIR as it is).
# Each install records what it wrote in the output module's data folder (install_manifest.txt);
# the uninstall removes those files, the record and the folders that this leaves empty.
set -euo pipefail
cd "$(dirname "$0")/.."

layout=
prefix=
client=
build_dir=build
build=1
uninstall=0
usage() {
  echo "usage: install.sh --user|--system [--prefix DIR] [--client loopback|janus] [--build DIR] [--no-build] [--uninstall]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --user) layout=user ;;
    --system) layout=system ;;
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift ;;
    --client) [ $# -ge 2 ] || usage; client=$2; shift ;;
    --build) [ $# -ge 2 ] || usage; build_dir=$2; shift ;;
    --no-build) build=0 ;;
    --uninstall) uninstall=1 ;;
    *) usage ;;
  esac
  shift
done
[ -n "$layout" ] || usage
if [ "$layout" = user ]; then
  [ -z "$prefix" ] || { echo "install.sh: --prefix goes with --system" >&2; exit 2; }
  prefix="$HOME/.config/obs-studio/plugins"
  component=qx-user
else
  prefix=${prefix:-/usr}
  component=qx-system
fi

# Where an install of this layout keeps its record: the output module's data folder (empty when
# there is none).
data_folder() {
  if [ "$layout" = user ]; then
    if [ -d "$prefix/qx-rtc-output/data" ]; then echo "$prefix/qx-rtc-output/data"; fi
  else
    find "$prefix/share" -type d -path '*/obs-plugins/qx-rtc-output' -print -quit 2>/dev/null || true
  fi
}

if [ "$uninstall" -eq 1 ]; then
  data=$(data_folder)
  record=$data/install_manifest.txt
  if [ -z "$data" ] || [ ! -f "$record" ]; then
    echo "install.sh: no install of the $layout layout under $prefix" >&2
    exit 1
  fi
  # Folders go only when the removal left them empty, from the file's up to the prefix (each
  # module's per-user folder too; the prefix itself never).
  prune() {
    local dir=$1
    while [ "${dir#"$prefix"/}" != "$dir" ] && rmdir -- "$dir" 2>/dev/null; do
      dir=$(dirname -- "$dir")
    done
  }
  while IFS= read -r file || [ -n "$file" ]; do
    [ -n "$file" ] || continue
    rm -f -- "$file"
    prune "$(dirname -- "$file")"
  done < "$record"
  rm -f -- "$record"
  prune "$data"
  echo "install.sh: removed the $layout install from $prefix"
  exit 0
fi

if [ "$build" -eq 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${client:+-DQX_CLIENT_LIBRARY="$client"} >/dev/null
  cmake --build "$build_dir"
elif [ -n "$client" ]; then
  echo "install.sh: --client needs a build (it is a configuration of the build tree)" >&2
  exit 2
fi

cmake --install "$build_dir" --component "$component" --prefix "$prefix"
written="$build_dir/install_manifest_$component.txt"
record="$(data_folder)/install_manifest.txt"
cp -- "$written" "$record"
echo "install.sh: installed the $layout layout into $prefix (record: $record)"
