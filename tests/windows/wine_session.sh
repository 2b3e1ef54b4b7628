#!/bin/sh
# wine_session.sh start|stop: the Wine prefix and the one wineserver that the Windows test executables share
# during a ctest run (WINEPREFIX and the rest come from the tests' environment). A persistent wineserver saves
# each test process the server's start; the prefix is made on the first start (about 13 s) and then reused.
# test_prefix.reg sets the prefix up for tests: the null graphics driver, so that programs can make windows (a
# message box, the window that receives taskkill's close request) and other programs can find them with no
# display; and a handler of http and https addresses that does not exist, since Wine's own would hand them to
# xdg-open on the Linux desktop (a test that opens addresses registers a stand-in of its own).
set -eu
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -k >/dev/null 2>&1 || true
    # A server asked to end may still hold the prefix for a moment; a new one must not meet it.
    wineserver -w >/dev/null 2>&1 || true
    # The wineserver holds every socket of the programs it serves: a scan has 8,192 connects in flight.
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    wineserver -p >/dev/null 2>&1 </dev/null
    wine wineboot -u >/dev/null 2>&1 </dev/null
    wine regedit /S "Z:$(dirname "$(realpath "$0")")/test_prefix.reg" >/dev/null 2>&1 </dev/null
    # The desktop process that wineboot started read its graphics driver before the settings came: a new server
    # starts a new one with them. Wine's services start with the session's first program, wineboot here: started
    # by a test, they would hold its output open, and ctest would wait for them.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    wineserver -p >/dev/null 2>&1 </dev/null
    wine wineboot >/dev/null 2>&1 </dev/null
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
