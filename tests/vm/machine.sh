# What both virtual-machine tests share: the emulator, Debian's kernel, the
# guest's modules, the boot and the verdict on the guest's lines. Sourced by
# run.sh and systemd.sh, which define skip().

# Sets qemu and busybox (a static one), or skips.
vm_need_emulator() {
  qemu=qemu-system-x86_64
  command -v "$qemu" >/dev/null || skip "QEMU is not installed (Debian package qemu-system-x86)"
  "$qemu" -trace help 2>/dev/null | grep -qx parallel_ioport_write ||
    skip "this QEMU cannot trace parallel_ioport_write (no log trace backend)"
  busybox=""
  local b
  for b in /bin/busybox /usr/bin/busybox; do
    if [ -x "$b" ] && [[ $(LC_ALL=C ldd "$b" 2>&1 || true) == *"not a dynamic executable"* ]]; then
      busybox=$b
      break
    fi
  done
  [ -n "$busybox" ] || skip "no static busybox (Debian package busybox-static)"
}

# vm_fetch_kernel CACHE PATTERN...
# Debian's kernel: the image that linux-image-amd64 depends on, unpacked
# (never installed) into CACHE (an absolute path) with the kernel and those
# members of the package that the patterns name, and kept there. Sets
# package, kernel_dir, modules_root and kernel (an image QEMU boots).
vm_fetch_kernel() {
  local cache=$1
  shift
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
  if [ -z "$package" ]; then
    # No package lists: a kernel fetched earlier still does.
    package=$(cd "$cache" && ls -d linux-image-* 2>/dev/null | tail -n 1 || true)
    [ -n "$package" ] ||
      skip "apt knows no package linux-image-amd64 (apt-get update has not run?)"
  fi
  kernel_dir=$cache/$package
  if [ ! -f "$kernel_dir/complete" ]; then
    echo "Fetching $package (once; kept in $kernel_dir)"
    rm -rf "$kernel_dir" "$cache"/download
    mkdir -p "$cache"/download
    if ! (cd "$cache"/download && apt-get download -q "$package" >apt.log 2>&1); then
      sed 's/^/  /' "$cache"/download/apt.log
      rm -rf "$cache"/download
      skip "apt-get download $package failed"
    fi
    mkdir -p "$kernel_dir"
    dpkg-deb --fsys-tarfile "$cache"/download/*.deb |
      tar -x -C "$kernel_dir" --wildcards --no-wildcards-match-slash \
        './boot/vmlinuz-*' './lib/modules/*/modules.builtin' "$@"
    rm -rf "$cache"/download
    touch "$kernel_dir/complete"
    # Older kernels are of no more use.
    local old
    for old in "$cache"/linux-image-*; do
      [ "$old" = "$kernel_dir" ] || rm -rf "$old"
    done
  fi
  local vmlinuz
  vmlinuz=$(ls "$kernel_dir"/boot/vmlinuz-* | head -n 1)
  modules_root=$(ls -d "$kernel_dir"/lib/modules/* | head -n 1)

  # Uncompressed, the kernel boots straight through its PVH entry; the
  # emulator would otherwise spend most of the boot decompressing it. The
  # image is found by its compression's magic bytes; without one, the
  # compressed kernel boots.
  kernel=$kernel_dir/vmlinux
  [ ! -f "$kernel" ] || return 0
  local format tool at
  for format in 'xz \xFD\x37\x7A\x58\x5A\x00' 'zstd \x28\xB5\x2F\xFD' 'gzip \x1F\x8B\x08'; do
    tool=${format%% *}
    command -v "$tool" >/dev/null || continue
    for at in $(LC_ALL=C grep -obUaP "${format#* }" "$vmlinuz" | head -n 3 | cut -d: -f1); do
      tail -c +$((at + 1)) "$vmlinuz" | "$tool" -dc >"$kernel.part" 2>/dev/null || true
      if [ "$(head -c 4 "$kernel.part" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
        mv "$kernel.part" "$kernel"
        break 2
      fi
    done
  done
  rm -f "$kernel.part"
  [ -f "$kernel" ] || cp "$vmlinuz" "$kernel"
}

# vm_pack_modules DIR MODULE...
# The modules into DIR with their dependencies, and DIR/order to load them
# in (dependencies first, from each module's own "depends=" entry). They are
# decompressed since busybox's insmod may not read compressed ones.
vm_pack_modules() {
  local dir=$1
  shift
  mkdir -p "$dir"
  local -A loaded=()
  local order=()
  vm_add_module() {
    local name=$1 alt=${1//_/-}
    [ -z "${loaded[$name]:-}" ] || return 0
    loaded[$name]=1
    local file
    file=$(find "$modules_root"/kernel \( -name "$name.ko*" -o -name "$alt.ko*" \) -print -quit)
    if [ -z "$file" ]; then
      grep -Eq "/($name|$alt)\.ko" "$modules_root"/modules.builtin && return 0
      echo "FAIL: module $name is neither in $package nor built in"
      exit 1
    fi
    case $file in
      *.xz) xz -dc "$file" >"$dir/$name.ko" ;;
      *.zst) zstd -qdc "$file" >"$dir/$name.ko" ;;
      *.gz) gzip -dc "$file" >"$dir/$name.ko" ;;
      *) cp "$file" "$dir/$name.ko" ;;
    esac
    local deps dep
    deps=$(tr '\0' '\n' <"$dir/$name.ko" | sed -n 's/^depends=//p' | head -n 1)
    for dep in ${deps//,/ }; do vm_add_module "${dep//-/_}"; done
    order+=("$name")
  }
  local m
  for m in "$@"; do vm_add_module "$m"; done
  printf '%s\n' "${order[@]}" >"$dir"/order
}

# vm_boot SECONDS QEMU-ARGUMENT...
# Boots $kernel with $work/initrd.gz under QEMU (TCG) for at most SECONDS,
# the host's root read-only over 9p as "host", the port's registers traced
# into $trace, QEMU's own words in $work/qemu.log. Sets start (seconds since
# the epoch) and status (QEMU's exit status).
vm_boot() {
  local seconds=$1
  shift
  start=$(date +%s)
  status=0
  timeout "$seconds" "$qemu" -accel tcg -machine pc -cpu max -nodefaults -display none -vga none \
    -kernel "$kernel" -initrd "$work"/initrd.gz "$@" \
    -fsdev local,id=hostfs,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostfs,mount_tag=host \
    -trace enable=parallel_ioport_write -trace enable=memory_region_ops_write \
    -D "$trace" -msg timestamp=on >"$work"/qemu.log 2>&1 || status=$?
  echo "The machine ran $(($(date +%s) - start)) s (exit status $status)"
}

# vm_show_logs [LINES]: the guest's console (its last LINES lines) and QEMU's
# log.
vm_show_logs() {
  echo "--- guest console ($console)"
  tr -d '\r' <"$console" | tail -n "${1:-+1}"
  echo "--- QEMU ($work/qemu.log)"
  cat "$work"/qemu.log
  echo "---"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# A line the guest said, without its uptime, is among $vm_lines.
expect() {
  if grep -qxF -- "$1" <<<"$vm_lines"; then
    echo "ok: $1"
  else
    fail "expected the guest line '$1'"
  fi
}
