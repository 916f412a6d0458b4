# Sourced by tools/setup.sh and .ci/fresh-debian.sh.  The Debian mirror is
# the one apt on this machine is configured with: a host written here would
# be a guess about where the user's packages may come from.
#
# apt_mirror SUITE: prints the site of apt's binary index for SUITE; with
# none configured, says so on stderr and returns 1.
apt_mirror() {
  local suite=$1 site
  site=$(apt-get indextargets --format '$(TARGET_OF) $(RELEASE) $(SITE)' 2>/dev/null |
         awk -v suite="$suite" '$1 == "deb" && $2 == suite { print $3; exit }') || true
  if [ -z "$site" ]; then
    echo "apt has no binary index for Debian $suite: add its mirror to apt's sources (/etc/apt/sources.list.d/) and run apt-get update" >&2
    return 1
  fi
  echo "$site"
}
