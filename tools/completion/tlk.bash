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

_tlk() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} tool=${COMP_WORDS[0]}
  local cmd="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -c|--connect|-d|--device|-b|--baud|--board|--log|--reply-timeout|--retries|--out|--interval|--count|\
      --password|--password-file|--level|--flash-config|--at) ((i++)) ;;
      -*) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  COMPREPLY=()
  case $prev in
    -d|--device)
      COMPREPLY=($(compgen -W "$(ls -d /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/* 2>/dev/null)" -- "$cur"))
      [ ${#COMPREPLY[@]} -eq 0 ] && COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --board) COMPREPLY=($(compgen -W "legacy16 legacy32 v4 v4-be v4-protected" -- "$cur")); return ;;
    --password-file|--flash-config) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --password|--level|--at) return ;;
    --log) COMPREPLY=($(compgen -W "basic normal verbose detail dump" -- "$cur")); return ;;
    --out) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -c|--connect|-b|--baud|--reply-timeout|--retries|--interval|--count) return ;;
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
    --board) COMPREPLY=($(compgen -W "legacy16 legacy32 v4 v4-be" -- "$cur")); return ;;
    --link) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "$(_tlk_options "${COMP_WORDS[0]}")" -- "$cur"))
}

complete -F _tlk tlk
complete -F _tlk_sim tlk-sim
