#!/bin/sh
# Runs a test program against its own Xvfb server. The test programs clear DISPLAY for every
# test, so the server's display is handed over as ELVARIN_TEST_DISPLAY.
if ! command -v xvfb-run >/dev/null 2>&1; then
  exec "$@"
fi
exec xvfb-run -a sh -c 'ELVARIN_TEST_DISPLAY="$DISPLAY" exec "$@"' with_display "$@"
