# bash completion for quillon: commands, options, format and representation names, and the
# files each command reads.

# Extensions of the files quillon reads: sound files and movies, then the game's own formats.
_quillon_reads='wav|wave|aif|aiff|aifc|mp1|mp2|mp3|mpa|ogg|oga|flac|opus|mov|mp4|m4a|webm|mka|mkv|wma|aac|asf|vag|xa|raw|snd|bnk'
# The sample representations, in the order of the sound core's table.
_quillon_reps='s16l_int s16b_int s8_int qvxa_int pl_blk vag_blk n64_blk s16b_blk s16l_blk s8_blk
qvxa_blk u8_int cdxa dvi_int layer1 layer2 layer3 ogg'

# The short names of the format table; with "write", only the formats that are written.
_quillon_formats() {
  quillon formats 2>/dev/null | awk -v want="$1" \
    'NR > 1 && $2 != "-" && (want != "write" || $NF == "yes") { print $2 }'
}

_quillon() {
  local cur prev words cword
  _init_completion || return

  local commands='import preview play info convert bank formats help'
  local command='' i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      _filedir "@($_quillon_reads)"  # files alone open the window with them
    fi
    return
  fi

  case $prev in
    --reverb) COMPREPLY=($(compgen -W '0 32 64 96 127' -- "$cur")); return ;;
    --format) COMPREPLY=($(compgen -W "$(_quillon_formats write)" -- "$cur")); return ;;
    --rep) COMPREPLY=($(compgen -W "$_quillon_reps" -- "$cur")); return ;;
    --element | --start | --end | --length | --fade-in | --fade-out | --loudness | --peak | -j) return ;;
  esac

  local options=''
  case $command in
    import) options='--reverb --crop --start --end --length --fade-in --fade-out --loudness --peak --trim -j --force' ;;
    preview) options='--reverb --crop --start --end --length --fade-in --fade-out --loudness --peak --trim' ;;
    play) options='--reverb' ;;
    info) options='--loudness' ;;
    convert) options='--format --rep --element' ;;
    bank) options='--format --rep' ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  case $command in
    play) _filedir asf ;;
    import) _filedir "@($_quillon_reads)"; _filedir -d ;;  # the last operand is a folder
    convert | bank) _filedir ;;                         # inputs, and an output of any name
    *) _filedir "@($_quillon_reads)" ;;
  esac
}
complete -F _quillon quillon
