#!/usr/bin/env bash
# Installs the Debian packages that building kelvarix needs and, with
# --tests, those its tests need too; with --package, those that building the
# Debian package needs (cpack -G DEB); with --windows, those that the Windows
# cross-build and its tests under Wine need; plus any packages named; only
# those that are missing. The options may be combined. Uses sudo when not run
# as root. Without root and without sudo it names the missing packages and
# the command that installs them, and fails.
#
#   tools/install-deps.sh [--tests] [--package] [--windows] [PACKAGE...]
set -euo pipefail

packages=(cmake ninja-build g++)
while [ $# -gt 0 ]; do
  case "$1" in
    --tests)
      # samba and smbclient: a real server on 127.0.0.1 shows what a Windows
      # client sees of our copies; samba-vfs-modules: its acl_xattr module
      # keeps a client's Windows ACL, which smbcacls sets and shows. xfsprogs and btrfs-progs: both ways of
      # copying are tried on XFS and btrfs too, made on loop devices (as root).
      # bash-completion: it is what loads the installed completion, so the
      # completion's tests run with its helpers as well as without them.
      # libfuse3-dev, fuse3 and pkg-config: the tests' own FUSE file system
      # (tests/fuse_medium_main.cc) plays a medium that stores writes wrongly
      # or loses power; it is built where pkg-config finds fuse3.
      packages+=(libgtest-dev samba smbclient samba-vfs-modules xfsprogs btrfs-progs
                 bash-completion libfuse3-dev fuse3 pkg-config)
      ;;
    --package)
      # file: CPack's DEB generator stops without it (it picks out the
      # programs among the package's files for dpkg-shlibdeps). dpkg-dev:
      # dpkg-shlibdeps, which writes the package's Depends line from the
      # libraries the program links; without it CPack leaves the line out.
      packages+=(file dpkg-dev)
      ;;
    --windows)
      # The posix-threads compiler (GoogleTest needs std::mutex), Wine's
      # 64-bit loader, GoogleTest's sources to build for mingw, mandoc for the
      # manual as text, python3 for the check of Wine's console on a terminal.
      packages+=(g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine wine64 googletest mandoc
                 python3)
      ;;
    *) break ;;
  esac
  shift
done
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps: install them as root with:" >&2
  echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
