#!/bin/sh
# The system script of the sample installation. On a router it reboots or sets system
# parameters; here it only records what it was asked, so running the sample never touches the
# machine.
echo "$(date '+%F %T') tm_sys.sh $*" >> "$(dirname "$0")/tm_sys.calls"
