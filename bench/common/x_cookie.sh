# Sourced by the benchmark scripts. x_cookie FILE DISPLAY adds a new cookie for DISPLAY to the X
# authority FILE (0600, in a folder of ours): Xvfb -auth FILE then admits no other local user, and
# our clients find it through XAUTHORITY=FILE.
x_cookie() {
  (umask 077 && { [ -e "$1" ] || : >"$1"; } && xauth -q -f "$1" add "$2" MIT-MAGIC-COOKIE-1 "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')")
}
