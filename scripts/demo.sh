#!/usr/bin/env bash
echo "The demo arrives with the control; nothing to run yet." >&2
exit 1
