# bash completion for tlk and tlk-sim. The commands and options come from
# the tools' own help, so the completion follows every version of them.

# The commands of tlk (the "Subcommands:" section of its help).
_tlk_commands() {
  "$1" --help 2>/dev/null | awk '/^Subcommands:/ { f = 1; next } f && /^  [a-z]/ { print $1 } f && /^$/ { f = 0 }'
}

# The options of tlk or of one of its commands.
_tlk_options() {
  "$@" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[a-zA-Z][a-zA-Z0-9-]*' | tr -d ' ,' | sort -u
}

# The options of tlk or of one of its commands that take a value (those
# the help shows with a VALUE after them), one a line as "OPTION VALUE".
_tlk_valued() {
  "$@" --help 2>/dev/null | sed -nE 's/^  (-[a-zA-Z],)?(--[a-zA-Z0-9-]+) ([A-Z][^ ]*).*/\1 \2 \3/p' |
    awk '{ if (NF == 3) { sub(",", "", $1); print $1, $3; print $2, $3 } else print $1, $2 }'
}

# Variable names of the firmware ELF file the command line uses (--elf,
# TLK_ELF, the config file or the --sim board's), starting with $1.
_tlk_variables() {
  local cur=$1 tool=$2; shift 2
  local top=${cur%%[.[-]*}  # the pattern matches the variable, its members follow
  "$tool" symbols --members "$@" "$top*" 2>/dev/null | awk 'NR > 1 { print $NF }'
}

_tlk() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} tool=${COMP_WORDS[0]}
  local cmd="" i valued elfargs=()
  valued=$(_tlk_valued "$tool")
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) grep -q "^${COMP_WORDS[i]} " <<<"$valued" && ((i++)) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  [ -n "$cmd" ] && valued=$(_tlk_valued "$tool" "$cmd")
  # What names the ELF file, for variable names.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --sim) elfargs+=(--sim) ;;
      --elf|--board|--profile|--address-unit) elfargs+=("${COMP_WORDS[i]}" "${COMP_WORDS[i+1]}") ;;
    esac
  done
  COMPREPLY=()
  local kind
  kind=$(awk -v o="$prev" '$1 == o { print $2; exit }' <<<"$valued")
  case $prev in
    -d|--device)
      COMPREPLY=($(compgen -W "$(ls -d /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/* 2>/dev/null)" -- "$cur"))
      [ ${#COMPREPLY[@]} -eq 0 ] && COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    -c|--connect)
      COMPREPLY=($(compgen -W "$("$tool" conn list 2>/dev/null | awk '!/^no named/ { print $1 }')" -- "$cur"))
      return ;;
    --board) COMPREPLY=($(compgen -W "legacy16 legacy32 v4 v4-be v4-protected" -- "$cur")); return ;;
    --log) COMPREPLY=($(compgen -W "basic normal verbose detail dump 1 2 3 4 5" -- "$cur")); return ;;
    --profile)
      local config=${XDG_CONFIG_HOME:-$HOME/.config}/tlk/config
      COMPREPLY=($(compgen -W "$(sed -nE 's/^[[:space:]]*\[([^]]+)\].*/\1/p' "$config" 2>/dev/null)" -- "$cur"))
      return ;;
    --trigger-on) COMPREPLY=($(compgen -W "rising falling" -- "$cur")); return ;;
    --parity) COMPREPLY=($(compgen -W "none odd even mark space" -- "$cur")); return ;;
    --stop-bits) COMPREPLY=($(compgen -W "1 1.5 2" -- "$cur")); return ;;
    --data-bits) COMPREPLY=($(compgen -W "5 6 7 8" -- "$cur")); return ;;
    --flow) COMPREPLY=($(compgen -W "none rtscts xonxoff" -- "$cur")); return ;;
    --dtr|--rts) COMPREPLY=($(compgen -W "on off" -- "$cur")); return ;;
  esac
  case $kind in
    FILE*|PATH*) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    ?*) return ;;  # a number, a time, a text: nothing to offer
  esac
  if [[ $cur == -* ]]; then
    if [ -n "$cmd" ]; then
      COMPREPLY=($(compgen -W "$(_tlk_options "$tool" "$cmd")" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_tlk_options "$tool")" -- "$cur"))
    fi
    return
  fi
  case $cmd in
    "") COMPREPLY=($(compgen -W "$(_tlk_commands "$tool")" -- "$cur")) ;;
    help) COMPREPLY=($(compgen -W "$(_tlk_commands "$tool")" -- "$cur")) ;;
    load) COMPREPLY=($(compgen -f -- "$cur")) ;;
    read|write|watch|scope|record|dump|symbols)
      [[ $cur == [0-9]* ]] && return
      COMPREPLY=($(compgen -W "$(_tlk_variables "$cur" "$tool" "${elfargs[@]}")" -- "$cur")) ;;
    conn)
      if [ "$prev" = conn ]; then
        COMPREPLY=($(compgen -W "save list show rm" -- "$cur"))
      elif [ "$prev" = show ] || [ "$prev" = rm ]; then
        COMPREPLY=($(compgen -W "$("$tool" conn list 2>/dev/null | awk '!/^no named/ { print $1 }')" -- "$cur"))
      fi ;;
    ports)
      if [ "$prev" = ports ]; then
        COMPREPLY=($(compgen -W "map unmap" -- "$cur"))
      elif [ "$prev" = map ] || [ "$prev" = unmap ]; then
        COMPREPLY=($(compgen -W "COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9" -- "$cur"))
      elif [ "${COMP_WORDS[COMP_CWORD-2]}" = map ]; then
        COMPREPLY=($(compgen -W "$(ls -d /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* 2>/dev/null)" -- "$cur"))
        [ ${#COMPREPLY[@]} -eq 0 ] && COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
    plugins)
      [ "$prev" = plugins ] && COMPREPLY=($(compgen -W "list register unregister" -- "$cur")) ;;
    flash)
      if [ "$prev" = flash ]; then
        COMPREPLY=($(compgen -W "erase program verify read" -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
  esac
}

_tlk_sim() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  case $prev in
    --board) COMPREPLY=($(compgen -W "legacy16 legacy32 v4 v4-be v4-protected" -- "$cur")); return ;;
    --link|--password-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "$(_tlk_options "${COMP_WORDS[0]}")" -- "$cur"))
}

complete -F _tlk tlk
complete -F _tlk_sim tlk-sim
