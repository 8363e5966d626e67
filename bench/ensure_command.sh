# Sourced by the benchmark scripts that run other tools: ensure_command
# COMMAND PACKAGE installs Debian's PACKAGE when COMMAND is missing, this is
# root and apt-get is there (apt-get update once per script), and fails
# (status 1) when COMMAND is still missing. The script sets, before the
# first call: ensure_name (the prefix of its notes), ensure_log (where
# apt-get writes) and ensure_no_install (1: never install).
ensure_apt_updated=
ensure_command() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "${ensure_no_install:-}" != 1 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "$ensure_name: installing $2 (apt-get)" >&2
    if [ -z "$ensure_apt_updated" ]; then
      apt-get update -qq >>"$ensure_log" 2>&1 || true
      ensure_apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$2" \
      >>"$ensure_log" 2>&1 || tail -n 5 "$ensure_log" >&2
    command -v "$1" >/dev/null 2>&1 && return 0
  fi
  return 1
}
