#!/usr/bin/env bash
# Makes a throw-away test CA and the certificates the TLS tests need in DIR:
#   ca.pem / ca.key                 the test CA (the one clients are given)
#   server.pem / server.key         localhost, *.localhost, *.s3.localhost and
#                                   127.0.0.1, valid (TLS libraries refuse a
#                                   wildcard over one label, so host-style
#                                   buckets use NAME.s3.localhost)
#   expired.pem / expired.key       same names, validity long past
#   wronghost.pem / wronghost.key   valid, but only for wrong-host.invalid
#   unknown-ca.pem / unknown-ca.key a second CA that no client trusts
#   unknown.pem / unknown.key       localhost names, signed by the unknown CA
# Safe to run concurrently and repeatedly: an existing complete set that is
# not about to expire is kept.
# Usage: make-test-ca.sh DIR
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

exec 9>"$dir/.lock"
flock 9

if [[ -f "$dir/.complete" ]] && openssl x509 -in "$dir/server.pem" -noout -checkend 86400 >/dev/null 2>&1; then
  exit 0
fi
rm -f "$dir/.complete"

work=$(mktemp -d "$dir/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# new_ca NAME SUBJECT: a self-signed CA certificate NAME.pem with key NAME.key.
new_ca() {
  local name=$1 subject=$2
  new_key "$work/$name.key"
  openssl req -new -x509 -key "$work/$name.key" -out "$work/$name.pem" -days 3650 -sha256 \
    -subj "$subject" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
  mkdir -p "$work/$name.db"
  : >"$work/$name.db/index.txt"
  openssl rand -hex 16 >"$work/$name.db/serial"
}

# sign CA NAME SAN START END: a server certificate NAME.pem (key NAME.key)
# for the subjectAltNames SAN, valid from START to END (openssl ca dates).
sign() {
  local ca=$1 name=$2 san=$3 start=$4 end=$5
  new_key "$work/$name.key"
  openssl req -new -key "$work/$name.key" -out "$work/$name.csr" -subj "/O=KD test/CN=$name"
  cat >"$work/$name.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $work/$ca.db/index.txt
serial = $work/$ca.db/serial
new_certs_dir = $work/$ca.db
certificate = $work/$ca.pem
private_key = $work/$ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $san
CNF
  openssl ca -batch -notext -config "$work/$name.cnf" -extensions server \
    -startdate "$start" -enddate "$end" -in "$work/$name.csr" -out "$work/$name.pem" 2>/dev/null
}

now=$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+365 days' +%Y%m%d%H%M%SZ)
local_names="DNS:localhost,DNS:*.localhost,DNS:*.s3.localhost,IP:127.0.0.1"

new_ca ca "/O=KD test/CN=KD test CA"
new_ca unknown-ca "/O=KD test/CN=KD unknown CA"
sign ca server "$local_names" "$now" "$later"
sign ca expired "$local_names" 20200101000000Z 20200201000000Z
sign ca wronghost "DNS:wrong-host.invalid" "$now" "$later"
sign unknown-ca unknown "$local_names" "$now" "$later"

for f in ca unknown-ca server expired wronghost unknown; do
  chmod 644 "$work/$f.pem"
  mv -f "$work/$f.pem" "$work/$f.key" "$dir/"
done
touch "$dir/.complete"
