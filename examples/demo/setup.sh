#!/bin/sh
# Post-install step: runs in the install directory with INSTALL_ROOT exported.
cat > "$INSTALL_ROOT/etc/installed-at" <<INFO
root=$INSTALL_ROOT
edition=$KELVO_EDITION
INFO
echo "Setup: recorded the installation in $INSTALL_ROOT/etc/installed-at"
