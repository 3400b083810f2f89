#!/usr/bin/env bash
# Installs what is missing, builds the receiver and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_TESTS=OFF -DKEL_BENCH=OFF
cmake --build "$top/build" --target KEL_Receiver
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi
exec "$top/build/bin/KEL_Receiver" "$@"
