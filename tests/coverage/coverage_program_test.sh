#!/bin/sh
# beamdraw-coverage as make coverage runs it: figures that did not reach standard output are
# a failure (exit 3), a message quoting a line of a list shows its control bytes as \xHH, the
# output of a merge is none of its runs, and a bad argument is exit 2.
set -u
tool=$1
folder=$2
mkdir -p "$folder"
printf 'TN:image\nSF:/src/a.c\nDA:1,1\nend_of_record\n' > "$folder/run.info"
printf 'a.c:1 \033[2J the screen cleared\n' > "$folder/list.txt"
fail=0

timeout -k 5 20 "$tool" compare --sources /src "$folder/run.info" "$folder/run.info" > /dev/full 2> "$folder/err"
code=$?
[ $code -eq 3 ] || { echo "compare into a full disk: exit $code, not 3"; fail=1; }
grep -q 'standard output could not be written' "$folder/err" || { echo "not said:"; cat "$folder/err"; fail=1; }

timeout -k 5 20 "$tool" check --sources /src --unreachable "$folder/list.txt" "$folder/run.info" > /dev/null 2> "$folder/err"
code=$?
[ $code -eq 2 ] || { echo "a bad list line: exit $code, not 2"; fail=1; }
if grep -q "$(printf '\033')" "$folder/err" || ! grep -qF '\x1B[2J' "$folder/err"; then
    echo "the list's escape not shown as \\x1B:"; od -c "$folder/err"; fail=1
fi
# Quoted once: a tracefile's bytes shown as \xHH, not that escaped again (\\xHH).
printf 'TN:image\n\033[2J:x\n' > "$folder/binary.info"
timeout -k 5 20 "$tool" compare --sources /src "$folder/binary.info" "$folder/run.info" > /dev/null 2> "$folder/err"
if ! grep -qF '\x1B[2J' "$folder/err" || grep -qF '\\x1B' "$folder/err"; then
    echo "the tracefile's escape not shown once as \\x1B:"; cat "$folder/err"; fail=1
fi
cp "$folder/run.info" "$folder/total.info"
timeout -k 5 20 "$tool" merge --image /nonexistent.elf --output "$folder/total.info" "$folder/./total.info" 2> "$folder/err"
code=$?
[ $code -eq 2 ] && grep -q 'is the --output' "$folder/err" || { echo "the output among the runs: exit $code"; cat "$folder/err"; fail=1; }

timeout -k 5 20 "$tool" compare --no-such-option 2> /dev/null
code=$?
[ $code -eq 2 ] || { echo "an unknown option: exit $code, not 2"; fail=1; }
exit $fail
