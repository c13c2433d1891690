# bash completion for talvenmar(1): commands, their options and what their
# values and arguments are. Installed as
# <prefix>/share/bash-completion/completions/talvenmar.
#
# The lists below follow talvenmar's command table; tests/talvenmar_docs_test.py
# checks them against the program's help, which the table makes.

_talvenmar_commands="add find check key prove checkpoint consistency status verify publish rekey serve qr help"
# The groups of commands, and the commands of each.
_talvenmar_groups="qr"
_talvenmar_commands_qr="send receive"
# The options of each command (a group's command: group_command), then those
# of every level.
_talvenmar_options_add="--json"
_talvenmar_options_find="--sha256 --json"
_talvenmar_options_check="--key --key-file --document --json"
_talvenmar_options_key="--json"
_talvenmar_options_prove="--file --output"
_talvenmar_options_checkpoint="--json"
_talvenmar_options_consistency="--json"
_talvenmar_options_status="--json"
_talvenmar_options_verify="--json --repair-tiles"
_talvenmar_options_publish="--json"
_talvenmar_options_rekey="--json"
_talvenmar_options_serve="--listen --tokens --open --tls-cert --tls-key --allow-origin --public-metrics"
_talvenmar_options_qr=""
_talvenmar_options_qr_send="--output --chunk-size --json"
_talvenmar_options_qr_receive="--output --json"
_talvenmar_options_help=""
_talvenmar_global_options="--archive --help"
_talvenmar_program_options="--archive --version --help"
# What each option's value is: a file, a directory, or text (nothing to offer).
_talvenmar_file_options="--key-file --document --file -o --output --tokens --tls-cert --tls-key"
_talvenmar_directory_options="--archive"
_talvenmar_text_options="--key --chunk-size --sha256 --listen --allow-origin"
# The commands whose arguments are files, and those whose argument is a directory.
_talvenmar_file_arguments="add find check qr_send qr_receive"
_talvenmar_directory_arguments="publish"

_talvenmar_has() { [[ " $1 " == *" $2 "* ]]; }

_talvenmar() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--option=value" arrives as "--option" "=" "value" where "=" breaks words.
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local value_options="$_talvenmar_file_options $_talvenmar_directory_options $_talvenmar_text_options"

  # The command words: those that are neither options nor values.
  local words=() i word escaped=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -- ]]; then
      escaped=1
    elif [[ -z $escaped && $word == -* ]]; then
      _talvenmar_has "$value_options" "$word" && [[ ${COMP_WORDS[i + 1]} != = ]] && ((i++))
    elif [[ $word == = ]]; then
      ((i++))
    else
      words+=("$word")
    fi
  done
  local command=${words[0]}

  if _talvenmar_has "$_talvenmar_file_options" "$prev"; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  elif _talvenmar_has "$_talvenmar_directory_options" "$prev"; then
    COMPREPLY=($(compgen -d -- "$cur"))
    return
  elif _talvenmar_has "$_talvenmar_text_options" "$prev"; then
    COMPREPLY=()
    return
  fi

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$_talvenmar_program_options" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$_talvenmar_commands" -- "$cur"))
    fi
    return
  fi
  local group_commands
  if [[ $command == help ]]; then
    if ((${#words[@]} == 1)); then
      COMPREPLY=($(compgen -W "$_talvenmar_commands" -- "$cur"))
    elif ((${#words[@]} == 2)) && _talvenmar_has "$_talvenmar_groups" "${words[1]}"; then
      group_commands="_talvenmar_commands_${words[1]}"
      COMPREPLY=($(compgen -W "${!group_commands}" -- "$cur"))
    else
      COMPREPLY=()
    fi
    return
  fi
  if ! _talvenmar_has "$_talvenmar_commands" "$command"; then
    COMPREPLY=()
    return
  fi
  local name=$command
  if _talvenmar_has "$_talvenmar_groups" "$command"; then
    group_commands="_talvenmar_commands_$command"
    if ((${#words[@]} == 1)); then
      if [[ -z $escaped && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$_talvenmar_global_options" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "${!group_commands}" -- "$cur"))
      fi
      return
    fi
    if ! _talvenmar_has "${!group_commands}" "${words[1]}"; then
      COMPREPLY=()
      return
    fi
    name=${command}_${words[1]}
  fi
  local options_name="_talvenmar_options_${name//-/_}"
  if [[ -z $escaped && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${!options_name} $_talvenmar_global_options" -- "$cur"))
  elif _talvenmar_has "$_talvenmar_file_arguments" "$name"; then
    COMPREPLY=($(compgen -f -- "$cur"))
  elif _talvenmar_has "$_talvenmar_directory_arguments" "$command"; then
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    COMPREPLY=()
  fi
}

complete -o filenames -o bashdefault -F _talvenmar talvenmar
