#!/usr/bin/env bash
# The system service under a real systemd: boots Debian's kernel in QEMU with
# systemd as PID 1 and udev, on an overlay whose lower layer is this machine's
# root (read-only over 9p) and whose upper layer lives on a small disk, so
# that it survives a reboot. The Debian package built here is unpacked into
# the upper layer from outside, with the kernel's modules and depmod's index;
# the units this machine has enabled are masked, /.dockerenv is hidden and
# the guest has a /tmp of its own. systemd-guest.sh then runs the checks in
# the guest and says on the second serial port, in lines "VM <uptime>: ...",
# what happened; QEMU's trace of the port's registers shows the frames.
# Usage: systemd.sh BUILD_DIR TRACE_CHECK CACHE_DIR
# Exits 77 (skipped) when QEMU, udev, the tools or Debian's kernel package
# cannot be had; fails with the guest's logs for anything else.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR TRACE_CHECK CACHE_DIR" >&2; exit 2; }
build=$(readlink -f "$1")
check=$(readlink -f "$2")
cache=$3
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "no CPack configuration in $build" >&2; exit 2; }
[ -x "$check" ] || { echo "no program at $check" >&2; exit 2; }

source "$here"/machine.sh
vm_need_emulator
# Debian keeps depmod and mke2fs in /usr/sbin, which an ordinary user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin
for tool in cpio gzip dpkg-deb apt-get cpack depmod mke2fs; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
[ -x /lib/systemd/systemd ] || skip "systemd is not installed here"
[ -x /lib/systemd/systemd-udevd ] || skip "udev is not installed here (Debian package udev)"

# --- Debian's kernel with the modules the guest needs, and the files
# depmod reads.
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
k='./lib/modules/*/kernel'
vm_fetch_kernel "$cache" './lib/modules/*/modules.order' './lib/modules/*/modules.builtin.modinfo' \
  "$k/drivers/virtio/*" "$k/drivers/parport/*" "$k/drivers/char/ppdev.ko*" \
  "$k/drivers/block/virtio_blk.ko*" "$k/net/9p/*" "$k/fs/9p/*" "$k/fs/netfs/*" \
  "$k/fs/fscache/*" "$k/fs/overlayfs/*" "$k/fs/ext4/*" "$k/fs/jbd2/*" "$k/fs/mbcache.ko*" \
  "$k/lib/crc16.ko*" "$k/lib/libcrc32c.ko*" "$k/crypto/crc32c_generic.ko*" \
  "$k/arch/x86/crypto/crc32c-intel.ko*"
version=${modules_root##*/}

work=$cache/run
rm -rf "$work"
mkdir -p "$work"

# --- The package, as scripts/package makes it, from this build.
echo "Packing the build"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >cpack.log 2>&1) || {
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
deb=$(ls "$work"/package/*.deb | head -n 1)

# --- The upper layer, on the guest's disk: the package, the modules with
# depmod's index, the checks and their unit, and the masks.
disk=$work/disk
upper=$disk/upper
mkdir -p "$upper" "$disk/work"
dpkg-deb -x "$deb" "$upper"
# /lib is a link to usr/lib here: a real lib/ in the upper layer would hide it.
mkdir -p "$upper/usr/lib/modules/$version"
cp -a "$modules_root"/. "$upper/usr/lib/modules/$version/"
depmod -b "$upper/usr" "$version"
mkdir -p "$upper/etc/tivalo-vm" "$upper/etc/systemd/system/multi-user.target.wants"
cp "$here/systemd-guest.sh" "$upper/etc/tivalo-vm/check.sh"
cat >"$upper/etc/systemd/system/tivalo-vm-check.service" <<'EOF'
[Unit]
Description=Checks of tivalo-server.service in this virtual machine
[Service]
Type=simple
Environment=LANG=C.UTF-8
ExecStart=/bin/bash /etc/tivalo-vm/check.sh
EOF
ln -s ../tivalo-vm-check.service "$upper/etc/systemd/system/multi-user.target.wants/"
# Whatever this machine has enabled (databases, timers, gettys) only slows
# the boot; so do the units of a login system, which the checks do not need
# (systemctl reaches systemd without D-Bus as root), and those that would
# update caches of the shared root.
masked=(serial-getty@ttyS0.service getty@tty1.service systemd-timesyncd.service
  systemd-pstore.service e2scrub_reap.service systemd-networkd-wait-online.service
  systemd-logind.service dbus.service dbus.socket systemd-sysusers.service
  systemd-update-utmp.service systemd-update-utmp-runlevel.service ldconfig.service
  systemd-hwdb-update.service systemd-journal-catalog-update.service
  systemd-update-done.service systemd-random-seed.service systemd-tmpfiles-clean.timer
  systemd-binfmt.service proc-sys-fs-binfmt_misc.automount sys-kernel-debug.mount
  sys-kernel-tracing.mount sys-fs-fuse-connections.mount dev-hugepages.mount
  dev-mqueue.mount systemd-machine-id-commit.service)
for link in /etc/systemd/system/*.wants/*; do
  [ -e "$link" ] || [ -L "$link" ] || continue
  masked+=("${link##*/}")
done
for unit in $(printf '%s\n' "${masked[@]}" | sort -u); do
  case $unit in *.target) continue ;; esac
  ln -sfn /dev/null "$upper/etc/systemd/system/$unit"
