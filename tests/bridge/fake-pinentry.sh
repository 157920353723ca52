#!/bin/sh
# A stand-in for a pinentry program: just enough of its Assuan dialect for the
# bridge's tests, and no window.
#   FAKE_PIN      answered to the first GETPIN (default 1234)
#   FAKE_NEW_PIN  answered to a second GETPIN (default 5678)
#   FAKE_PINS     a file whose two lines stand for FAKE_PIN and FAKE_NEW_PIN
#                 (so the PINs need not sit in the environment of the host)
#   FAKE_ACTION   ok | cancel | timeout | notty | hang | quit   (default ok)
#                 hang: never answers GETPIN/CONFIRM; quit: ends before the greeting
#   FAKE_LOG      file that gets every line received appended
#   FAKE_PIDFILE  file that gets this program's process id
pin=${FAKE_PIN-1234}; new_pin=${FAKE_NEW_PIN-5678}; act=${FAKE_ACTION:-ok}; asked=0
if [ -n "$FAKE_PINS" ]; then
  { IFS= read -r pin; IFS= read -r new_pin; } < "$FAKE_PINS"
fi
[ -n "$FAKE_PIDFILE" ] && echo $$ > "$FAKE_PIDFILE"
[ "$act" = quit ] && exit 1
echo "OK Pleased to meet you"
escape() { printf '%s' "$1" | sed -e 's/%/%25/g' -e 's/\r/%0D/g'; }
while IFS= read -r line; do
  [ -n "$FAKE_LOG" ] && printf '%s\n' "$line" >> "$FAKE_LOG"
  # a real pinentry drops the connection silently on a line longer than 1001 bytes
  [ ${#line} -gt 1001 ] && exit 0
  case $line in
    GETPIN*|CONFIRM*|MESSAGE*)
      case $act in
        hang)    while :; do sleep 1; done ;;
        cancel)  echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
        timeout) echo "ERR 83886142 Timeout <Pinentry>" ;;
        notty)   echo "S ERROR fake.isatty 83918950 "
                 echo "ERR 83918950 Inappropriate ioctl for device <Pinentry>" ;;
        *) case $line in GETPIN*)
             asked=$((asked + 1))
             [ $asked -gt 1 ] && pin=$new_pin
             printf 'D %s\n' "$(escape "$pin")" ;;
           esac
           echo OK ;;
      esac ;;
    "GETINFO pid")     echo "D $$"; echo OK ;;
    BYE*) echo "OK closing connection"; exit 0 ;;
    *) echo OK ;;
  esac
done
