#!/usr/bin/env bash
# Makes the platform's built-in certificate data: the two root CAs and the two guest profiles.
#   client_api/resources/ca.crt, ca-2016.crt          root certificates (compiled into the library)
#   client_api/resources/guest*.crt, guest*.key       guest profiles (compiled into the library)
#   testing/pki/ca.key, ca-2016.key                   root keys, for the test doubles only
# Every run makes new keys; commit the output. Needs the openssl command.
set -euo pipefail
cd "$(dirname "$0")"
resources=$(pwd)
pki=$(cd ../../testing/pki && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/new"
: >"$work/index.txt"
cat >"$work/ca.cnf" <<CNF
[ ca ]
default_ca = tarvo_ca

[ tarvo_ca ]
dir           = $work
database      = \$dir/index.txt
new_certs_dir = \$dir/new
serial        = \$dir/serial
policy        = policy_any
unique_subject = no
copy_extensions = none
email_in_dn   = yes

[ policy_any ]
countryName      = optional
organizationName = optional
emailAddress     = optional

# Only the extensions named here: no key identifiers.
[ root_2008 ]
basicConstraints = CA:TRUE
subjectKeyIdentifier = none
authorityKeyIdentifier = none

[ root_2016 ]
basicConstraints = critical, CA:TRUE
keyUsage         = critical, keyCertSign, cRLSign
subjectKeyIdentifier = none
authorityKeyIdentifier = none
CNF

# issue NAME SERIAL MD START END [ca options...]
issue() {
  local name=$1 serial=$2 md=$3 start=$4 end=$5
  shift 5
  echo "$serial" >"$work/serial"
  openssl ca -batch -notext -preserveDN -config "$work/ca.cnf" -md "$md" \
    -startdate "$start" -enddate "$end" -in "$work/$name.csr" -out "$work/$name.crt" "$@" \
    2>"$work/$name.log" || { cat "$work/$name.log" >&2; exit 1; }
}

# Roots: X.509 v3, self-signed, SHA-1 with RSA.
openssl genrsa -out "$work/ca.key" 2048 2>/dev/null
openssl req -new -key "$work/ca.key" -subj "/C=DK/O=Tarvo" -out "$work/ca.csr"
issue ca 1001 sha1 080415113244Z 280410113244Z -selfsign -keyfile "$work/ca.key" \
  -extensions root_2008

openssl genrsa -out "$work/ca-2016.key" 4096 2>/dev/null
openssl req -new -key "$work/ca-2016.key" -subj "/C=DK/O=Tarvo NG" -out "$work/ca-2016.csr"
issue ca-2016 2001 sha1 160407183933Z 360402183933Z -selfsign -keyfile "$work/ca-2016.key" \
  -extensions root_2016

# Guest profiles: X.509 v1 (no extensions), 1024-bit RSA keys as PKCS#1 PEM.
openssl genrsa -traditional -out "$work/guest.key" 1024 2>/dev/null
openssl req -new -key "$work/guest.key" -subj "/emailAddress=guest" -out "$work/guest.csr"
issue guest 1002 sha1 130826142409Z 230824142409Z -cert "$work/ca.crt" -keyfile "$work/ca.key"

openssl genrsa -traditional -out "$work/guest-2016.key" 1024 2>/dev/null
openssl req -new -key "$work/guest-2016.key" -subj "/emailAddress=guest2" -out "$work/guest-2016.csr"
issue guest-2016 2002 sha256 180201184024Z 280130184024Z -cert "$work/ca-2016.crt" \
  -keyfile "$work/ca-2016.key"

for name in ca ca-2016 guest guest-2016; do
  openssl x509 -in "$work/$name.crt" -out "$resources/$name.crt"
done
cp "$work/guest.key" "$work/guest-2016.key" "$resources/"
openssl rsa -in "$work/ca.key" -traditional -out "$pki/ca.key" 2>/dev/null
openssl rsa -in "$work/ca-2016.key" -traditional -out "$pki/ca-2016.key" 2>/dev/null
chmod 600 "$pki/ca.key" "$pki/ca-2016.key"
echo "Wrote $resources/{ca,ca-2016,guest,guest-2016}.crt, guest{,-2016}.key and $pki/{ca,ca-2016}.key"
