#!/usr/bin/env bash
# Builds the Debian package from the build folder's install rules, inspects it, installs it into a
# throw-away root and runs vettra-cli from there.
# Usage: check-deb.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
out=$(mktemp -d "$build/test-output/deb-XXXXXX")
trap 'rm -rf "$out"' EXIT
problems=()
problem() { problems+=("$*"); }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
    cat "$out/cpack.log"; echo "cpack failed"; exit 1; }
deb=$out/vettra_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls -l "$out"; echo "no $deb"; exit 1; }

# Every file in its Debian place, with the owner and the mode Debian expects.
contents=$(dpkg-deb --contents "$deb")
while read -r mode path; do
    line=$(grep -E " \./$path\$" <<<"$contents" || true)
    if [ -z "$line" ]; then
        problem "missing: /$path"
    elif [[ $line != "$mode root/root "* ]]; then
        problem "not $mode root/root: $line"
    fi
done <<'EOF'
-rwxr-xr-x usr/bin/vettra
-rwxr-xr-x usr/bin/vettra-cli
-rw-r--r-- usr/share/applications/vettra.desktop
-rw-r--r-- usr/share/icons/hicolor/scalable/apps/vettra.svg
-rw-r--r-- usr/share/vettra/translations/vettra_en.qm
-rw-r--r-- usr/share/man/man1/vettra.1.gz
-rw-r--r-- usr/share/man/man1/vettra-cli.1.gz
-rw-r--r-- usr/share/bash-completion/completions/vettra-cli
-rw-r--r-- usr/share/zsh/vendor-completions/_vettra-cli
-rw-r--r-- usr/share/fish/vendor_completions.d/vettra-cli.fish
-rw-r--r-- usr/share/metainfo/app.vettra.Vettra.metainfo.xml
-rw-r--r-- usr/share/doc/vettra/copyright
-rw-r--r-- usr/share/doc/vettra/changelog.gz
EOF
# Nothing outside /usr, and every directory as Debian expects it.
outside=$(grep -vE ' \./(usr/.*)?$' <<<"$contents" || true)
[ -z "$outside" ] || problem "outside /usr: $outside"
dirs=$(grep -E '^d' <<<"$contents" | grep -vE '^drwxr-xr-x root/root ' || true)
[ -z "$dirs" ] || problem "directories: $dirs"

# The control fields: the library dependencies worked out from the binaries, the tools the list
# falls back to as recommendations.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vettra ] || problem "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || problem "Version: $(field Version)"
for lib in libc6 libqt6core6 libqt6widgets6 libqt6dbus6; do
    grep -qE "(^|, )$lib( |,|$)" <<<"$(field Depends)" || problem "Depends lacks $lib: $(field Depends)"
done
for tool in lsof procps; do
    grep -qE "(^|, )$tool(,|$)" <<<"$(field Recommends)" || problem "Recommends lacks $tool: $(field Recommends)"
done

# lintian: no errors (warnings are printed for the reader).
if ! lintian --fail-on error "$deb" >"$out/lintian" 2>&1; then
    problem "lintian reports errors:
$(cat "$out/lintian")"
fi
cat "$out/lintian"

# Installed with dpkg into an empty root of its own (its dependencies are the host's), then run.
root=$out/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
if ! dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
        --log="$out/dpkg.log" -i "$deb" >"$out/dpkg.out" 2>&1; then
    problem "dpkg --root -i failed:
$(cat "$out/dpkg.out")"
else
    status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' vettra)
    [ "$status" = "install ok installed $version" ] || problem "dpkg-query: $status"
    said=$("$root/usr/bin/vettra-cli" --version 2>&1) || problem "installed vettra-cli --version failed: $said"
    [ "$said" = "vettra-cli $version" ] || problem "installed vettra-cli --version said: $said"
    # Removing the package takes every file it brought.
    dpkg --root="$root" --force-not-root --force-script-chrootless --log="$out/dpkg.log" \
        --purge vettra >>"$out/dpkg.out" 2>&1 || problem "dpkg --purge failed: $(cat "$out/dpkg.out")"
    left=$(find "$root/usr" -type f 2>/dev/null || true)
    [ -z "$left" ] || problem "left after purge: $left"
fi

if [ ${#problems[@]} -gt 0 ]; then
    printf 'PROBLEM: %s\n' "${problems[@]}"
    exit 1
fi
echo "package $deb: contents, control fields, lintian and installation are as expected"
