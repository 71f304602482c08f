#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest (the cross build's emulator).
# Wine now and then fails to start a program at all: status 1, no output, a
# few hundredths of a second. A test run has its tries from ctest --repeat,
# but the listing of a test program's tests, which ctest asks for before it
# runs them, has none, and one failed start there stops the whole run; a
# listing, which changes nothing, is therefore tried three times.
export WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
if [[ " $* " != *" --gtest_list_tests "* ]]; then
  exec wine "$@"
fi
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
for try in 1 2 3; do
  if wine "$@" >"$listing"; then
    cat "$listing"
    exit 0
  fi
  echo "wine-run.sh: listing the tests of $1 failed (try $try of 3)" >&2
done
cat "$listing"
exit 1
