#!/usr/bin/env bash
# Makes the peers' shared TLS identity: an EC P-256 key (PKCS#8 PEM, unencrypted) and a self-signed certificate
# for the name "localhost" that also serves as its own trust root. Every machine of one event must use the same
# pair: make it once and copy both files to each machine's identity folder.
#
#   scripts/make-identity.sh [--force] [DIR] [NAME]
#
# DIR defaults to build/release/src/app/identity (the folder beside the `vessiq` program); NAME defaults to
# "localhost" (tests pass other names to make certificates that peers must refuse). An existing pair is kept
# unless --force is given. Needs certtool (Debian gnutls-bin).
set -euo pipefail

force=0
if [ "${1:-}" = "--force" ]; then force=1; shift; fi
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/release/src/app/identity}
name=${2:-localhost}

if [ $force -eq 0 ] && [ -s "$dir/cert.pem" ] && [ -s "$dir/key.pem" ]; then
  echo "identity already present in $dir"
  exit 0
fi
mkdir -p "$dir"
umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --no-text --outfile "$tmp/ec.pem" 2>/dev/null
# --to-p8 with an empty password writes the plain "BEGIN PRIVATE KEY" form.
certtool --to-p8 --load-privkey "$tmp/ec.pem" --password= --no-text --outfile "$tmp/key.pem" </dev/null 2>/dev/null
cat >"$tmp/template" <<TPL
cn = "$name"
dns_name = "$name"
serial = $(od -An -N6 -tu8 /dev/urandom | tr -d " ")
expiration_days = 3650
ca
cert_signing_key
signing_key
tls_www_server
TPL
certtool --generate-self-signed --load-privkey "$tmp/key.pem" --template "$tmp/template" --no-text \
  --outfile "$tmp/cert.pem" 2>/dev/null
grep -q "BEGIN PRIVATE KEY" "$tmp/key.pem"
install -m 600 "$tmp/key.pem" "$dir/key.pem"
install -m 644 "$tmp/cert.pem" "$dir/cert.pem"
echo "made identity for \"$name\" in $dir"
