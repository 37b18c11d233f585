#!/bin/sh
# Seeds for PipeFrameFuzz: a piece-size byte, a mode byte, then framed messages.
set -e
out="$1"
mkdir -p "$out"
# one 796-byte status record
{ printf '\007\001\034\003\000\000'; head -c 796 /dev/zero; } > "$out/status-record"
# an empty message, "Test Message", and a message cut short
printf '\003\000\000\000\000\000\014\000\000\000Test Message\010\000\000\000abc' > "$out/three"
# a length above the limit
printf '\001\001\001\000\100\006zz' > "$out/too-long"
