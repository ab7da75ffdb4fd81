#!/usr/bin/env bash
# Signs the kernel image with the package's test certificate, which it makes
# with openssl on first use, and checks the signature with osslsigncode.
#
#   sign.sh KEY_DIR UNSIGNED_IMAGE SIGNED_IMAGE CERTIFICATE_OUT
#
# KEY_DIR keeps the test key and certificate (PEM, and both as a .pfx with an
# empty password) between builds; the key never goes into the package. CERTIFICATE_OUT receives the certificate in DER
# form (.cer), for the test machine's certificate stores.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 KEY_DIR UNSIGNED_IMAGE SIGNED_IMAGE CERTIFICATE_OUT" >&2
  exit 2
fi
key_dir=$1 unsigned=$2 signed=$3 certificate_out=$4
key=$key_dir/zetro-test.key
certificate=$key_dir/zetro-test.crt

mkdir -p "$key_dir"
if [ ! -s "$key" ] || [ ! -s "$certificate" ]; then
  openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 3650 \
    -subj "/CN=Zetro Test Signing (not for production)" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" \
    -keyout "$key.new" -out "$certificate.new" 2>/dev/null
  mv "$key.new" "$key"
  mv "$certificate.new" "$certificate"
  # For signing a catalog with the same certificate on a Windows machine.
  openssl pkcs12 -export -inkey "$key" -in "$certificate" -passout pass: -out "$key_dir/zetro-test.pfx"
fi
openssl x509 -in "$certificate" -outform DER -out "$certificate_out"

rm -f "$signed"
osslsigncode sign -certs "$certificate" -key "$key" -h sha256 -n "Zetro RAID controller miniport" \
  -in "$unsigned" -out "$signed" >/dev/null
osslsigncode verify -CAfile "$certificate" -in "$signed" >/dev/null
