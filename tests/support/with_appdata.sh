#!/usr/bin/env bash
# with_appdata.sh COMMAND [ARGS...]: runs the command with APPDATA (where the library keeps its log
# configuration and logs) pointing at a fresh folder under the temporary folder, and removes the
# folder when the command ends, passed, failed or stopped; exits with the command's code.
set -u
appdata=$(mktemp -d "${TMPDIR:-/tmp}/ort_appdata_XXXXXX") || exit 1
trap 'rm -rf "$appdata"' EXIT
trap 'exit 143' TERM INT
APPDATA=$appdata "$@"
