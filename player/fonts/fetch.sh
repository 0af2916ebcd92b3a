#!/usr/bin/env bash
# Fetches the caption fonts once (a developer runs this; CI never does):
# pinned font packages from npm, their latin and latin-ext woff2 files
# turned into TrueType with woff2_decompress, each family's licence, and
# the manifest "fonts.json". Needs npm, woff2_decompress and python3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# family | package@version | weights | variable (v) or static (s) | subsets
FAMILIES=(
  "Inter|@fontsource-variable/inter@5.3.0|300 400 500 600 700 800 900|v|latin-ext latin"
  "Poppins|@fontsource/poppins@5.3.0|300 400 600 700 900|s|latin-ext latin"
  "Playfair Display|@fontsource-variable/playfair-display@5.3.0|400 700|v|latin-ext latin"
  "Bebas Neue|@fontsource/bebas-neue@5.3.0|400|s|latin-ext latin"
  "Secular One|@fontsource/secular-one@5.3.0|400|s|latin-ext latin"
  "Montserrat|@fontsource-variable/montserrat@5.3.0|300 400 700 900|v|latin-ext latin"
  "Oswald|@fontsource-variable/oswald@5.3.0|400 700|v|latin-ext latin"
  "Space Grotesk|@fontsource-variable/space-grotesk@5.3.0|400 500 600 700|v|latin-ext latin"
  "Outfit|@fontsource-variable/outfit@5.3.0|300 400 700 900|v|latin-ext latin"
  "Caveat|@fontsource-variable/caveat@5.3.0|400 700|v|latin-ext latin"
  "Permanent Marker|@fontsource/permanent-marker@5.3.0|400|s|latin"
  "Anton|@fontsource/anton@5.3.0|400|s|latin-ext latin"
  "Abril Fatface|@fontsource/abril-fatface@5.3.0|400|s|latin-ext latin"
  "DM Serif Display|@fontsource/dm-serif-display@5.3.0|400|s|latin-ext latin"
)

: > "$work/faces.tsv"
: > "$here/PACKAGES"
for entry in "${FAMILIES[@]}"; do
  IFS='|' read -r family package weights kind subsets <<< "$entry"
  slug="$(echo "$family" | tr 'A-Z ' 'a-z-')"
  (cd "$work" && npm pack "$package" --json --silent > "$work/pack.json")
  tarball="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["filename"])' "$work/pack.json")"
  integrity="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["integrity"])' "$work/pack.json")"
  echo "$package $integrity" >> "$here/PACKAGES"
  rm -rf "$work/package" && tar -xzf "$work/$tarball" -C "$work"
  cp "$work/package/LICENSE" "$here/$slug-LICENSE"
  for weight in $weights; do
    for subset in $subsets; do
      if [ "$kind" = v ]; then
        src="$work/package/files/$slug-$subset-wght-normal.woff2"
        out="$slug-$subset.ttf"
      else
        src="$work/package/files/$slug-$subset-$weight-normal.woff2"
        out="$slug-$subset-$weight.ttf"
      fi
      if [ ! -f "$here/$out" ]; then
        cp "$src" "$work/$out.woff2"
        woff2_decompress "$work/$out.woff2" > /dev/null
        mv "$work/$out.ttf" "$here/$out"
      fi
      printf '%s\t%s\t%s\t%s\n' "$family" "$weight" "$subset" "$out" >> "$work/faces.tsv"
    done
  done
done

python3 - "$work/faces.tsv" "$here/fonts.json" <<'PY'
import json, sys
LATIN = [(0x0000, 0x00FF), (0x0131, 0x0131), (0x0152, 0x0153), (0x02BB, 0x02BC), (0x02C6, 0x02C6), (0x02DA, 0x02DA),
         (0x02DC, 0x02DC), (0x0304, 0x0304), (0x0308, 0x0308), (0x0329, 0x0329), (0x2000, 0x206F), (0x20AC, 0x20AC),
         (0x2122, 0x2122), (0x2191, 0x2191), (0x2193, 0x2193), (0x2212, 0x2212), (0x2215, 0x2215), (0xFEFF, 0xFEFF),
         (0xFFFD, 0xFFFD)]
LATIN_EXT = [(0x0100, 0x02BA), (0x02BD, 0x02C5), (0x02C7, 0x02CC), (0x02CE, 0x02D7), (0x02DD, 0x02FF), (0x0304, 0x0304),
             (0x0308, 0x0308), (0x0329, 0x0329), (0x1D00, 0x1DBF), (0x1E00, 0x1E9F), (0x1EF2, 0x1EFF), (0x2020, 0x2020),
             (0x20A0, 0x20AB), (0x20AD, 0x20C0), (0x2113, 0x2113), (0x2C60, 0x2C7F), (0xA720, 0xA7FF)]
faces = []
for line in open(sys.argv[1]):
    family, weight, subset, out = line.rstrip("\n").split("\t")
    ranges = LATIN_EXT if subset == "latin-ext" else LATIN
    faces.append({"family": family, "weight": int(weight), "style": "normal", "file": out,
                  "unicodeRange": [list(r) for r in ranges]})
manifest = {"source": "npm font packages (see PACKAGES), subsets latin, latin-ext, woff2 decompressed to TrueType",
            "faces": faces}
with open(sys.argv[2], "w") as f:
    json.dump(manifest, f, indent=1)
    f.write("\n")
PY
echo "$(ls "$here"/*.ttf | wc -l) font files, $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["faces"]))' "$here/fonts.json") faces"
