#!/bin/sh
# Rewrites the blocks of the documentation that show a command's output: each fenced block
# right after a line
#
#   <!-- output of: orvex-sim ARGS -->
#
# gets what `orvex-sim ARGS` prints now. tests/docs checks that every such block matches, so
# an option changed without its page fails the tests until this is run:
#
#   scripts/docs-help.sh [ORVEX_SIM]        default: build/host/orvex-sim
set -eu
cd "$(dirname "$0")/.."
SIM=${1:-build/host/orvex-sim}
if [ ! -x "$SIM" ]; then
    echo "docs-help: no $SIM; build it first (make all), or name another orvex-sim" >&2
    exit 2
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for page in README.md CONTRIBUTING.md $(find docs -name '*.md' | sort); do
    [ -f "$page" ] || continue
    grep -q '^<!-- output of: orvex-sim' "$page" || continue
    # Copies the page; after a marker and its opening fence, the command's output stands in
    # for whatever the block held.
    awk -v sim="$SIM" '
        skipping { if ($0 == "```") { print; skipping = 0 } ; next }
        want_fence {
            print
            want_fence = 0
            if ($0 == "```") {
                while ((command | getline line) > 0) print line
                close(command)
                skipping = 1
            }
            next
        }
        /^<!-- output of: orvex-sim.* -->$/ {
            args = $0
            sub(/^<!-- output of: orvex-sim/, "", args)
            sub(/ -->$/, "", args)
            command = sim args " 2>&1"
            want_fence = 1
        }
        { print }
    ' "$page" >"$tmp"
    if ! cmp -s "$tmp" "$page"; then
        cat "$tmp" >"$page"
        echo "docs-help: updated $page"
    fi
done
