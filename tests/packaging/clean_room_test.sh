#!/usr/bin/env bash
# scripts/clean-room without making a root: it finds the README's two quick-start commands, and it
# gives the root the host's Debian apt sources and no other vendor's.
#   clean_room_test.sh SOURCE_DIR
set -euo pipefail
source=$1
. "$(dirname "$0")/common.sh"
script=$source/scripts/clean-room

# The README's commands, each a script of the checkout.
mapfile -t commands < <("$script" --dry-run | sed -n 's/^command: //p')
[ ${#commands[@]} -eq 2 ] || fail "found ${#commands[@]} quick-start commands: ${commands[*]}"
for command in "${commands[@]}"; do
  program=${command%% *}
  [ -x "$source/$program" ] || fail "the quick-start command \"$command\" names no script"
done

# A host with Debian entries in both formats among other vendors' (one stanza mixes the two).
apt=$tmp/apt
mkdir -p "$apt/sources.list.d"
cat >"$apt/sources.list.d/debian.sources" <<'END'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian http://mirror.example.com/debian
Suites: bookworm
Components: contrib
END
cat >"$apt/sources.list.d/vendor.sources" <<'END'
Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main
END
cat >"$apt/sources.list" <<'END'
# a comment
deb http://security.debian.org/debian-security bookworm-security main
deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main
deb [arch=amd64] http://deb.debian.org/debian bookworm non-free
deb [ arch=amd64 ] https://packages.example.com/debian.org/ bookworm main
END
GRADSOLVE_HOST_APT_DIR=$apt "$script" --dry-run true >"$tmp/out"
cat >"$tmp/want" <<'END'
command: true
mirror: http://deb.debian.org/debian
sources.list.d/debian.sources:
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
sources.list:
deb http://security.debian.org/debian-security bookworm-security main
deb [arch=amd64] http://deb.debian.org/debian bookworm non-free
END
diff "$tmp/want" "$tmp/out" || fail "the root's apt sources differ (above)"

# No Debian entry at all: no mirror to make the root from.
rm "$apt/sources.list.d/debian.sources" "$apt/sources.list"
GRADSOLVE_HOST_APT_DIR=$apt "$script" --dry-run true >"$tmp/out"
grep -qx 'mirror: none' "$tmp/out" || fail "a host without Debian sources still names a mirror"
echo "clean room: commands and apt sources ok"
