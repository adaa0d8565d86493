# Sourced by the shell tests of the tools: fail() ends the test with its
# reason and the output the test gathered, every *.out file in $work.
fail() {
    echo "FAIL: $*"
    for f in "$work"/*.out; do
        [ -e "$f" ] && { echo "--- $f"; cat "$f"; }
    done
    exit 1
}
