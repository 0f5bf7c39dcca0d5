# shellcheck shell=bash
# Debian's archive as this machine's apt reaches it: a device maker's build farm often reaches
# Debian only through its own mirror or proxy, so the project names no archive address of its own.
# Sourced by the scripts that fetch from Debian outside apt (the Debian trees, source entries).

# The URIs of apt's entries that serve Debian 12's main from Debian itself: their Release files
# say Origin and Label Debian, which leaves out the security, backports and third-party entries.
debian_entries() {
    apt-get indextargets --format '$(ORIGIN)|$(LABEL)|$(CODENAME)|$(COMPONENT)|$(TARGET_OF)|$(REPO_URI)' |
        awk -F'|' '$1 == "Debian" && $2 == "Debian" && $3 == "bookworm" && $4 == "main" &&
                   $5 == "deb" { print $6 }'
}

# The first of those URIs, without its final slash. Has apt read its lists first if it knows of
# none yet; fails when apt has no such entry.
debian_archive_uri() {
    local uri
    uri=$(debian_entries | head -n 1)
    if [ -z "$uri" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq
        uri=$(debian_entries | head -n 1)
    fi
    [ -n "$uri" ] || {
        echo "apt has no entry that serves Debian 12 (bookworm) main from Debian" >&2
        return 1
    }
    echo "${uri%/}"
}

# apt's one-line entries for Debian 12's main, and for its updates and security suites where
# this machine's apt has them: the trees made from them get the security updates that apt gets.
debian_sources() {
    local main
    main=$(debian_archive_uri) || return 1
    echo "deb $main bookworm main"
    apt-get indextargets --format '$(ORIGIN)|$(LABEL)|$(CODENAME)|$(COMPONENT)|$(TARGET_OF)|$(REPO_URI)' |
        awk -F'|' '$1 == "Debian" && $4 == "main" && $5 == "deb" &&
                   (($2 == "Debian" && $3 == "bookworm-updates") ||
                    ($2 == "Debian-Security" && $3 == "bookworm-security")) {
                       sub(/\/$/, "", $6); print "deb " $6 " " $3 " main" }' | sort -u
}

# Runs a command with apt's proxies, if it has any, in the environment, where the programs that
# fetch from Debian outside apt's own configuration (wget, an apt with a configuration of its
# own) take them from.
with_apt_proxy() {
    local http_proxy_of_apt='' https_proxy_of_apt=''
    eval "$(apt-config shell http_proxy_of_apt Acquire::http::Proxy \
        https_proxy_of_apt Acquire::https::Proxy)"
    http_proxy=${http_proxy_of_apt:-${http_proxy:-}} \
        https_proxy=${https_proxy_of_apt:-${https_proxy:-}} "$@"
}

# Runs debootstrap with the given options, suite and target, from that archive and through apt's
# proxies, if it has any; never from debootstrap's own default mirror.
debian_debootstrap() {
    local mirror
    mirror=$(debian_archive_uri) || return 1
    with_apt_proxy debootstrap "$@" "$mirror"
}
