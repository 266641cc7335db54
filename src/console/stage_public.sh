#!/usr/bin/env bash
# Build step: lays out the console's static root in OUT from the
# checked-in files of src/console/public and the few files of the pinned
# npm packages that the pages load (installed by scripts/deps.sh with
# `npm ci`; nothing is fetched here).
# usage: stage_public.sh PUBLIC_DIR NODE_MODULES OUT STAMP
# STAMP is touched only when the packages were there: without them the
# step stays out of date and runs again at the next build, so a build made
# before `npm ci` does not keep a console without its library.
set -euo pipefail
public=$1 modules=$2 out=$3 stamp=$4

rm -rf "$out.tmp"
mkdir -p "$out.tmp"
cp -a "$public/." "$out.tmp/"

if [ ! -d "$modules/amis/sdk" ]; then
  echo "stage_public: $modules has no amis: run scripts/deps.sh; the console pages will lack their library" >&2
  rm -rf "$out" "$stamp"
  mv "$out.tmp" "$out"
  exit 0
fi

sdk="$modules/amis/sdk"
mkdir -p "$out.tmp/resource/sdk" "$out.tmp/resource/js"
# The library's entry script, the part it loads on demand, its style
# sheets and icon fonts, and the font folder its icons refer to.
for f in sdk.js rest.js sdk.css sdk-ie11.css helper.css iconfont.css ie11-patch.css \
  iconfont.eot iconfont.svg iconfont.ttf iconfont.woff; do
  cp "$sdk/$f" "$out.tmp/resource/sdk/$f"
done
mkdir -p "$out.tmp/resource/sdk/thirds/@fortawesome/fontawesome-free"
cp -a "$sdk/thirds/@fortawesome/fontawesome-free/webfonts" "$out.tmp/resource/sdk/thirds/@fortawesome/fontawesome-free/"

# SM3 as a browser global: the package's UMD build sets window.sm3.
cp "$modules/sm-crypto/dist/sm3.js" "$out.tmp/resource/js/sm3.js"

# The Guacamole client: the CommonJS build defines the global `Guacamole`
# and ends by assigning module.exports, which a page has no `module` for;
# that last statement is dropped so the script loads cleanly in a page.
guac="$modules/guacamole-common-js/dist/cjs/guacamole-common.min.js"
tail_stmt=',module.exports=Guacamole;'
if ! grep -qF "$tail_stmt" "$guac"; then
  echo "stage_public: $guac does not end as expected" >&2
  exit 1
fi
sed "s/,module\.exports=Guacamole;\$/;/" "$guac" >"$out.tmp/resource/js/guacamole-common.min.js"
if grep -qF "module.exports" "$out.tmp/resource/js/guacamole-common.min.js"; then
  echo "stage_public: module.exports left in the Guacamole client" >&2
  exit 1
fi

rm -rf "$out"
mv "$out.tmp" "$out"
touch "$stamp"
