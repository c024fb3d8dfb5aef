#!/usr/bin/env bash
# manpage_check.sh HELPTEXT PAGE.roff
# Fails, naming them, when a command or option that HELPTEXT (a program's --help or usage text)
# prints is missing from the manual page. The help text's short notations are opened up first:
# "-r(p)" is -r and -rp, "-e(gif/bmp)" is -e, -egif and -ebmp, "-de/compress" is -decompress and
# -compress. Commands are the first word of an indented line that starts with a letter.
set -euo pipefail
help=$1
page=$2

# The page as text: roff font changes, zero-width marks and escaped hyphens taken out.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\&//g' -e 's/\\-/-/g' -e 's/\\(en/-/g' "$page")

words=()
while IFS= read -r token; do
  if [[ $token =~ ^(-[A-Za-z0-9]+)\((.*)\)$ ]]; then
    base=${BASH_REMATCH[1]}
    words+=("$base")
    IFS=/ read -ra alternatives <<<"${BASH_REMATCH[2]}"
    for alternative in "${alternatives[@]}"; do words+=("$base$alternative"); done
  elif [[ $token =~ ^-([A-Za-z0-9]+)/([A-Za-z0-9]+)$ ]]; then
    words+=("-${BASH_REMATCH[1]}${BASH_REMATCH[2]}" "-${BASH_REMATCH[2]}")
  else
    words+=("$token")
  fi
done < <(
  {
    # options: a word that starts with one or two hyphens, as the help text writes it
    grep -oE '(^|[[:space:][(])--?[A-Za-z][A-Za-z0-9-]*(\([A-Za-z0-9/]+\)|/[A-Za-z0-9]+)?' "$help" |
      sed -E 's/^[[:space:][(]//'
    # commands: the first word of a line indented by exactly two blanks
    grep -oE '^  [a-z][a-z-]*( |$)' "$help" | tr -d ' '
  } | sort -u
)

if ((${#words[@]} == 0)); then
  echo "manpage_check: no command or option found in $help" >&2
  exit 1
fi
missing=()
for word in "${words[@]}"; do
  # a whole word: neither a letter, digit nor hyphen may touch it on either side
  grep -qE -- "(^|[^A-Za-z0-9-])${word}([^A-Za-z0-9-]|\$)" <<<"$text" || missing+=("$word")
done
if ((${#missing[@]} > 0)); then
  echo "manpage_check: $(basename "$page") lacks: ${missing[*]}" >&2
  exit 1
fi
echo "manpage_check: all ${#words[@]} commands and options of $(basename "$help") are in $(basename "$page")"
