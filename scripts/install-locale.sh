#!/usr/bin/env bash
# Makes the comma locale (de_DE.UTF-8) the tests run the programs under, so
# that no number of a log or of the record follows the locale's decimal sign.
set -euo pipefail
cd "$(dirname "$0")/.."
locale -a 2>/dev/null | grep -qix 'de_DE.utf8' && exit 0
bash scripts/install-missing.sh locales
if ! grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
  echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
fi
locale-gen >/dev/null
