#!/usr/bin/env bash
# Writes the complete effects tree, pages and libraries, into <dist-dir>/effects/.
# The tree is assembled beside the target and moved into place, so a failed run
# leaves the previous tree untouched.
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 <dist-dir>" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dist=$(cd "$1" && pwd)

# npm records what it installed in node_modules/.package-lock.json; install
# again only when that is missing or older than the committed lock file.
stamp="$here/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$here/package-lock.json" -nt "$stamp" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

tmp=$(mktemp -d "$dist/.effects.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp -R "$here/pages/." "$tmp/"
node "$here/tools/copy-libs.mjs" "$here/node_modules" "$tmp"
node "$here/tools/make-heart.mjs" "$tmp/AiXinTiaoDong/heart.obj"
chmod -R u=rwX,go=rX "$tmp"

rm -rf "$dist/effects.old"
[ -e "$dist/effects" ] && mv "$dist/effects" "$dist/effects.old"
mv "$tmp" "$dist/effects"
rm -rf "$dist/effects.old"
trap - EXIT
