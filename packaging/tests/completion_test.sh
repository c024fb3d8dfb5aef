#!/usr/bin/env bash
# completion_test.sh COMPLETIONS_DIR PROGRAM_DIR
# Runs the bash completions of quillon and braxel on command lines typed in a folder of sample
# files, and checks what they offer and what they leave out.
set -uo pipefail
completions=$1
export PATH="$2:$PATH"
source /usr/share/bash-completion/bash_completion || exit 1
source "$completions/quillon.bash" || exit 1
source "$completions/braxel.bash" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch song.wav LOUD.MP3 tune.flac made.asf notes.txt pic.png pic.GIF pack.viv pal.bin
mkdir ditties

# What the completion offers for LINE (completing the last word; a trailing blank starts a new one).
offers() {
  local line=$1 function=$2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$function"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' '
}

failures=0
# line | completion function | words that must be offered | words that must not
while IFS='|' read -r line function want refuse; do
  [[ -z $line || $line == \#* ]] && continue
  got=" $(offers "$line" "$function")"
  for w in $want; do
    [[ $got == *" $w "* ]] || { echo "'$line': $w missing from:$got"; ((failures++)); }
  done
  for w in $refuse; do
    [[ $got == *" $w "* ]] && { echo "'$line': $w offered in:$got"; ((failures++)); }
  done
done <<'CASES'
quillon |_quillon|import preview play info convert bank formats song.wav|notes.txt
quillon --|_quillon|--help --version|
quillon import -|_quillon|--reverb --crop --start --trim -j --force|--format
quillon info --|_quillon|--loudness|--reverb
quillon import |_quillon|song.wav LOUD.MP3 tune.flac ditties|notes.txt pic.png
quillon play |_quillon|made.asf ditties|song.wav notes.txt
quillon convert --format p|_quillon|pcstream pcbank psxstream|pcpatch psxpatch wave
quillon convert --rep qvxa|_quillon|qvxa_int qvxa_blk|s16l_int
quillon convert song.wav |_quillon|notes.txt song.wav|
braxel |_braxel|-l -unpack -epng -r -c -compress -face --help --version|
braxel -l |_braxel|pack.viv notes.txt|
braxel -r -|_braxel|-real -notrans -pal|pack.viv
braxel -r pack.viv -|_braxel|-real -notrans|-pal
braxel -r pack.viv |_braxel|pic.png pic.GIF|notes.txt pack.viv
braxel -r pack.viv pic.png |_braxel||pic.png pack.viv
braxel -r pack.viv pic.png face01 |_braxel|pic.png|notes.txt
braxel -c -pal |_braxel|pal.bin|
braxel -C1p -pal pal.bin tmpl.fsh |_braxel|pack.viv|
braxel -c -pal pal.bin tmpl.fsh new.fsh |_braxel|pic.png|pack.viv
braxel -real -r pack.viv |_braxel|pic.png|pack.viv
braxel -face |_braxel|ditties|notes.txt
CASES

if ((failures > 0)); then
  echo "completion_test: $failures failures"
  exit 1
fi
echo "completion_test: every line completes as expected"
