#!/usr/bin/env bash
# scripts/bench-smoke against stand-ins for the four benchmarks, each printing what a run
# prints (or what a broken one does): a table of cases, each with the benchmarks that the smoke
# run must find at fault. Every benchmark runs in every case, and each one found at fault has
# its log printed after the reason.
# Usage: BenchSmokeTest.sh <path of scripts/bench-smoke>
set -uo pipefail
smoke=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/bench"

history_output() {
    [ "$1" = history-measured-nothing ] || [ "$1" = nothing-measured ] && return
    cat <<'EOF'
append/10000/encrypted/real_time                         2.81 ms         2.08 ms           10
append/10000/plain/real_time                             2.02 ms         1.27 ms           13
append/10000/unkeyed/real_time                           1.27 ms        0.782 ms           15
search_fulltext/10000/encrypted/real_time               0.750 ms        0.751 ms           16
search_fulltext/10000/plain/real_time                    1.46 ms         1.46 ms           14
append/100000/encrypted/real_time                        6.89 ms         5.01 ms            3
append/100000/plain/real_time                            2.11 ms         1.70 ms            9

Encrypted history against the same statements on plain SQLite (median real time per call, ms)
operation                  turns    encrypted        plain   ratio  <=1.3x |      unkeyed   ratio
append                     10000        2.807        2.019   1.39x      NO |        1.269   2.21x
EOF
    [ "$1" = history-row-missing ] ||
        echo "search_fulltext            10000        0.750        1.464   0.51x     yes |            -       -"
    cat <<'EOF'
append                    100000        6.892        2.107   3.27x      NO |            -       -

plain: the same statements on Debian's libsqlite3 (the baseline); unkeyed: the same statements on
EOF
}

portal_output() {
    [ "$1" = nothing-measured ] && return
    cat <<'EOF'
PageRoundTrip/nativeHistoryStatus/iterations:1/manual_time       1227 ms          373 ms            1 p50_us=880
BareCall/nativeHistoryStatus/iterations:1/manual_time            72.0 ms         69.2 ms            1 p50_us=53.381
PageRoundTrip/historyAppendTurn/iterations:1/manual_time         3115 ms          426 ms            1 p50_us=1.94k

1000 calls each; the page's clock steps by 20.0 us; the binding check took 129.7 ms on the main thread
method                    page p50 us    page p99 us    bare p50 us    bare p99 us
nativeHistoryStatus             880.0         7380.0           53.4          414.8
EOF
    if [ "$1" = portal-row-empty ]; then
        echo "historyAppendTurn                 0.0            0.0            0.0            0.0"
    else
        echo "historyAppendTurn              1940.0        15440.0          755.0         3387.0"
    fi
}

startup_output() {
    [ "$1" = startup-no-table ] || [ "$1" = nothing-measured ] && { echo "startup_bench: the portal never loaded" >&2; return; }
    echo "Start-up, from the start of the program (ms): median of 5, then every run"
    echo "bare GtkApplication window, first frame (its label)           721.8    1386.3 721.8 684.0 631.7 1035.7"
    if [ "$1" = startup-runs-missing ]; then
        echo "VORLIiOS, first frame of the sign-in form                    1934.2    2178.5 1513.0"
    else
        echo "VORLIiOS, first frame of the sign-in form                    1934.2    2178.5 1513.0 1379.1 2168.9 1934.2"
    fi
}

