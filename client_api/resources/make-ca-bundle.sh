#!/usr/bin/env bash
# Makes ca-bundle.pem, the public CA roots compiled into the library (written to the data
# directory as roots/cacert.pem), from Debian's ca-certificates package. The build reads only
# the committed file, so every build of a commit carries the same bytes; run this script to
# refresh the roots and commit its output. Needs the ca-certificates package.
set -euo pipefail
cd "$(dirname "$0")"

source_dir=/usr/share/ca-certificates/mozilla
version=$(dpkg-query -W -f='${Version}' ca-certificates)
made=$(date -u +%Y-%m-%dT%H:%M:%SZ)
out=ca-bundle.pem.tmp

{
  echo "## Made: $made"
  echo "## From: Debian ca-certificates $version ($source_dir)"
  echo "## By: client_api/resources/make-ca-bundle.sh"
  # Name order in the C locale, so the same package gives the same file.
  find "$source_dir" -maxdepth 1 -name '*.crt' -print0 | LC_ALL=C sort -z |
    while IFS= read -r -d '' file; do
      cat "$file"
      # Some files end without a line feed.
      [ -z "$(tail -c1 "$file")" ] || echo
    done
} >"$out"
mv "$out" ca-bundle.pem
echo "ca-bundle.pem: $(grep -c 'BEGIN CERTIFICATE' ca-bundle.pem) certificates, made $made"
