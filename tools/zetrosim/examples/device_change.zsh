# A device change seen end to end, a pass-through identify, a stop and a
# restart, and data that survives them. Run: zetrosim shell device_change.zsh
write 0 100 2 5a
expect status SUCCESS
read 0 100 1
expect status SUCCESS

# Notification is on after start-up: a second switch-on is refused.
events-on
expect status INVALID_REQUEST

# A management application waits; a disk appears on target 2 and the
# controller reports the device change.
event-wait
disk add 2 64m
inject event 14 02
event-get
expect status SUCCESS
expect return 0x1
scan 2

# The identify comes back with the upstream link's speed and width.
passthrough 01 512 00
expect status SUCCESS
expect return 0x0

# An opcode the controller does not know: its codes reach ReturnCode.
passthrough 55 0
expect return 0x10001

stop
restart
read 0 101 1
expect status SUCCESS
workload --rw randrw --number-ios 500 --iodepth 8 --seed 7
expect status SUCCESS
state
