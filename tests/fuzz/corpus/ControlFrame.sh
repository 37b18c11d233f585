#!/bin/sh
# Seeds for ControlFrameFuzz: a piece-size byte, then frames of requests and answers.
set -e
out="$1"
mkdir -p "$out"
printf '\005\005\000\000\000QUERY\013\000\000\000CONTROL 128' > "$out/requests"
a='OK state=4 accepted=3 exit=0 specific=0 checkpoint=0 waithint=0 pid=1234 lastcontrol=0'
printf '\377\126\000\000\000%s' "$a" > "$out/answer"
printf '\002\000\000\000\000' > "$out/zero-length"
