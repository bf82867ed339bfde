#!/bin/sh
# web.sh - `make web`: the demo module and the host core as WebAssembly, in
# a page, written to build/web/: index.html, page.js, the generated
# kvweb.js and kvweb.wasm, the five pictures under KV/ and card.txt, the
# list of them the page fetches. The objects live in build-web/, a CMake
# configuration of its own (kvhost/frontends/web/CMakeLists.txt through
# emcmake), so the main build never needs emscripten.
#
#   scripts/web.sh                  build, or fail saying what is missing
#   scripts/web.sh --if-available   the same, but exit 77 (a skip for ctest)
#                                   with a note when emscripten is missing
#
# Needs the main build's card pictures (make build). Prints the sizes, raw
# and gzipped.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}

if ! command -v emcc >/dev/null 2>&1 || ! command -v emcmake >/dev/null 2>&1; then
  if [ "$mode" = --if-available ]; then
    echo "web.sh: emscripten is not installed; the web build is skipped (scripts/deps.sh web installs it)"
    exit 77
  fi
  echo "web.sh: emcc and emcmake not found; install emscripten with scripts/deps.sh web" \
       "(as root) or: sudo apt-get install -y --no-install-recommends emscripten" >&2
  exit 1
fi
card=$root/build/card/KV
if ! ls "$card"/*.raw >/dev/null 2>&1; then
  echo "web.sh: no card pictures in build/card/KV; run make build first" >&2
  exit 1
fi

obj=$root/build-web
out=$root/build/web
mkdir -p "$obj/tools" "$out/KV"
# One build at a time: ctest and make may both ask for it.
exec 9>"$obj/.lock"
flock 9

# emcc runs its JavaScript tools with node. Debian's node modules (acorn and
# friends) live in /usr/share/nodejs, which a node of another origin does not
# search; and emscripten 3.1.6 predates node's own fetch, which node 18 and
# newer turn on (the generated loader would take it for a browser's). The
# wrapper gives both, for whichever node this machine has.
node=/usr/bin/node
[ -x "$node" ] || node=$(command -v node)
flags=""
if "$node" --no-experimental-fetch -e 0 >/dev/null 2>&1; then
  flags=--no-experimental-fetch
fi
cat >"$obj/tools/node.tmp" <<EOF
#!/bin/sh
NODE_PATH=/usr/share/nodejs\${NODE_PATH:+:\$NODE_PATH} exec "$node" $flags "\$@"
EOF
chmod +x "$obj/tools/node.tmp"
mv "$obj/tools/node.tmp" "$obj/tools/node"
export EM_NODE_JS="$obj/tools/node"

if [ ! -f "$obj/build.ninja" ]; then
  emcmake cmake -S "$root/kvhost/frontends/web" -B "$obj" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$obj"

# Copies a file only when it differs, by a rename, so that a page being
# served or a test reading the folder never sees half a file; its gzipped
# copy is then made again below.
put() {
  if ! cmp -s "$1" "$2"; then
    rm -f "$2.gz"
    cp "$1" "$2.tmp"
    mv "$2.tmp" "$2"
  fi
}
put "$root/kvhost/frontends/web/index.html" "$out/index.html"
put "$root/kvhost/frontends/web/page.js" "$out/page.js"
put "$obj/kvweb.js" "$out/kvweb.js"
put "$obj/kvweb.wasm" "$out/kvweb.wasm"
list=""
for f in "$card"/*.raw; do
  name=KV/$(basename "$f")
  put "$f" "$out/$name"
  list="$list$name
"
done
printf '%s' "$list" >"$obj/card.txt"
put "$obj/card.txt" "$out/card.txt"

# Each file gzipped beside it (NAME.gz), for a server that sends those to
# browsers that take gzip (scripts/serve-web.py).
raw=0
gz=0
for f in index.html page.js kvweb.js kvweb.wasm card.txt $(printf '%s' "$list"); do
  if [ ! -f "$out/$f.gz" ]; then
    gzip -9 -n -c "$out/$f" >"$out/$f.gz.tmp"
    mv "$out/$f.gz.tmp" "$out/$f.gz"
  fi
  raw=$((raw + $(wc -c <"$out/$f")))
  gz=$((gz + $(wc -c <"$out/$f.gz")))
done
echo "web.sh: build/web/ written: $raw bytes, $gz gzipped (gzip -9, file by file, beside each as NAME.gz)"
echo "web.sh: serve it compressed with: scripts/serve-web.py --port 8000 (on 127.0.0.1)"
