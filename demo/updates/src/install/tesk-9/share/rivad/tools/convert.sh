#!/bin/sh
# Converts rivad input files of the legacy format to the current one.
sed -e 's/^CYC /cycles /' -e 's/^DMP /damping /' "$@"
