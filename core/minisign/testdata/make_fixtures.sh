#!/usr/bin/env bash
# Regenerates the signature fixtures with Debian's minisign tool. The secret keys are thrown
# away; only the public keys, the data and the signatures are kept.
#   signer.pub / other.pub      two key pairs made without a password (-G -W)
#   data.bin                    4 KiB of random bytes
#   data.bin.prehashed.minisig  default (prehashed, "ED") signature with a version field
#   data.bin.legacy.minisig     legacy ("Ed") signature (-l) of the same data
#   empty.bin.minisig           prehashed signature of an empty file, empty-looking comment
#   data.bin.other.minisig      signature by the other key
#   tampered-comment.minisig    the prehashed signature with one character of its comment changed
# Every good signature is checked with minisign -V, every bad one must fail there too.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

minisign -G -W -f -p signer.pub -s "$work/signer.key" -c "elvarin release signer" >/dev/null
minisign -G -W -f -p other.pub -s "$work/other.key" -c "someone else" >/dev/null
head -c 4096 /dev/urandom > data.bin
: > empty.bin

comment=$(printf 'timestamp:1765791234\tfile:elvarin-0.12.0-setup.exe\tversion:0.12.0')
minisign -S -s "$work/signer.key" -m data.bin -x data.bin.prehashed.minisig -t "$comment" >/dev/null
minisign -S -l -s "$work/signer.key" -m data.bin -x data.bin.legacy.minisig -t "$comment" >/dev/null
minisign -S -s "$work/signer.key" -m empty.bin -x empty.bin.minisig -t "version" >/dev/null
minisign -S -s "$work/other.key" -m data.bin -x data.bin.other.minisig -t "$comment" >/dev/null

# One character of the trusted comment changed ("0.12.0" -> "0.12.1").
sed '3s/version:0\.12\.0/version:0.12.1/' data.bin.prehashed.minisig > tampered-comment.minisig

for s in data.bin.prehashed.minisig data.bin.legacy.minisig; do
  minisign -V -q -p signer.pub -m data.bin -x "$s"
done
minisign -V -q -p signer.pub -m empty.bin -x empty.bin.minisig
if minisign -V -q -p signer.pub -m data.bin -x tampered-comment.minisig 2>/dev/null; then
  echo "minisign accepted the tampered comment" >&2; exit 1
fi
if minisign -V -q -p signer.pub -m data.bin -x data.bin.other.minisig 2>/dev/null; then
  echo "minisign accepted another key's signature" >&2; exit 1
fi
cp data.bin "$work/tampered.bin"
printf '\x00' | dd of="$work/tampered.bin" bs=1 seek=100 conv=notrunc status=none
if minisign -V -q -p signer.pub -m "$work/tampered.bin" -x data.bin.prehashed.minisig 2>/dev/null; then
  echo "minisign accepted tampered data" >&2; exit 1
fi
echo "fixtures written"
