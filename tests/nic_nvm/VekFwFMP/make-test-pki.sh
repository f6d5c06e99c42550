#!/usr/bin/env bash
# Makes the FMP tests' certificates in the directory $1: a root CA, a sub-CA
# under it and a signer under the sub-CA (chain.pem: the signer and the
# sub-CA), and a foreign root with its own signer. EC keys, each made with
# its request. Test only: the subjects say so, and nothing here is kept.
set -euo pipefail
mkdir -p "$1"
cd "$1"
rm -f complete
ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n' > leaf.ext
root() {
  openssl req -x509 $ec -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2/O=Test only - never ship" 2>/dev/null
}
issue() {
  openssl req -new $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$5" -out "$1.pem" -days 3650 \
    -extfile "$4" 2>/dev/null
}
root root "FMP Test Root"
issue sub root "FMP Test Sub CA" ca.ext 2
issue signer sub "FMP Test Signer" leaf.ext 3
cat signer.pem sub.pem > chain.pem
root foreign "FMP Foreign Root"
issue foreignsigner foreign "FMP Foreign Signer" leaf.ext 4
touch complete
