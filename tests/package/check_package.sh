#!/usr/bin/env bash
# Checks the Debian package that scripts/package built:
#   tests/package/check_package.sh DEB [--install]
# 1. its contents (dpkg-deb -c): the program, desktop entry, icon, AppStream metadata, manual
#    page and the engines' script; lintian, appstreamcli and desktop-file-validate on it;
# 2. with --install (changes the system: CI only): installs it with apt, starts the installed
#    program under Xvfb until its window appears, removes it and checks that none of its files
#    is left.
set -euo pipefail
deb=$(readlink -f "${1:?package file}")
install=${2:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/quorumledger ./usr/bin/quorumledger-engines \
    ./usr/share/applications/org.quorumledger.QuorumLedger.desktop \
    ./usr/share/icons/hicolor/scalable/apps/org.quorumledger.QuorumLedger.svg \
    ./usr/share/metainfo/org.quorumledger.QuorumLedger.metainfo.xml \
    ./usr/share/man/man1/quorumledger.1.gz ./usr/share/quorumledger/engines \
    ./usr/share/doc/quorumledger/copyright; do
    grep -qx "$path" <<<"$contents" || fail "$path is not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6widgets6 libavformat libpulse0 libqt6sql6-sqlite; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
echo "contents and dependencies: ok"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/org.quorumledger.QuorumLedger.desktop"
appstreamcli validate --no-net --explain \
    "$unpacked/usr/share/metainfo/org.quorumledger.QuorumLedger.metainfo.xml"
# Tags that remain, each explained in packaging/lintian-explained.txt.
lintian --fail-on error --suppress-tags-from-file "$(dirname "$0")/../../packaging/lintian-explained.txt" "$deb"
echo "validators: ok"

[ "$install" = --install ] || exit 0
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$deb" >/dev/null
installed=$(dpkg -L quorumledger)
run=$(mktemp -d)
log="$run/program.log"
XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run" \
    QL_SPEECH_ENDPOINTS=127.0.0.1:9 QL_LLM_ENDPOINTS=127.0.0.1:9 PULSE_SERVER="$run/none" \
    xvfb-run -a /usr/bin/quorumledger >"$log" 2>&1 &
runner=$!
shown=""
for _ in $(seq 1 120); do
    if grep -q "shown" "$log"; then shown=yes; break; fi
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.5
done
pkill -TERM -x quorumledger || true
wait "$runner" || true
[ -n "$shown" ] || { cat "$log"; apt-get remove -y -qq --purge quorumledger >/dev/null; fail "the installed program showed no window"; }
echo "installed program: $(grep -m1 shown "$log")"
apt-get remove -y -qq --purge quorumledger >/dev/null
left=""
while read -r path; do
    [ -f "$path" ] && left="$left $path"
done <<<"$installed"
[ -z "$left" ] || fail "left after removal:$left"
echo "install, start and removal: ok"
