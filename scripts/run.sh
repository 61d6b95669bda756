#!/usr/bin/env bash
# Set-up as scripts/setup.sh, then starts the server on its default
# configuration in run/ (the folder of its own); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mkdir -p run
# The host and the libraries it loads (the server, the foundation, the kernel,
# and the report library when it is built).
cp -f build/bin/lserver run/
for lib in libLorandelServer.so libLShared.so liblkernel.so libLReport.so; do
  if [ -f "build/bin/$lib" ]; then cp -f "build/bin/$lib" run/; fi
done
cd run
# The default configuration enables the SSL port with dummy.pem and key.pem; make a
# throwaway self-signed pair for this folder when there is none.
if [ ! -f dummy.pem ] || [ ! -f key.pem ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out dummy.pem -days 365 \
    -subj "/CN=localhost" > /dev/null 2>&1
  chmod 600 key.pem
fi
exec ./lserver "${1:-lserver}"
