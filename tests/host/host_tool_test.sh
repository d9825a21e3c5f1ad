#!/bin/sh
# The host tool as a user meets it: its help, its option errors, its command errors, and the
# lines it prints, against a stand-in library that records each call it gets.
# usage: host_tool_test.sh ENGINE_HOST STUB_LIBRARY
set -u
host=$1
stub=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }

# run NAME ARGS...: the tool's stdout, stderr and exit status go to $tmp/NAME.{out,err,rc}.
run() {
  name=$1; shift
  "$host" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null
  echo $? >"$tmp/$name.rc"
}
has() {  # has NAME out|err LINE: that exact line was printed
  grep -Fxq -- "$3" "$tmp/$1.$2" || { problem "$1: no line \"$3\" in std$2:"; cat "$tmp/$1.$2"; }
}
lacks() {  # lacks NAME out|err TEXT
  ! grep -Fq -- "$3" "$tmp/$1.$2" || { problem "$1: \"$3\" printed:"; cat "$tmp/$1.$2"; }
}
rc() { [ "$(cat "$tmp/$1.rc")" = "$2" ] || problem "$1: exit status $(cat "$tmp/$1.rc"), wanted $2"; }

# --help names every option and command, and exits 0.
run help --help
rc help 0
for word in --library --slots --run --log --help open connect select active blank format focus \
            distance button passcode refresh sleep wait-status close preview-size preview help quit \
            "status slot=S value=V (NAME)" "passcode-query slot=S id=ID"; do
  grep -Fq -- "$word" "$tmp/help.out" || problem "--help does not mention $word"
done

# Bad options: exit 2, nothing on stdout, one line on stderr with the reason.
i=0
while IFS='|' read -r args reason; do
  i=$((i + 1))
  # shellcheck disable=SC2086
  run "option$i" $args
  rc "option$i" 2
  [ ! -s "$tmp/option$i.out" ] || problem "$args: printed on stdout"
  [ "$(wc -l <"$tmp/option$i.err")" -eq 1 ] || problem "$args: not one line on stderr"
  grep -Fq -- "$reason" "$tmp/option$i.err" || { problem "$args: reason \"$reason\" missing:"; cat "$tmp/option$i.err"; }
done <<'EOT'
--slots abc|--slots: "abc" is not a number from 1 to 4
--slots 0|--slots: "0" is not a number from 1 to 4
--slots 5|--slots: "5" is not a number from 1 to 4
--slots|--slots needs an argument
--log=loud|--log: "loud" is not error, warning, info or debug
--bogus|unknown option --bogus
-x|unknown option -x
stray|unexpected argument "stray"
EOT

# Commands: refused ones say why and do not reach the library; good ones do.
run commands --library "$stub" --slots 2 --run "open; format 0 999; format 0 10; format 1 -1; active 99;
  active 1; connect 2 127.0.0.1; connect 1 phone.local:4699/4697; blank 2; blank 1; focus 0 x 0 1;
  focus 0 0.5 0.25 1; button 0 7 abc; button 0 7 5000; wait-status 0 9; sleep -1; close 4; close 1;
  preview-size 0 10; format 0; frobnicate 1; quit; open"
rc commands 0
has commands out "error format: resolution index \"999\" is not a whole number from 0 to 10"
has commands out "error format: resolution index \"-1\" is not a whole number from 0 to 10"
has commands out "error active: slot \"99\" is not a slot from 0 to 1"
has commands out "error connect: slot \"2\" is not a slot from 0 to 1"
has commands out "error blank: blank \"2\" is not a whole number from 0 to 1"
has commands out "error focus: x \"x\" is not a number"
has commands out "error button: value \"abc\" is not a whole number from -2147483648 to 2147483647"
has commands out "error wait-status: value \"9\" is not a whole number from -6 to 4"
has commands out "error sleep: seconds \"-1\" is not from 0 to 3600"
has commands out "error close: slot \"4\" is not a slot from 0 to 1"
has commands out "error preview-size: width \"0\" is not a whole number from 1 to 8192"
has commands out "error format: needs SLOT INDEX"
has commands out "error unknown command \"frobnicate\" (try \"help\")"
has commands out "status slot=0 value=0 (Idle)"
has commands out "bye"
has commands err "call ESetVideoFormat 0 10"
has commands err "call ESetActiveIdx 1"
has commands err "call EConnectAddress 1 phone.local:4699/4697"
has commands err "call ESetBlank 1"
has commands err "call EFocus 0 0.5 0.25 1"
has commands err "call ButtonEvent 0 7 5000"
has commands err "call SetCallback 1 all"
lacks commands err "call ESetVideoFormat 0 999"
lacks commands err "call ESetVideoFormat 1"
lacks commands err "call ESetActiveIdx 99"
lacks commands err "call EConnectAddress 2"
lacks commands err "call EUninitialize 4"
[ "$(grep -c '^call EUninitialize 1$' "$tmp/commands.err")" -eq 1 ] || problem "slot 1 not ended exactly once"
[ "$(grep -c '^call EOpen$' "$tmp/commands.err")" -eq 1 ] || problem "a command after quit ran"

# Open results and link states carry their names.
STUB_OPEN_RESULT=-3 run noCamera --library "$stub" --run "open; quit"
has noCamera out "status slot=0 value=-3 (NoCamera)"
STUB_OPEN_RESULT=3 run streaming --library "$stub" --run "open; quit"
has streaming out "status slot=0 value=3 (Streaming)"

# The passcode flow: the query shows the id the passcode command takes; the hash is handed back.
run passcode --library "$stub" --run "refresh; passcode a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 1234; refresh;
  passcode a0a1 1234; quit"
has passcode out "passcode-query slot=0 id=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf name=\"Stub phone\""
has passcode out "passcode-hash 1122334455667788"
has passcode out "error passcode: id \"a0a1\" is not 32 hex digits"
has passcode err "call ESetPasscode a0a1a2a3a4a5a6a7a8a9aaabacadaeaf 1234"
has passcode err "call passcode answer 0000000000000000"
has passcode err "call passcode answer 1122334455667788"

# --log routes the library's log lines; without it none are printed.
run logged --library "$stub" --log=warning --run "open; quit"
has logged out "log warning stub open"
run quiet --library "$stub" --run "open; quit"
lacks quiet out "log "

exit $fail
