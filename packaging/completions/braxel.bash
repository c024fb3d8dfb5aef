# bash completion for braxel: command words, switches, and the files each command reads.

_braxel_images='bmp|gif|jpg|jpeg|pcx|png|iff|lbm|ilbm|pel'

_braxel() {
  local cur prev words cword
  _init_completion || return

  local commands='-l -list -u -unpack -e -extract -epng -extractpng -ebmp -extractbmp -egif
-extractgif -epcx -extractpcx -ejpg -extractjpg -r -rp -c -cp -c1 -c1p -p -p1 -d -compress
-decompress -face -makepatch -patch'

  # The command word is the first argument that is not one of the run-wide switches; "-pal" and
  # its file are not counted among the operands.
  local command='' operands=0 pal=0 i word
  for ((i = 1; i < cword; i++)); do
    word=${words[i],,}
    case $word in
      -real | -notrans) ;;
      *)
        if [[ -z $command ]]; then
          command=$word
        elif ((operands == 0 && pal == 0)) && [[ $word == -pal ]]; then
          pal=1
        elif ((pal == 1)); then
          pal=2
        else
          ((operands++))
        fi
        ;;
    esac
  done

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  case $command in --help | --version) return ;; esac
  if [[ $cur == -* ]]; then
    local switches='-real -notrans'
    case $command in -r | -rp | -c*) ((operands == 0 && pal == 0)) && switches+=' -pal' ;; esac
    COMPREPLY=($(compgen -W "$switches" -- "$cur"))
    return
  fi

  case $command in
    -r | -rp | -c*)
      # -r: the image pack, then pairs of image file and picture name; -c: the template and the new
      # pack, then the same pairs. Picture names are not files.
      local first=1
      [[ $command == -c* ]] && first=2
      if ((pal == 1 || operands < first)); then
        _filedir
      elif (((operands - first) % 2 == 0)); then
        _filedir "@($_braxel_images)"
      fi
      ;;
    -face) ((operands == 0)) && _filedir -d ;;
    *) _filedir ;;
  esac
}
complete -F _braxel braxel
