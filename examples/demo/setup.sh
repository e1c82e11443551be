#!/bin/sh
# Post-install step: runs in the install directory with INSTALL_ROOT exported.
# Shell built-ins only, so that it also runs where a lone shell is all there is.
printf 'root=%s\nedition=%s\n' "$INSTALL_ROOT" "$KELVO_EDITION" > "$INSTALL_ROOT/etc/installed-at"
echo "Setup: recorded the installation in $INSTALL_ROOT/etc/installed-at"
