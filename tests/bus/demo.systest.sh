#!/usr/bin/env bash
# The README's demo on the test bus, with this build's programs and simulators: every step must pass.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "$here/../../scripts/demo-bus" "$(dirname "$TOOLS_DIR")"
