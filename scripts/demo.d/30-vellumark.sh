#!/usr/bin/env bash
# Builds: corvantis-vellumark fake-milvus
# Milvus provider smoke test against the project's fake Milvus REST v2 server on 127.0.0.1.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="$root/$build/bin"
if [[ ! -x "$bin/fake-milvus" || ! -x "$bin/corvantis-vellumark" ]]; then
  echo "(vellumark demo skipped: build with tests to get fake-milvus)"
  exit 0
fi
echo "--- Milvus provider smoke test against the fake Milvus server ---"
coproc FAKE { exec "$bin/fake-milvus"; }
trap 'kill "$FAKE_PID" 2>/dev/null || true' EXIT
read -r line <&"${FAKE[0]}"
uri="${line#listening on }"
work="$(mktemp -d)"
# No settings file and no embedding service: the provider runs on hash embeddings.
(cd "$work" && env -u CV_CONFIG_FILE -u OPENAI_API_KEY -u CV_OPENAI_API_KEY MILVUS_URI="$uri" \
  "$bin/corvantis-vellumark" --org demo_org --text "Corvantis keeps organisation memories in Milvus" --query "memories")
rm -rf "$work"
