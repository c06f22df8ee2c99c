#!/usr/bin/env bash
# Draws app_icon.png: three overlapping speech bubbles (one per voice) on a dark tile.
# Colours follow the transcript: gold for the user, blue and green for the speakers and the report.
# Needs ImageMagick's `convert`. Run from anywhere; writes to the repository root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/app_icon.png}

tile=#0f1218
edge=#303746

# A bubble: rounded body plus a tail, outlined in a near-black so overlaps stay readable.
bubble() { # x0 y0 x1 y1 tail-polygon fill
    printf "stroke %s stroke-width 6 stroke-linejoin round fill %s roundrectangle %s,%s %s,%s 30,30 polygon %s " \
        "$tile" "$6" "$1" "$2" "$3" "$4" "$5"
    # Repaint body and tail without stroke so no outline runs between them.
    printf "stroke none fill %s roundrectangle %s,%s %s,%s 30,30 polygon %s " "$6" "$1" "$2" "$3" "$4" "$5"
}

# Tile: a soft top-lit gradient cut to a rounded square.
convert -size 256x256 gradient:'#242b3b-#0e1117' -alpha set \
    \( -size 256x256 xc:none -fill white -draw "roundrectangle 10,10 245,245 52,52" \) \
    -compose DstIn -composite -compose Over \
    -fill none -stroke "$edge" -strokewidth 3 -draw "roundrectangle 10,10 245,245 52,52" \
    -draw "$(bubble 28 34 152 116 '46,108 26,140 78,114' '#6f8cff')" \
    -draw "$(bubble 104 58 228 140 '206,132 220,166 176,138' '#55b88a')" \
    -draw "$(bubble 50 116 194 204 '150,198 170,234 118,202' '#d6a35a')" \
    -fill '#1a1208' -stroke none \
    -draw "circle 90,160 90,171 circle 122,160 122,171 circle 154,160 154,171" \
    -depth 8 -strip -define png:exclude-chunks=date,time "$out"
echo "wrote $out"