hold_output() {
    [ "$1" = nothing-measured ] && { echo "input_hold_bench: the page did not load" >&2; return; }
    echo "run 1, case 6, busy page, hold off: the entry got nothing and the page the keys page:x page:y page:z"
    echo
    echo "Input through the web view's hold, on and off (ms from an event made to its effect)"
    [ "$1" = hold-no-load ] ||
        echo "1 run of a quick check; load average 2.18 4.91 3.44 at the start, 8.70 5.78 3.81 at the end; the busy page's first Tab takes 700 ms"
    cat <<'EOF'
case input                                    page    on med   on max  off med  off max landed on landed off
1    native button, clicks 1 s apart          idle       1.1      1.1      1.0      1.1       yes        yes
1    native button, clicks 1 s apart          busy     606.3    606.9      1.0      1.0       yes        yes
2    page button, clicks 1 s apart            idle       4.8      5.2      3.6      3.9       yes        yes
2    page button, clicks 1 s apart            busy     610.1    612.5    306.0    609.4       yes        yes
3    native button, presses 430 ms apart      idle      22.6     43.6      1.3      1.4       yes        yes
3    native button, presses 430 ms apart      busy     624.2    645.7      1.0      1.3       yes        yes
4    click a field, key; other field, key     idle       4.2      5.6      3.1      4.1       yes        yes
4    click a field, key; other field, key     busy     572.3    609.1      3.4    505.0       yes         no
5a   key 30 ms after a click, pointer still   idle       5.5      8.1      4.3      6.7       yes        yes
5a   key 30 ms after a click, pointer still   busy     606.2    606.6    594.2    613.0       yes        yes
5b   key 30 ms after a click, pointer on      idle       3.3      4.6      4.2      4.4       yes        yes
EOF
    [ "$1" = hold-row-missing ] ||
        echo "5b   key 30 ms after a click, pointer on      busy     608.8    613.0    596.0    616.1       yes        yes"
    if [ "$1" = hold-row-cut ]; then
        echo "6    Tab out of the page, keys in the entry   idle       2.9      2.9"
    else
        echo "6    Tab out of the page, keys in the entry   idle       2.9      2.9        -        -        no         no"
    fi
    cat <<'EOF'
6    Tab out of the page, keys in the entry   busy     609.9    609.9    606.0    606.0        no         no
7    native click once a held click is in     idle       6.1      6.1     10.1     10.1       yes        yes
7    native click once a held click is in     busy     666.9    666.9      1.1      1.1       yes        yes

EOF
}

# A stand-in: prints its output for the case, then ends as the case says.
stand_in() {
    local name=$1 function=$2
    cat >"$work/build/bench/$name" <<EOF
#!/usr/bin/env bash
$(declare -f "$function")
case=\$(cat "$work/case")
$function "\$case"
echo "$name ran the case \$case" >&2
[ "\$case" = $name-crashes ] && kill -SEGV \$\$
[ "\$case" = $name-fails ] && exit 1
exit 0
EOF
    chmod +x "$work/build/bench/$name"
}
stand_in history_bench history_output
stand_in portal_bridge_bench portal_output
stand_in startup_bench startup_output
stand_in input_hold_bench hold_output

# Each case with the one benchmark the smoke run must name as failed ("-": none, and it passes).
cases=(
    "all-well -"
    "history_bench-crashes history_bench"
    "history-row-missing history_bench"
    "portal_bridge_bench-fails portal_bridge_bench"
    "portal-row-empty portal_bridge_bench"
    "startup_bench-crashes startup_bench"
    "startup-no-table startup_bench"
    "startup-runs-missing startup_bench"
    "history-measured-nothing history_bench"
    "input_hold_bench-crashes input_hold_bench"
    "input_hold_bench-fails input_hold_bench"
    "hold-row-missing input_hold_bench"
    "hold-row-cut input_hold_bench"
    "hold-no-load input_hold_bench"
    "nothing-measured history_bench portal_bridge_bench startup_bench input_hold_bench"
)
failures=0
for entry in "${cases[@]}"; do
    read -r name expected <<<"$entry"
    echo "$name" >"$work/case"
    status=0
    "$smoke" "$work/build" >"$work/output" 2>&1 || status=$?
    named=$(sed -n 's/^bench-smoke: \([a-z_]*\) FAILED: .*/\1/p' "$work/output" | tr '\n' ' ' | sed 's/ $//')
    if [ "$expected" = - ]; then
        want_status=0 want_named=""
    else
        want_status=1 want_named=$expected
    fi
    problems=()
    for bench in history_bench portal_bridge_bench startup_bench input_hold_bench; do
        grep -q "^bench-smoke: $bench ended with status" "$work/output" || problems+=("$bench did not run")
    done
    for bench in $want_named; do
        grep -qxF "    $bench ran the case $name" "$work/output" || problems+=("no log of $bench")
    done
    if [ "$status" -ne "$want_status" ] || [ "$named" != "$want_named" ] || [ "${#problems[@]}" -gt 0 ]; then
        echo "case $name: bench-smoke ended with $status naming [$named] as failed," \
             "expected $want_status naming [$want_named]$(printf '; %s' "${problems[@]}"); it said:"
        cat "$work/output"
        failures=$((failures + 1))
    else
        echo "case $name: $status, [$named] failed, as expected"
    fi
done
echo "$((${#cases[@]} - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
