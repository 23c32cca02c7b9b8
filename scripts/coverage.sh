#!/bin/sh
# The firmware's coverage under its acceptance tests: every shipped scenario and the default
# sweep, each with --coverage, added up into one lcov tracefile and an HTML report; prints
# the line, function and branch totals, then opens the report in headless Chromium and checks
# that it renders the main module's hit lines and the missed lines of a module the tests do
# not run all of (a screenshot of each stays beside the report).
#
#   scripts/coverage.sh ORVEX_SIM IMAGE OUT      (make coverage: build/coverage)
set -eu
SIM=$1
IMAGE=$2
OUT=$3
cd "$(dirname "$0")/.."
rm -rf "$OUT/runs" "$OUT/html" "$OUT/firmware.info"
mkdir -p "$OUT/runs"

for scenario in scenarios/*.yaml; do
    name=$(basename "$scenario" .yaml)
    "$SIM" --scenario "$scenario" --serial-out /dev/null --coverage "$OUT/runs/$name.info" \
        "$IMAGE" 2>"$OUT/runs/$name.log" || {
        echo "coverage: scenario $scenario failed:" >&2
        cat "$OUT/runs/$name.log" >&2
        exit 1
    }
done
echo "coverage: the shipped scenarios ran; now the default sweep"
"$SIM" sweep --coverage "$OUT/runs/sweep.info" "$IMAGE" >"$OUT/runs/sweep.txt"
"$SIM" coverage-merge "$OUT/firmware.info" "$OUT"/runs/*.info >/dev/null
genhtml --branch-coverage --ignore-errors source --quiet --title "pulsemeter firmware" \
    --output-directory "$OUT/html" "$OUT/firmware.info" 2>"$OUT/genhtml.log" || {
    cat "$OUT/genhtml.log" >&2
    exit 1
}
lcov --rc lcov_branch_coverage=1 --summary "$OUT/firmware.info" 2>&1 | grep -v '^Reading'
echo "coverage: $OUT/firmware.info, the report in $OUT/html/index.html"

# The report as a browser shows it.
main=$(find "$OUT/html" -name main.cpp.gcov.html | head -n 1)
missed=$(find "$OUT/html" -name printf.cpp.gcov.html | head -n 1)
if [ -z "$main" ] || [ -z "$missed" ]; then
    echo "coverage: the report has no page for main.cpp or printf.cpp" >&2
    exit 1
fi
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox="--no-sandbox"  # Chromium's sandbox refuses root
browse() {
    # shellcheck disable=SC2086
    chromium --headless --disable-gpu --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --user-data-dir="$profile" $sandbox \
        --window-size=1200,1600 "$@" 2>/dev/null
}
check() {  # PAGE SHOT CLASS COLOUR: the DOM has lines of CLASS, the picture their colour
    page=$(realpath "$1")
    browse --dump-dom "file://$page" | grep -q "class=\"$3\"" || {
        echo "coverage: $1 shows no line of class $3" >&2
        exit 1
    }
    browse --screenshot="$2" "file://$page" >/dev/null
    python3 - "$2" "$4" <<'PY'
import struct, sys, zlib
path, colour = sys.argv[1], bytes.fromhex(sys.argv[2])
data = open(path, "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
assert depth == 8 and ctype in (2, 6), "unexpected PNG layout"
bpp = 3 if ctype == 2 else 4
raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
for y in range(height):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        p = a + b - c
        pred = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c
        line[i] = (line[i] + (0, a, b, (a + b) // 2, pred)[f]) & 255
    rows.append(line)
    prev = line
hits = sum(1 for line in rows for x in range(width) if line[x * bpp:x * bpp + 3] == colour)
if hits < 1000:
    sys.exit(f"coverage: {path} shows {hits} pixels of #{sys.argv[2]}")
PY
}
check "$main" "$OUT/main.png" lineCov cad7fe
check "$missed" "$OUT/printf.png" lineNoCov ff6230
echo "coverage: Chromium renders the report: $OUT/main.png (hit lines), $OUT/printf.png (missed lines)"
