#!/usr/bin/env bash
# Draws the icon: three overlapping speech bubbles (one per voice) on a dark tile.
# Colours follow the transcript: gold for the user, blue and green for the speakers and the report.
# Writes app_icon.png (256 px, the program's own icon) and, for the desktop's icon theme, the
# same drawing as SVG and PNG copies at 48 and 128 px in packaging/icons/.
# Needs ImageMagick's `convert`. Run from anywhere; writes into the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/app_icon.png}
icons=$root/packaging/icons
id=io.github.tavrin.Tavrin

tile=#0f1218
edge=#303746
# Each bubble: body x0 y0 x1 y1, tail polygon, fill.
bubbles=(
    "28 34 152 116|46,108 26,140 78,114|#6f8cff"
    "104 58 228 140|206,132 220,166 176,138|#55b88a"
    "50 116 194 204|150,198 170,234 118,202|#d6a35a"
)
dots=(90 122 154) # centres on y=160, radius 11
dot_fill=#1a1208

# A bubble: rounded body plus a tail, outlined in a near-black so overlaps stay readable.
bubble() { # x0 y0 x1 y1 tail-polygon fill
    printf "stroke %s stroke-width 6 stroke-linejoin round fill %s roundrectangle %s,%s %s,%s 30,30 polygon %s " \
        "$tile" "$6" "$1" "$2" "$3" "$4" "$5"
    # Repaint body and tail without stroke so no outline runs between them.
    printf "stroke none fill %s roundrectangle %s,%s %s,%s 30,30 polygon %s " "$6" "$1" "$2" "$3" "$4" "$5"
}

png() {
    local draws=() b body tail fill
    for b in "${bubbles[@]}"; do
        IFS='|' read -r body tail fill <<<"$b"
        # shellcheck disable=SC2086
        draws+=(-draw "$(bubble $body "$tail" "$fill")")
    done
    # Tile: a soft top-lit gradient cut to a rounded square.
    convert -size 256x256 gradient:'#242b3b-#0e1117' -alpha set \
        \( -size 256x256 xc:none -fill white -draw "roundrectangle 10,10 245,245 52,52" \) \
        -compose DstIn -composite -compose Over \
        -fill none -stroke "$edge" -strokewidth 3 -draw "roundrectangle 10,10 245,245 52,52" \
        "${draws[@]}" \
        -fill "$dot_fill" -stroke none \
        -draw "circle ${dots[0]},160 ${dots[0]},171 circle ${dots[1]},160 ${dots[1]},171 circle ${dots[2]},160 ${dots[2]},171" \
        -depth 8 -strip -define png:exclude-chunks=date,time "$1"
}

svg() {
    local b body tail fill x0 y0 x1 y1 pass d
    {
        echo '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">'
        echo '  <defs>'
        echo '    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">'
        echo '      <stop offset="0" stop-color="#242b3b"/>'
        echo '      <stop offset="1" stop-color="#0e1117"/>'
        echo '    </linearGradient>'
        echo '  </defs>'
        echo "  <rect x=\"10\" y=\"10\" width=\"235\" height=\"235\" rx=\"52\" fill=\"url(#tile)\" stroke=\"$edge\" stroke-width=\"3\"/>"
        for b in "${bubbles[@]}"; do
            IFS='|' read -r body tail fill <<<"$b"
            read -r x0 y0 x1 y1 <<<"$body"
            for pass in outline fill; do
                if [ "$pass" = outline ]; then
                    echo "  <g fill=\"$fill\" stroke=\"$tile\" stroke-width=\"6\" stroke-linejoin=\"round\">"
                else
                    echo "  <g fill=\"$fill\">"
                fi
                echo "    <rect x=\"$x0\" y=\"$y0\" width=\"$((x1 - x0))\" height=\"$((y1 - y0))\" rx=\"30\"/>"
                echo "    <polygon points=\"$tail\"/>"
                echo '  </g>'
            done
        done
        echo "  <g fill=\"$dot_fill\">"
        for d in "${dots[@]}"; do echo "    <circle cx=\"$d\" cy=\"160\" r=\"11\"/>"; done
        echo '  </g>'
        echo '</svg>'
    } >"$1"
}

png "$out"
echo "wrote $out"
if [ $# -eq 0 ]; then
    mkdir -p "$icons"
    svg "$icons/$id.svg"
    echo "wrote $icons/$id.svg"
    for size in 48 128; do
        convert "$out" -filter Lanczos -resize "${size}x${size}" -depth 8 -strip \
            -define png:exclude-chunks=date,time "$icons/${size}x${size}.png"
        echo "wrote $icons/${size}x${size}.png"
    done
fi
