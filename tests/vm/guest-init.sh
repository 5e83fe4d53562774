#!/bin/busybox sh
# The virtual machine's init. Loads the kernel's parallel-port driver in three
# set-ups, runs the host's built program in each (the host's files, read-only
# through 9p) and says on the console, in lines "VM <uptime>: ...", what
# happened.
# Each run is bracketed on the trace by a marker byte on the data register of
# the port it drives, written through /dev/port: 0xA0 + the run's number before
# the program starts, 0xA0 + the number + 1 after it has ended.
#   run 1: one port (0x378 is parport0), through ppdev, with a client message
#   run 15: the same with --servos 8 and a message for the eight servos
#   (not 13: its marker 0xAD is among the bytes parport_pc's probe writes)
#   run 3: the same port without ppdev: direct port I/O
#   run 5: two ports (0x278 is parport0, 0x378 is parport1), through ppdev
#   three ports, the third at 0xD010 where a PCI card's would be (parport2):
#   the window's list, then
#   run 7: --lpt 0xD010 through ppdev
#   run 9: --lpt /dev/parport2 through ppdev
#   run 11: --lpt 0xD010 without ppdev: direct port I/O above 0x3FF
# /vm.conf (written by the host) sets server, claim and ports, the programs
# to run.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /host
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
. /vm.conf

say() {
  read -r up rest </proc/uptime
  echo "VM $up: $*"
}
finish() {
  say "end"
  sync
  poweroff -f
}
fail() {
  say "FAIL $*"
  finish
}

for m in $(cat /modules/order); do
  case $m in
    parport_pc | ppdev) ;;  # loaded by each set-up below
    *) insmod "/modules/$m.ko" || fail "insmod $m" ;;
  esac
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 host /host ||
  fail "cannot mount the host's files"
# The guest's own system directories over the host's, and room to write.
# The host's /tmp stays visible: the build under test may live there.
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mount -t tmpfs run /host/run
mkdir -m 700 /host/run/user
mkdir -m 1777 /host/run/tmp
ip link set lo up || fail "no loopback"

# Marker $1 on the data register at $2.
mark() {
  printf "\\$(printf %o $((0xA0 + $1)))" | dd of=/dev/port bs=1 seek=$(($2)) count=1 conv=notrunc 2>/dev/null ||
    fail "cannot write marker $1"
}

# Waits up to $1 seconds for a command to succeed.
wait_for() {
  n=$(($1 * 10))
  shift
  until "$@"; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}

# The host's root with a plain environment; exec'd, so $! is the program.
in_host="chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/run TMPDIR=/run/tmp XDG_RUNTIME_DIR=/run/user
  LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen"

ended() { ! [ -e "/proc/$1" ] || grep -q '^State:.*zombie' "/proc/$1/status"; }
output_or_end() { grep -q '^Ausgabe:' "$1" || ended "$2"; }

# What the kernel made of the ports: number, base address, device.
show_parports() {
  for d in /proc/sys/dev/parport/parport*; do
    [ -e "$d/base-addr" ] || continue
    # The driver answers only a read from offset 0: no byte-wise read.
    base=$(cat "$d/base-addr")
    say "$1: ${d##*/} at ${base%%[[:space:]]*}"
  done
  say "$1: devices: $(cd /dev && echo parport*)"
}

# Runs the program, started at once with the options after $3, between
# markers $1 and $1 + 1 on the port at $2; with $3, sends it as a client
# message once the frames run. Stops it with SIGTERM.
run_program() {
  run=$1
  at=$2
  message=$3
  shift 3
  out=/host/run/run$run.txt
  mark "$run" "$at"
  say "run $run: started"
  $in_host "$server" --start "$@" >"$out" 2>&1 &
  pid=$!
  wait_for 60 output_or_end "$out" $pid
  if grep -q '^Ausgabe:' "$out"; then
    say "run $run: $(grep '^Ausgabe:' "$out")"
    sleep 1
    if [ -n "$message" ]; then
      say "run $run: reply $(printf '%s' "$message" | timeout 3 nc 127.0.0.1 23 2>&1)"
      sleep 1
    fi
  else
    say "run $run: no output line"
  fi
  kill -TERM $pid
  if ! wait_for 20 ended $pid; then
    say "run $run: still running 20 s after SIGTERM"
    kill -KILL $pid
  fi
  wait $pid
  say "run $run: exit code $?"
  mark $((run + 1)) "$at"
  while read -r line; do say "run $run: program: $line"; done <"$out"
}

# After run $1: the port at $2 can be claimed again.
claim() {
  say "run $1: claim: $(timeout 20 chroot /host "$claim" "$2" 2>&1)"
}

# Run 1 and 3: one port.
insmod /modules/parport_pc.ko io=0x378 || fail "insmod parport_pc"
insmod /modules/ppdev.ko || fail "insmod ppdev"
show_parports "one port"
run_program 1 0x378 '2/1/5/'
claim 1 0x378
run_program 15 0x378 's1=1.1/s2=2.0/s3=0.9/s4=1.6/s5=1.3/s6=1.8/s7=1.0/s8=1.45/b=0/' --servos 8
rmmod ppdev || fail "rmmod ppdev"
run_program 3 0x378 ''
# Run 5: two ports.
rmmod parport_pc || fail "rmmod parport_pc"
insmod /modules/parport_pc.ko io=0x278,0x378 || fail "insmod parport_pc with two ports"
insmod /modules/ppdev.ko || fail "insmod ppdev"
show_parports "two ports"
run_program 5 0x378 ''
claim 5 0x378
# Runs 7 to 11: three ports, one of them high.
rmmod ppdev || fail "rmmod ppdev"
rmmod parport_pc || fail "rmmod parport_pc"
insmod /modules/parport_pc.ko io=0x278,0x378,0xd010 || fail "insmod parport_pc with three ports"
insmod /modules/ppdev.ko || fail "insmod ppdev"
show_parports "three ports"
timeout 30 $in_host "$ports" >/host/run/list.txt 2>&1 || say "list: exit code $?"
while read -r line; do say "list: $line"; done </host/run/list.txt
run_program 7 0xd010 '' --lpt 0xD010
claim 7 0xd010
run_program 9 0xd010 '' --lpt /dev/parport2
rmmod ppdev || fail "rmmod ppdev"
run_program 11 0xd010 '' --lpt 0xD010
finish
