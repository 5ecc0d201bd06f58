#!/bin/sh
# Validates one GenApi document against the GenApi 1.1 schema.  Exit 77 tells ctest the check was
# skipped because the schema or the validator is missing on this machine.
schema="$1"
document="$2"
if [ ! -f "$schema" ]; then
    echo "skipped: GenApi schema not found at $schema"
    exit 77
fi
if ! command -v xmllint >/dev/null 2>&1; then
    echo "skipped: xmllint not installed (Debian package libxml2-utils)"
    exit 77
fi
exec xmllint --noout --schema "$schema" "$document"