done
# The driver finds the ISA port only when told its address.
mkdir -p "$upper/etc/modprobe.d"
echo 'options parport_pc io=0x378 irq=none' >"$upper/etc/modprobe.d/tivalo-vm.conf"
rm -f "$work/disk.img"
mke2fs -q -t ext4 -O ^metadata_csum -L tivalo-vm -d "$disk" "$work/disk.img" 512M >/dev/null

# --- The initramfs: static busybox, its init, the modules in load order
# (dependencies first, from each module's own "depends=" entry).
mkdir -p "$work"/root/bin "$work"/root/modules
cp "$busybox" "$work"/root/bin/busybox
cp "$here"/systemd-init.sh "$work"/root/init
chmod +x "$work"/root/init
vm_pack_modules "$work"/root/modules virtio_pci 9pnet_virtio 9p overlay virtio_blk crc32c_generic \
  ext4 parport_pc
[ -e /.dockerenv ] && touch "$work"/root/hide-dockerenv
(cd "$work"/root && find . | cpio -o -H newc --quiet | gzip -1) >"$work"/initrd.gz

# --- The machine: one ISA parallel port, the console on the first serial
# port, the checks' lines on the second; it reboots once and powers off.
console=$work/console.log
lines=$work/checks.log
trace=$work/trace.log
echo "Booting $package with systemd under QEMU (TCG)"
vm_boot 900 -m 1536 -smp 2 \
  -append "console=ttyS0 panic=-1 rdinit=/init mitigations=off random.trust_cpu=on loglevel=4 systemd.unit=multi-user.target systemd.show_status=0" \
  -serial "file:$console" -serial "file:$lines" \
  -drive "file=$work/disk.img,format=raw,if=virtio,cache=unsafe" \
  -chardev null,id=lpt0 -device isa-parallel,chardev=lpt0,iobase=0x378,irq=7,index=0

guest_lines=$(tr -d '\r' <"$lines" 2>/dev/null | grep '^VM [0-9.]*: ' || true)
if [ -z "$guest_lines" ]; then
  vm_show_logs 150
  echo "FAIL: the checks did not start in the guest"
  exit 1
fi
echo "$guest_lines" | sed 's/^VM /  guest at /'
vm_lines=$(sed 's/^VM [0-9.]*: //' <<<"$guest_lines")

expect_match() {
  if grep -qE -- "$1" <<<"$vm_lines"; then
    echo "ok: $(grep -E -- "$1" <<<"$vm_lines" | head -n 1)"
  else
    fail "expected a guest line matching '$1'"
  fi
}
grep '^FAIL' <<<"$vm_lines" && fail "the guest reported failures"
expect "boot 1: ppdev: 99 ppdev"
expect "boot 1: enable --now: 0"
expect_match '^boot 1: journal info: Ausgabe: /dev/parport0 \(0x378[^;]*$'
expect_match '^boot 1: journal info: Echtzeit: '
expect "boot 1: journal err: none"
expect "boot 1: greeting: Server is running!"
expect_match '^boot 1: status: +Status: "Programm läuft; Ausgabe: /dev/parport0 \(0x378[^;]*; Echtzeit: .*; Clients: 1"$'
expect_match '^boot 1: status: +Active: active \(running\)'
expect "boot 1: stop: 0, inactive"
expect "boot 1: data register after stop: 05"
expect_match '^boot 1: kill -9: restarted as a new process in [0-9.]+ s$'
expect_match '^boot 1: watchdog: restarted as a new process in [0-9.]+ s$'
expect_match '^boot 1: journal: .* tivalo-server.service: Watchdog timeout'
expect "boot 2: active after the boot"
expect_match '^boot 2: journal info: Ausgabe: /dev/parport0 \(0x378[^;]*$'
expect "boot 2: stop: 0, inactive"
expect "boot 2: data register after stop: 04"
expect "boot 2: ppdev after the trigger: not loaded"
expect "boot 2: is-failed: failed"
expect_match '^boot 2: journal err: tivalo-server: kein Parallelport erreichbar \(--require-port\), Programmende: '
expect_match '^boot 2: status: +Active: failed \(Result: (exit-code|start-limit-hit)\)'
expect "end"

# Run 1 (enable --now, a client's base 5, stop) and run 3 (from the second
# boot to stop) are whole frames, each ending on the base byte.
"$check" "$trace" 0x378 1=4,5 3=4 || fail "the trace of the port's registers"

if [ "$failures" -ne 0 ]; then
  vm_show_logs 150
  echo "$failures failure(s); the trace is $trace"
  exit 1
fi
echo "passed in $(($(date +%s) - start)) s"
