#!/usr/bin/env bash
# Checks a built Debian package of Tavrin without installing it:
#
#   tools/check_package.sh build/package/tavrin_<version>_<arch>.deb
#
# its control fields and file list, folder modes, that Depends covers every shared library the
# program and the Qt plugins it needs load, lintian (no errors; warnings are printed), the desktop
# entry and AppStream metadata validators, and a start of the unpacked program under a virtual
# display of its own, with a throw-away HOME: the window must show with its icon and its theme's
# style sheet, SIGTERM must end it with status 0, and the manual names every file it made and
# every setting it keeps. The machine's own installation stays untouched.
#
# Needs: dpkg-dev, lintian, desktop-file-utils, appstream, xvfb, xdotool, x11-utils (xprop),
# imagemagick (import, identify), and the plugins' packages (libqt6svg6) installed.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
APP_ID=io.github.tavrin.Tavrin

deb=${1:-}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
fi

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok   $*"; }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }
check() { # description, command...
    local what=$1; shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-package.XXXXXX")
xvfb=""
app=""
cleanup() {
    [ -z "$app" ] || { kill -KILL "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
    [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
    rm -rf "$tmp"
}
trap cleanup EXIT

# ---- Control fields ---------------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
version=$(sed -n '1s/^tavrin (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
project_version=$(sed -n 's/^project(Tavrin VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
echo "== dpkg-deb --info"
dpkg-deb --info "$deb" | sed 's/^/   /'
check "package name is tavrin" test "$(field Package)" = tavrin
check "version $(field Version) is the project's ($project_version) with a package revision" \
    test "$(field Version)" = "$project_version-1"
check "the changelog's newest entry names the package's version ($version)" test "$(field Version)" = "$version"
check "architecture is the build machine's" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "a maintainer line" test -n "$(field Maintainer)"
check "a section" test -n "$(field Section)"
check "a short and a long description" test "$(field Description | wc -l)" -ge 3
check "no homepage" test -z "$(field Homepage)"
depends=$(field Depends)
check "runtime dependencies found from the program's libraries (Qt Widgets, curl, ICU, simdjson)" \
    bash -c '[[ $1 == *libqt6widgets6* && $1 == *libcurl4* && $1 == *libicu* && $1 == *libsimdjson* ]]' _ "$depends"
check "no build dependency among them" bash -c '! grep -q -- "-dev\b" <<<"$1"' _ "$depends"

# ---- Files ------------------------------------------------------------------------------------
echo "== dpkg-deb --contents"
contents=$(dpkg-deb --contents "$deb")
sed 's/^/   /' <<<"$contents"
expected=(
    ./usr/bin/tavrin
    ./usr/share/tavrin/app_icon.png
    ./usr/share/tavrin/assets/qss/dark_emperor.qss
    ./usr/share/tavrin/assets/qss/light.qss
    ./usr/share/tavrin/assets/qss/midnight.qss
    "./usr/share/applications/$APP_ID.desktop"
    "./usr/share/icons/hicolor/128x128/apps/$APP_ID.png"
    "./usr/share/icons/hicolor/256x256/apps/$APP_ID.png"
    "./usr/share/icons/hicolor/48x48/apps/$APP_ID.png"
    "./usr/share/icons/hicolor/scalable/apps/$APP_ID.svg"
    "./usr/share/metainfo/$APP_ID.metainfo.xml"
    ./usr/share/doc/tavrin/changelog.Debian.gz
    ./usr/share/doc/tavrin/copyright
    ./usr/share/man/man1/tavrin.1.gz
)
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$contents" | sort)
check "the files are exactly the program, its resources, desktop files and documents" \
    test "$files" = "$(printf '%s\n' "${expected[@]}" | sort)"
[ "$files" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$files") | sed 's/^/   /'
check "the program is root's and executable (0755)" \
    grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/tavrin$' <<<"$contents"
check "every folder is root's and 0755" bash -c '! awk '"'"'$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")'"'"' <<<"$1" | grep -q .' _ "$contents"
check "every other file is root's and 0644" bash -c '! awk '"'"'$1 !~ /^d/ && $6 != "./usr/bin/tavrin" && ($1 != "-rw-r--r--" || $2 != "root/root")'"'"' <<<"$1" | grep -q .' _ "$contents"

# ---- Runtime dependencies ---------------------------------------------------------------------
# Every shared library that the program and the Qt plugins it needs load must belong to a package
# that Depends names or that those pull in, so a missing dependency shows here and not only on a
# machine without the build's packages.
echo "== runtime dependencies"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
qt_plugins=/usr/lib/$multiarch/qt6/plugins
plugins=(
    "$qt_plugins/platforms/libqxcb.so"
    "$qt_plugins/imageformats/libqgif.so"
    "$qt_plugins/imageformats/libqico.so"
    "$qt_plugins/imageformats/libqjpeg.so"
    "$qt_plugins/imageformats/libqsvg.so"
    "$qt_plugins/iconengines/libqsvgicon.so"
)
for plugin in "${plugins[@]}"; do
    check "the plugin $(basename "$plugin") is installed here, to be followed" test -f "$plugin"
done
dpkg-deb -x "$deb" "$tmp/deps-root"
# The package of an installed file; with merged /usr, dpkg may know it under /lib or /usr/lib.
owner() {
    local path=$1 found
    for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
        found=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$found" ] && {
            echo "$found"
            return
        }
    done
    echo "?"
}
# "library package" for the program's and the plugins' libraries (and the plugins themselves).
for file in "$tmp/deps-root/usr/bin/tavrin" "${plugins[@]}"; do
    [ -f "$file" ] || continue
    [ "$file" = "$tmp/deps-root/usr/bin/tavrin" ] || echo "$file"
    ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'
done | sort -u | while read -r library; do echo "$library $(owner "$library")"; done >"$tmp/libraries"
# The packages a Depends line brings: those it names (every alternative) and all they depend on.
closure() {
    local roots
    roots=$(tr ',|' '\n\n' <<<"$1" | sed 's/(.*)//; s/:any//; s/[[:space:]]//g' | grep . | sort -u)
    { echo "$roots"; apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances $roots 2>/dev/null | grep -v '^[[:space:]<]'; } | sort -u
}
# The libraries whose package the Depends line does not bring.
uncovered() {
    closure "$1" >"$tmp/closure"
    awk 'NR == FNR {have[$1] = 1; next} !($2 in have) {print}' "$tmp/closure" "$tmp/libraries"
}
check "the program's libraries were found ($(wc -l <"$tmp/libraries") with the plugins')" \
    test "$(wc -l <"$tmp/libraries")" -gt 20
missing=$(uncovered "$depends")
check "Depends covers every library the program and its plugins load" test -z "$missing"
[ -z "$missing" ] || sed 's/^/   not covered: /' <<<"$missing"
# The check itself: with the SVG plugins' package taken out of Depends, it must find their
# libraries uncovered.
without_svg=$(tr ',' '\n' <<<"$depends" | grep -v 'libqt6svg6' | paste -sd, -)
check "with libqt6svg6 taken out of Depends, the check finds libraries uncovered" \
    bash -c '[ -n "$1" ]' _ "$(uncovered "$without_svg")"

# ---- lintian ----------------------------------------------------------------------------------
echo "== lintian"
lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.txt" 2>&1
sed 's/^/   /' "$tmp/lintian.txt"
check "lintian reports no error" bash -c '! grep -q "^E: " "$1"' _ "$tmp/lintian.txt"

# ---- Unpacked files ---------------------------------------------------------------------------
pkgroot=$tmp/root
dpkg-deb -x "$deb" "$pkgroot"
desktop=$pkgroot/usr/share/applications/$APP_ID.desktop
metainfo=$pkgroot/usr/share/metainfo/$APP_ID.metainfo.xml
echo "== desktop-file-validate, appstreamcli validate"
check "desktop-file-validate passes" desktop-file-validate "$desktop"
check "appstreamcli validate --no-net passes" appstreamcli validate --no-net "$metainfo"
key() { sed -n "s/^$1=//p" "$desktop"; }
check "the desktop entry's icon has the entry's name" test "$(key Icon)" = "$APP_ID"
check "the metainfo lists a release of the project's version" \
    grep -q "<release version=\"$project_version\"" "$metainfo"
check "the metainfo launches that desktop entry" grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$metainfo"
check "the desktop entry starts /usr/bin/tavrin" test "$(key Exec)" = tavrin
for size in 48 128 256; do
    check "the ${size}x${size} icon is $size px" \
        test "$(identify -format '%wx%h' "$pkgroot/usr/share/icons/hicolor/${size}x${size}/apps/$APP_ID.png")" = "${size}x${size}"
done
check "the program carries no path of the build tree" bash -c '! grep -qF -- "$1" "$2"' _ "$root" "$pkgroot/usr/bin/tavrin"

# ---- A start from the unpacked root -----------------------------------------------------------
echo "== start under Xvfb"
# The display number comes from Xvfb itself: a free one, whatever else runs on this machine.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
display=:$(head -n 1 "$tmp/display" 2>/dev/null)
home=$tmp/home
mkdir -p "$home/.local/share/Tavrin"
mkdir -m 700 "$tmp/run"
# Settings with every member a user can give them, so the start writes each back.
printf '{\n    "theme": "Dark Emperor",\n    "servers": ["127.0.0.1:9", "127.0.0.1:10"],\n    "rendered": true\n}\n' \
    >"$home/.local/share/Tavrin/settings.json"
# A private runtime folder: the single-instance socket meets no running Tavrin of this user.
# Port 9 on loopback answers nobody, so the start meets no model server either.
env -i PATH=/usr/bin:/bin HOME="$home" USER="${USER:-root}" DISPLAY="$display" XDG_RUNTIME_DIR="$tmp/run" \
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    QT_QPA_PLATFORM=xcb OLLAMA_HOST=127.0.0.1:9 \
    "$pkgroot/usr/bin/tavrin" >"$tmp/app.log" 2>&1 &
app=$!
wid=""
for _ in $(seq 1 200); do
    wid=$(DISPLAY=$display xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | head -n 1)
    [ -n "$wid" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
check "the window shows" test -n "$wid"
if [ -n "$wid" ]; then
    sleep 1.5
    class=$(DISPLAY=$display xprop -id "$wid" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
    check "the window's WM_CLASS ($class) is the desktop entry's StartupWMClass" test "$class" = "$(key StartupWMClass)"
    check "the window has its icon (app_icon.png found)" \
        bash -c 'DISPLAY=$1 xprop -id "$2" _NET_WM_ICON | grep -q "_NET_WM_ICON(CARDINAL) = "' _ "$display" "$wid"
    # The default theme's window colour, as its style sheet in the package gives it: Qt's own
    # look, without a sheet, is light grey.
    sheet=$pkgroot/usr/share/tavrin/assets/qss/dark_emperor.qss
    want=$(awk '/^QMainWindow/ {f = 1} f && /background-color/ {print; exit}' "$sheet" |
        grep -o '#[0-9a-fA-F]\{6\}' | tr 'A-F' 'a-f')
    DISPLAY=$display import -window "$wid" "$tmp/window.png"
    got=$(convert "$tmp/window.png" -format '#%[hex:p{4,4}]' info: | cut -c1-7 | tr 'A-F' 'a-f')
    check "the window shows its theme (background $got, the style sheet's $want)" test -n "$want" -a "$got" = "$want"
    [ -z "${PACKAGE_CHECK_SHOT:-}" ] || cp "$tmp/window.png" "$PACKAGE_CHECK_SHOT"
fi
status=none
if kill -0 "$app" 2>/dev/null; then
    kill -TERM "$app"
    for _ in $(seq 1 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$app" 2>/dev/null; then
        status="still running"
    else
        wait "$app"
        status=$?
        app=""
    fi
fi
check "SIGTERM ends it with status 0 (got: $status)" test "$status" = 0
check "its settings file lies in the throw-away HOME" grep -q '"theme": "Dark Emperor"' "$home/.local/share/Tavrin/settings.json"
check "its search index lies in the cache folder" test -f "$home/.cache/Tavrin/search.sqlite"
# The manual's FILES section names every file the program made and every member of its settings.
manual_files=$(zcat "$pkgroot/usr/share/man/man1/tavrin.1.gz" | sed -n '/^\.SH FILES/,/^\.SH [^F]/p')
made=$(cd "$home" && find .local/share/Tavrin .cache/Tavrin -type f ! -name '*-wal' ! -name '*-shm' \
    ! -name '*-journal' | sed 's|^|~/|; s|/sessions/.*|/sessions/|' | sort -u)
for file in $made; do
    check "the manual's FILES names $file" grep -qF -- "$file" <<<"$manual_files"
done
for member in $(sed -n 's/^ \{1,4\}"\([a-z_]*\)":.*/\1/p' "$home/.local/share/Tavrin/settings.json"); do
    check "the manual's FILES names the setting \"$member\"" grep -Eq "^\.B $member\$" <<<"$manual_files"
done
if [ "$status" != 0 ] || [ "$failed" -ne 0 ]; then
    echo "   program output:"
    sed 's/^/   /' "$tmp/app.log"
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
