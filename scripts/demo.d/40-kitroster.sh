#!/usr/bin/env bash
# Builds: corvantis-kitroster fake-openai
# Demonstration: the tool registry's smoke run (corvantis-kitroster) against the project's fake
# OpenAI-compatible service, which plays a model that calls the shipped calculator tool.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$(cd "$build/bin" && pwd)"
work="$(mktemp -d)"
source "$here/lib.sh"
start_fake_openai "$bin" "$here/kitroster_script.json" "$work"
trap 'kill $FAKE_PID 2>/dev/null || true; rm -rf "$work"' EXIT
# The program reads ./corvantis.toml; the provider is chosen there (not by the environment). The
# OpenAI client finds the fake service through OPENAI_BASE_URL in the environment (lib.sh).
printf 'LLM_PROVIDER = "openai"\n' > "$work/corvantis.toml"
echo
echo "=== Tool registry: corvantis-kitroster against a local fake model on port $FAKE_PORT"
(cd "$work" && env -u CV_CONFIG_FILE OPENAI_API_KEY=demo-placeholder-key \
   "$bin/corvantis-kitroster" 2>"$work/kitroster.log")
echo "(its log lines went to a file; the program logs at debug level by design)"
