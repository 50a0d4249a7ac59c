#!/bin/sh
# Stands in for the 7z tool beside one test executable, so that the tests can
# see how the installer step treats a failing tool and one ended by a signal.
case "$OI_FAKE_7Z_MODE" in
  exit2) echo "ERROR: Data Error : fake archive"; exit 2 ;;
  signal) kill -KILL $$ ;;
esac
exit 0
