#!/usr/bin/env bash
# scripts/sign-windows on a copy of updater.exe with a self-made code-signing certificate: the
# signature verifies, it covers the version information (a changed byte of it fails the check,
# the resources are the same bytes as before signing), and a wrong password changes nothing.
#
# Usage: test_sign_windows.sh UPDATER_EXE SIGN_WINDOWS_SCRIPT
set -euo pipefail
exe=$1
sign=$2
command -v osslsigncode >/dev/null || { echo "SKIP: no osslsigncode"; exit 77; }
# Revocation lists are not this test's matter (and 2.5, Debian 12's, has no such option).
verify=(osslsigncode verify -CAfile)
osslsigncode verify --help 2>&1 | grep -q -- -ignore-cdp && verify=(osslsigncode verify -ignore-cdp -CAfile)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

echo "--- a self-signed code-signing certificate, PKCS#12 with a password"
printf 'test password 测试\n' >"$work/password"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj "/CN=Updater Test Signer/O=KARVO test" -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" \
    -passout "file:$work/password"

cp "$exe" "$work/unsigned.exe"
cp "$exe" "$work/updater.exe"
! "${verify[@]}" "$work/cert.pem" -in "$work/unsigned.exe" >/dev/null 2>&1 ||
    fail "an unsigned file verifies"

echo "--- a wrong password signs nothing and changes nothing"
printf 'not it\n' >"$work/wrong"
! "$sign" "$work/cert.p12" "$work/wrong" "$work/updater.exe" >"$work/wrong.log" 2>&1 ||
    fail "signed with a wrong password"
cmp -s "$work/updater.exe" "$work/unsigned.exe" || fail "a failed signing changed the file"

echo "--- signed"
"$sign" "$work/cert.p12" "$work/password" "$work/updater.exe" || fail "scripts/sign-windows failed"
cmp -s "$work/updater.exe" "$work/unsigned.exe" && fail "the file was not changed"
"${verify[@]}" "$work/cert.pem" -in "$work/updater.exe" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "the signature does not verify"; }
grep -q 'Updater Test Signer' "$work/verify.log" || fail "not signed by the test certificate"
grep -qi 'sha256' "$work/verify.log" || fail "not a SHA-256 signature"

echo "--- the signature covers the version information"
# The same resources, byte for byte, and the version strings among them.
section() { i686-w64-mingw32-objcopy -O binary --only-section="$2" "$1" "$3"; }
section "$work/unsigned.exe" .rsrc "$work/rsrc.before"
section "$work/updater.exe" .rsrc "$work/rsrc.after"
[ -s "$work/rsrc.after" ] || fail "no resources in the signed file"
cmp -s "$work/rsrc.before" "$work/rsrc.after" || fail "signing changed the resources"
# Where the UTF-16 text $2 (how resources hold their strings) starts in file $1, or -1.
offset_of() {
    python3 -c 'import sys; print(open(sys.argv[1], "rb").read().find(sys.argv[2].encode("utf-16-le")))' "$1" "$2"
}
for text in FileVersion 程序升级 KARVO; do
    [ "$(offset_of "$work/rsrc.after" "$text")" -ge 0 ] || fail "the version information lacks $text"
done
# One letter of the file description changed: the signature no longer verifies.
offset=$(offset_of "$work/updater.exe" 程序升级)
[ "$offset" -ge 0 ] || fail "the file description is not in the signed file"
cp "$work/updater.exe" "$work/tampered.exe"
printf 'B' | dd of="$work/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
! "${verify[@]}" "$work/cert.pem" -in "$work/tampered.exe" >"$work/tampered.log" 2>&1 ||
    fail "a changed version text still verifies"
grep -q MISMATCH "$work/tampered.log" || { cat "$work/tampered.log"; fail "not refused for its digest"; }
echo "PASS: signed by the test certificate, SHA-256, resources unchanged and covered, wrong password refused"
