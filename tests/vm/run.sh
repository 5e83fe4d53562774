#!/usr/bin/env bash
# The built program against the kernel's real parallel-port driver: boots
# Debian's kernel in QEMU (software emulation, no KVM) with ISA parallel ports
# at 0x378, 0x278 and 0xD010 (where a PCI card's port would be), lets
# tests/vm/guest-init.sh run the program seven times (ppdev on parport0, with
# two pulses and with eight servos, direct port I/O, ppdev on parport1 beside
# a second port; on the high port through --lpt 0xD010 and --lpt
# /dev/parport2 with ppdev, and directly without it), has the window's list
# read, and checks QEMU's trace of every write to the ports' registers on the
# host. Bytes and their order are checked; widths only loosely, for the
# servos (see width_slack below).
# Usage: tests/vm/run.sh SERVER CLAIM TRACE_CHECK PORTS CACHE_DIR
#   SERVER       the built tivalo-server
#   CLAIM        the built tivalo-vm-claim
#   TRACE_CHECK  the built tivalo-vm-trace
#   PORTS        the built tivalo-vm-ports
#   CACHE_DIR    kernel and modules are kept here between runs; the last run's
#                console log and trace are left here too
# Exits 77 (skipped) when QEMU, a static busybox or Debian's kernel package
# cannot be had; fails with the guest's console log for anything else.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
[ $# -eq 5 ] || { echo "usage: $0 SERVER CLAIM TRACE_CHECK PORTS CACHE_DIR" >&2; exit 2; }
server=$(readlink -f "$1")
claim=$(readlink -f "$2")
check=$(readlink -f "$3")
ports=$(readlink -f "$4")
cache=$5
here=$(cd "$(dirname "$0")" && pwd)
for f in "$server" "$claim" "$check" "$ports"; do
  [ -x "$f" ] || { echo "no program at $f" >&2; exit 2; }
done

source "$here"/machine.sh
vm_need_emulator
for tool in cpio gzip dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

# --- Debian's kernel with the modules the guest needs.
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
k='./lib/modules/*/kernel'
vm_fetch_kernel "$cache" "$k/drivers/virtio/*" "$k/drivers/parport/*" "$k/drivers/char/ppdev.ko*" \
  "$k/net/9p/*" "$k/fs/9p/*" "$k/fs/netfs/*" "$k/fs/fscache/*"

# --- The initramfs: static busybox, the init script, the modules in load
# order.
work=$cache/run
rm -rf "$work"
mkdir -p "$work"/root/bin "$work"/root/modules
cp "$busybox" "$work"/root/bin/busybox
cp "$here"/guest-init.sh "$work"/root/init
chmod +x "$work"/root/init
printf 'server=%q\nclaim=%q\nports=%q\n' "$server" "$claim" "$ports" >"$work"/root/vm.conf

vm_pack_modules "$work"/root/modules virtio_pci 9pnet_virtio 9p parport_pc ppdev
(cd "$work"/root && find . | cpio -o -H newc --quiet | gzip -1) >"$work"/initrd.gz

# --- The machine: three ISA ports, the host's root read-only over 9p.
console=$work/console.log
trace=$work/trace.log
echo "Booting $package under QEMU (TCG)"
vm_boot 270 -m 768 -smp 1 -no-reboot \
  -append "console=ttyS0 panic=-1 rdinit=/init mitigations=off" \
  -serial "file:$console" \
  -chardev null,id=lpt0 -device isa-parallel,chardev=lpt0,iobase=0x378,irq=7,index=0 \
  -chardev null,id=lpt1 -device isa-parallel,chardev=lpt1,iobase=0x278,irq=5,index=1 \
  -chardev null,id=lpt2 -device isa-parallel,chardev=lpt2,iobase=0xd010,irq=7,index=2

if [ ! -s "$console" ]; then
  vm_show_logs
  echo "FAIL: the machine did not start"
  exit 1
fi
guest_lines=$(tr -d '\r' <"$console" | grep '^VM [0-9.]*: ' || true)
echo "$guest_lines" | sed 's/^VM /  guest at /'
vm_lines=$(sed 's/^VM [0-9.]*: //' <<<"$guest_lines")

grep -q '^FAIL' <<<"$vm_lines" && fail "the guest could not set up"
expect "end"
expect "run 1: Ausgabe: /dev/parport0 (0x378, ISA, SPP/PS2)"
expect "run 1: reply Server is running!"
expect "run 1: exit code 0"
expect "run 1: claim: Ausgabe: /dev/parport0 (0x378, ISA, SPP/PS2)"
expect "run 15: Ausgabe: /dev/parport0 (0x378, ISA, SPP/PS2)"
expect "run 15: reply Server is running!"
expect "run 15: exit code 0"
expect "run 3: Ausgabe: direkter Portzugriff 0x378 (parport0, ISA, SPP/PS2; ohne ECR)"
expect "run 3: exit code 0"
expect "one port: parport0 at 888"
expect "two ports: parport0 at 632"
expect "two ports: parport1 at 888"
expect "run 5: Ausgabe: /dev/parport1 (0x378, ISA, SPP/PS2/EPP)"
expect "run 5: exit code 0"
expect "run 5: claim: Ausgabe: /dev/parport1 (0x378, ISA, SPP/PS2/EPP)"
# The high port: the window lists it after the three of old, and it is
# driven through ppdev by address and by device, and directly with iopl.
expect "three ports: parport2 at 53264"
expect "list: LTP 1 378h = /dev/parport1 (0x378, ISA, SPP/PS2/EPP)"
expect "list: LTP 1 3BCh = kein Treiber meldet einen Port hier"
expect "list: LTP 2 278h = /dev/parport0 (0x278, ISA, SPP/PS2/EPP)"
expect "list: LTP 3 D010h = /dev/parport2 (0xD010, ISA, SPP/PS2)"
expect "run 7: Ausgabe: /dev/parport2 (0xD010, ISA, SPP/PS2)"
expect "run 7: exit code 0"
expect "run 7: claim: Ausgabe: /dev/parport2 (0xD010, ISA, SPP/PS2)"
expect "run 9: Ausgabe: /dev/parport2 (0xD010, ISA, SPP/PS2)"
expect "run 9: exit code 0"
expect "run 11: Ausgabe: direkter Portzugriff 0xD010 (parport2, ISA, SPP/PS2; ohne ECR)"
expect "run 11: exit code 0"

# Run 1 pulses with the default base 4, then with the client's base 5. Each
# check also fails on any write to another port between the run's markers.
# Run 15's eight servos stand at home until the client's message; its frames
# are checked byte by byte and for the order of the falls. The trace's times
# are the host's, taken as QEMU carries out each write, and without KVM the
# guest's counter follows the host's clock too, so the widths come out near
# those asked plus what an emulated write through ppdev costs (about 30 us
# when the host is quiet); a host busy elsewhere stretches single frames. So
# only the median width of each servo is judged, and loosely.
width_slack=0.25
home=1.5/1.7/1.5/1.5/1.5/1.5/1.5/1.5
asked=1.1/2.0/0.9/1.6/1.3/1.8/1.0/1.45
"$check" "$trace" 0x378 1=4,5 3=4 5=4 "15=4@$home;0@$asked~$width_slack" ||
  fail "the trace of the port's registers"
"$check" "$trace" 0xD010 7=4 9=4 11=4 || fail "the trace of the high port's registers"

if [ "$failures" -ne 0 ]; then
  vm_show_logs
  echo "$failures failure(s); the trace is $trace"
  exit 1
fi
echo "passed in $(($(date +%s) - start)) s"
