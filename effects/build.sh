#!/usr/bin/env bash
# Writes the complete effects tree, pages and libraries, into <dist-dir>/effects/.
# The libraries are installed with npm into <packages-dir>/node_modules (default: this
# folder; the build gives one of its own, so that it writes nothing into the sources).
# The tree is assembled beside the target and moved into place, so a failed run
# leaves the previous tree untouched.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
    echo "usage: $0 <dist-dir> [<packages-dir>]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1" "${2:-$here}"
dist=$(cd "$1" && pwd)
packages=$(cd "${2:-$here}" && pwd)
if [ "$packages" != "$here" ]; then
    for f in package.json package-lock.json .npmrc; do
        cmp -s "$here/$f" "$packages/$f" || cp "$here/$f" "$packages/$f"
    done
fi

# npm records what it installed in node_modules/.package-lock.json; install
# again only when that is missing or older than the lock file.
stamp="$packages/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$packages/package-lock.json" -nt "$stamp" ]; then
    (cd "$packages" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

tmp=$(mktemp -d "$dist/.effects.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp -R "$here/pages/." "$tmp/"
node "$here/tools/copy-libs.mjs" "$packages/node_modules" "$tmp"
node "$here/tools/make-heart.mjs" "$tmp/AiXinTiaoDong/heart.obj"
chmod -R u=rwX,go=rX "$tmp"

rm -rf "$dist/effects.old"
[ -e "$dist/effects" ] && mv "$dist/effects" "$dist/effects.old"
mv "$tmp" "$dist/effects"
rm -rf "$dist/effects.old"
trap - EXIT
