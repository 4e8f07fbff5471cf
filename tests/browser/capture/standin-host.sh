#!/bin/sh
# LQ_BINARY=tests/browser/capture/standin-host.sh runs the capture tests against
# the stand-in instead of the program (development only).
exec node "$(dirname "$0")/standin-host.mjs"
