# bash completion for vantorin-check: its three commands, then files for the
# configuration and the job, and directories for a state directory.

_vantorin_check() {
  local cur=${COMP_WORDS[COMP_CWORD]} what=
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W 'files agent state' -- "$cur"))
    return
  fi
  case ${COMP_WORDS[1]}:$COMP_CWORD in
    files:2 | files:3 | agent:2 | agent:3) what=-f ;;
    files:4 | state:2) what=-d ;;
    *) COMPREPLY=(); return ;;
  esac
  # Names may hold spaces: split on line feeds only, and let readline quote them.
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen "$what" -- "$cur"))
}
complete -F _vantorin_check vantorin-check
