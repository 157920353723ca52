#!/bin/sh
# A stand-in for a pinentry program: just enough of its Assuan dialect for the native
# program, and no window. What it answers is read at each GETPIN or CONFIRM from the
# file FAKE_PINENTRY_CONTROL (lines KEY=VALUE), so a test changes it between calls:
#   action=ok|cancel|notty   answer, refuse, or fail as a pinentry with no display does
#   pin=TEXT                 the PIN typed (default 1234)
#   newpin=TEXT              the new PIN, for a dialog that asks for one (default: pin)
# Every line received is appended to FAKE_PINENTRY_LOG when that is set.
setting() {  # key default
    v=$(sed -n "s/^$1=//p" "${FAKE_PINENTRY_CONTROL:-/dev/null}" 2>/dev/null | tail -n 1)
    printf '%s' "${v:-$2}"
}
assuan_data() {  # text: % and line ends escaped
    printf '%s' "$1" | sed -e 's/%/%25/g' -e 's/\r/%0D/g' | sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/%0A/g'
}
echo "OK Pleased to meet you"
asked=0
while IFS= read -r line; do
    [ -n "$FAKE_PINENTRY_LOG" ] && printf '%s\n' "$line" >> "$FAKE_PINENTRY_LOG"
    case $line in
        GETPIN*|CONFIRM*)
            case $(setting action ok) in
                cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
                notty)  echo "ERR 83918950 Inappropriate ioctl for device <Pinentry>" ;;
                *)
                    case $line in
                        GETPIN*)
                            asked=$((asked + 1))
                            pin=$(setting pin 1234)
                            [ "$asked" -gt 1 ] && pin=$(setting newpin "$pin")
                            printf 'D %s\n' "$(assuan_data "$pin")" ;;
                    esac
                    echo OK ;;
            esac ;;
        "GETINFO pid") echo "D $$"; echo OK ;;
        BYE*) echo "OK closing connection"; exit 0 ;;
        *) echo OK ;;
    esac
done
