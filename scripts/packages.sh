# Sourced by the scripts: ensure_packages PACKAGE... installs those of the
# Debian packages that are missing (with sudo when not root).
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
}

# unpack_packages WORK PACKAGE...: downloads each package once (apt-get
# download; nothing is installed) and unpacks it into WORK/PACKAGE, then
# prints "PACKAGE VERSION" for each. WORK must be writable by apt's user.
unpack_packages() {
  local work="$1" p deb
  shift
  declare -A seen=()
  for p in "$@"; do
    [ -n "${seen[$p]:-}" ] && continue
    seen[$p]=1
    (cd "$work" && apt-get download -q "$p" >/dev/null)
    deb="$(ls "$work"/"${p}"_*.deb)"
    dpkg-deb -x "$deb" "$work/$p"
    echo "$p $(dpkg-deb -f "$deb" Version)"
    rm -f "$deb"
  done
}
