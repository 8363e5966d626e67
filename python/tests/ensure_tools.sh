# ensure_tools.sh PYTHON: succeeds when PYTHON can build and test the module
# (its headers, pytest and hypothesis), installing Debian's pytest and
# hypothesis with apt-get when they are missing, this is root and PYTHON is
# the system's (prefix /usr, where Debian's packages go); otherwise prints
# why the Python tests are skipped and fails.
python=${1:-python3}
skip() {
  echo "test-python: skipped: $1"
  exit 1
}
command -v "$python" >/dev/null 2>&1 || skip "no interpreter $python"
headers=$("$python" -c 'import os, sysconfig; print(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null)
[ -n "$headers" ] && [ -f "$headers" ] || skip "no Python.h for $python (Debian and Ubuntu: apt-get install python3-dev)"
missing() {
  "$python" -c "import $1" >/dev/null 2>&1 && return 1
  return 0
}
prefix=$("$python" -c 'import sys; print(sys.prefix)' 2>/dev/null)
for module in pytest hypothesis; do
  if missing $module && [ "$prefix" = /usr ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "test-python: installing python3-$module (apt-get)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "python3-$module" \
      >/dev/null 2>&1 || { apt-get update -qq >/dev/null 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "python3-$module" \
          >/dev/null 2>&1; }
  fi
  missing $module && skip "no $module for $python (Debian and Ubuntu: apt-get install python3-$module)"
done
exit 0
