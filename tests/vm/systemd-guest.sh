#!/bin/bash
# The checks in the systemd guest, run by tivalo-vm-check.service at each of
# its two boots; says what happened on the second serial port in lines
# "VM <uptime>: ...". Frames started by the checks are bracketed on the trace
# by marker bytes on the data register at 0x378, written through /dev/port
# while the service is stopped: 0xA1 and 0xA2 around run 1 in the first boot,
# 0xA4 after the service's stop in the second (0xA3 comes from the initramfs).
exec >/dev/ttyS1 2>&1
boot=$(cat /etc/tivalo-vm/boot)
unit=tivalo-server.service

say() {
  read -r up rest </proc/uptime
  echo "VM $up: $*"
}
mark() {
  printf "\\$(printf %o $((0xA0 + $1)))" | dd of=/dev/port bs=1 seek=888 count=1 conv=notrunc 2>/dev/null ||
    say "FAIL cannot write marker $1"
}
data_register() {
  dd if=/dev/port bs=1 skip=888 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n'
}
# Waits up to $1 seconds for a command to succeed, trying every half second:
# under emulation each systemctl or journalctl takes a while itself.
wait_for() {
  local until=$(($(cut -d. -f1 /proc/uptime) + $1))
  shift
  until "$@"; do
    [ "$(cut -d. -f1 /proc/uptime)" -lt $until ] || return 1
    sleep 0.5
  done
}
main_pid() { systemctl show -p MainPID --value "$unit"; }
active() { [ "$(systemctl is-active "$unit")" = active ]; }
journal() { journalctl -b -u "$unit" -o cat --no-pager "$@"; }
journal_has() { journal | grep -qxF -- "$1"; }
# The service's lines at one priority: "info" or "err".
journal_lines() {
  local lines
  lines=$(journal -p "$2..$2" | grep -E "$3" || true)
  if [ -z "$lines" ]; then
    say "boot $boot: journal $2: none"
  else
    while read -r line; do say "boot $boot: journal $2: $line"; done <<<"$lines"
  fi
}
status() {
  systemctl status "$unit" --no-pager -l -n 0 2>&1 | while IFS= read -r line; do
    say "boot $boot: status: $line"
  done
}
new_process() {
  local pid
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] && active
}
# Ends process $1 with signal $2 and waits for the service to run again.
restart_after() {
  local pid started
  pid=$(main_pid)
  started=$(cut -d' ' -f1 /proc/uptime)
  kill "-$2" "$pid"
  if wait_for 40 new_process "$pid"; then
    say "boot $boot: $1: restarted as a new process in $(awk -v s="$started" '{ printf "%.1f", $1 - s }' /proc/uptime) s"
  else
    say "boot $boot: $1: not restarted ($(systemctl is-active "$unit"))"
  fi
}
stop() {
  systemctl stop "$unit"
  say "boot $boot: stop: $?, $(systemctl is-active "$unit")"
}
finish() {
  say "end"
  systemctl poweroff
  exit 0
}

# What the boot took, and the service's journal so far, for the record.
# (systemd-analyze blame would take minutes under emulation.)
show_boot() {
  systemd-analyze time 2>&1 | head -n 1 | while read -r line; do say "boot $boot: $line"; done
}
show_journal() {
  journal -o short-monotonic | while IFS= read -r line; do say "boot $boot: journal: $line"; done
}

say "boot $boot: checks started"
timeout 120 systemctl is-system-running --wait >/dev/null
say "boot $boot: system $(systemctl is-system-running)"
show_boot
systemctl --failed --no-legend --plain | while read -r line; do say "boot $boot: failed unit: $line"; done

if [ "$boot" = 1 ]; then
  # udev loads ppdev once it sees the port's driver: the device the unit allows.
  wait_for 30 test -c /dev/parport0 || say "boot 1: no /dev/parport0"
  say "boot 1: ppdev: $(grep -w ppdev /proc/devices | tr -s ' ' | sed 's/^ //')"
  mark 1
  systemctl enable --now "$unit" 2>/dev/null
  say "boot 1: enable --now: $?"
  wait_for 30 journal_has "Ausgabe: /dev/parport0" || say "boot 1: no output line in the journal"
  journal_lines 1 info '^(Ausgabe|Echtzeit):'
  journal_lines 1 err '.'
  # A client sets base 5, then stays while the status is read.
  if exec 3<>/dev/tcp/127.0.0.1/23; then
    greeting=""
    read -r -t 10 -N 18 greeting <&3
    say "boot 1: greeting: $greeting"
    printf '2/1/5/' >&3
    # The status text follows within a second or two.
    wait_for 10 bash -c "systemctl show -p StatusText --value $unit | grep -q 'Clients: 1'"
    status
    exec 3>&-
  else
    say "boot 1: no connection to port 23"
  fi
  sleep 1
  stop
  say "boot 1: data register after stop: $(data_register)"
  mark 2
  systemctl start "$unit"
  wait_for 30 active
  restart_after "kill -9" KILL
  # Frozen, the process feeds the watchdog no more.
  restart_after watchdog STOP
  say "boot 1: restarts: $(systemctl show -p NRestarts --value "$unit")"
  show_journal
  say "boot 1: reboot"
  systemctl reboot
  exit 0
fi

# The second boot: the enabled service has started by itself.
wait_for 60 journal_has "Ausgabe: /dev/parport0" || say "boot 2: no output line in the journal"
active && say "boot 2: active after the boot"
journal_lines 2 info '^Ausgabe:'
say "boot 2: starts before the port was there: $(journal | grep -c 'kein Parallelport erreichbar' || true)"
sleep 2
stop
say "boot 2: data register after stop: $(data_register)"
mark 4

# Without ppdev, the port cannot be driven: the service fails and says why.
rmmod ppdev || say "boot 2: cannot unload ppdev"
echo 'blacklist ppdev' >/etc/modprobe.d/tivalo-vm-no-ppdev.conf
# udev reads the module configuration when it starts or is told to.
udevadm control --reload
udevadm trigger --type=subsystems --action=add --sysname-match=parport_pc
udevadm trigger --type=devices --action=add --subsystem-match=parport
udevadm settle --timeout=20
if grep -q '^ppdev ' /proc/modules; then
  say "boot 2: ppdev after the trigger: loaded"
else
  say "boot 2: ppdev after the trigger: not loaded"
fi
# The unit gives up after five starts within 60 s. Under emulation on a busy
# host five starts can take longer, and then it rightly tries for ever; the
# check counts starts, not seconds, so the window is widened here only.
mkdir -p "/run/systemd/system/$unit.d"
printf '[Unit]\nStartLimitIntervalSec=1h\n' >"/run/systemd/system/$unit.d/count-starts.conf"
systemctl daemon-reload
systemctl reset-failed "$unit"
systemctl start "$unit" 2>/dev/null
wait_for 300 bash -c "[ \"\$(systemctl is-failed $unit)\" = failed ]"
say "boot 2: is-failed: $(systemctl is-failed "$unit")"
journal_lines 2 err 'require-port'
status
show_journal
finish
