#!/usr/bin/env bash
# One screenshot of the window per theme, into shots/<theme>.png (git-ignored).
#
#   tools/screenshots.sh path/to/tavrin
#
# Runs the program under Xvfb against tools/demo_ollama.py on 127.0.0.1:11434, each theme
# under a throw-away HOME holding the theme's settings file and a few sample sessions.
# When possible the whole run happens in a private network namespace, so neither a real
# model server nor anything else on this machine's port 11434 gets in the way.
# With xdotool installed, the first sidebar session is opened before the shot, so the
# conversation view shows a transcript; without it the shot shows the fresh window.
#
# Needs: xvfb (xvfb-run), xauth, imagemagick (import), python3; optional: xdotool, iproute2.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
self="$here/$(basename "${BASH_SOURCE[0]}")"
THEMES=("Dark Emperor" "Midnight" "Light")
PORT=11434
SCREEN="-screen 0 1400x900x24"

die() { echo "screenshots: $*" >&2; exit 1; }

# ---- Under Xvfb: start the program, wait, shoot, end it. ---------------------------------
app=""

capture() {
    local bin=$1 png=$2 log=$3 wid=""
    # The program is ours to end whatever happens below.
    trap '[ -z "$app" ] || { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; } || true' EXIT
    "$bin" >"$log" 2>&1 &
    app=$!

    if command -v xdotool >/dev/null; then
        for _ in $(seq 1 100); do
            wid=$(xdotool search --onlyvisible --name '^Tavrin$' 2>/dev/null | head -n 1) || true
            [ -n "$wid" ] && break
            kill -0 "$app" 2>/dev/null || break
            sleep 0.1
        done
        [ -n "$wid" ] || { cat "$log" >&2; die "the window did not appear"; }
        sleep 1.5
        # Open the newest stored session: a double click on the first sidebar entry.
        xdotool mousemove --window "$wid" 80 268 click --repeat 2 --delay 80 1
        sleep 1
        # Park the pointer where it hovers nothing.
        xdotool mousemove 1399 899
        sleep 0.5
    else
        sleep 4
        kill -0 "$app" 2>/dev/null || { cat "$log" >&2; die "the program ended early"; }
    fi
    import -window root "$png"
}

# ---- The run itself: demo server, then one Xvfb session per theme. ----------------------
tmp=""
server=""

run() {
    local bin=$1 theme slug home
    command -v xvfb-run >/dev/null || die "xvfb-run is missing (package xvfb)"
    command -v import >/dev/null || die "import is missing (package imagemagick)"
    command -v python3 >/dev/null || die "python3 is missing"

    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
        die "port $PORT is already in use; stop that server first"
    fi

    tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-shots.XXXXXX")
    cleanup() {
        if [ -n "$server" ]; then
            kill "$server" 2>/dev/null || true
            wait "$server" 2>/dev/null || true
        fi
        [ -z "$tmp" ] || rm -rf "$tmp"
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    python3 "$here/demo_ollama.py" --host 127.0.0.1 --port "$PORT" --quiet --delay 0.02 \
        >"$tmp/server.log" 2>&1 &
    server=$!
    for _ in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
        kill -0 "$server" 2>/dev/null || { cat "$tmp/server.log" >&2; die "the demo server did not start"; }
        sleep 0.1
    done

    mkdir -p "$root/shots"
    for theme in "${THEMES[@]}"; do
        slug=$(printf '%s' "$theme" | tr '[:upper:] ' '[:lower:]_')
        home="$tmp/home-$slug"
        mkdir -p "$home/.local/share/Tavrin"
        printf '{\n  "theme": "%s"\n}' "$theme" >"$home/.local/share/Tavrin/settings.json"
        python3 "$here/demo_ollama.py" --seed-sessions "$home/.local/share/Tavrin/sessions"
        echo "== $theme -> shots/$slug.png"
        # A fresh, empty runtime folder keeps Qt quiet and shares nothing with the desktop.
        mkdir -m 700 "$home/run"
        HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/.config" \
            XDG_DATA_HOME="$home/.local/share" QT_QPA_PLATFORM=xcb \
            xvfb-run -a -s "$SCREEN" "$self" --capture "$bin" "$root/shots/$slug.png" "$tmp/app-$slug.log"
    done
    echo "Screenshots in $root/shots"
}

case "${1:-}" in
--capture)
    shift
    capture "$@"
    ;;
--isolated)
    # Inside the private network namespace: bring up loopback, then run.
    shift
    ip link set lo up 2>/dev/null || die "cannot bring up loopback in the private network namespace"
    run "$@"
    ;;
""|-h|--help)
    sed -n '2,12p' "$self" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
*)
    if [ ! -f "$1" ] || [ ! -x "$1" ]; then die "not an executable: $1"; fi
    bin="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
    if command -v unshare >/dev/null && command -v ip >/dev/null; then
        flags=(-n)
        [ "$(id -u)" -eq 0 ] || flags=(-r -n)
        if unshare "${flags[@]}" true 2>/dev/null; then
            exec unshare "${flags[@]}" "$self" --isolated "$bin"
        fi
    fi
    run "$bin"
    ;;
esac
