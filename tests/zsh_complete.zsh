# zsh_complete.zsh FOLDER LINE...: each LINE typed with a Tab into an
# interactive zsh whose completion functions include FOLDER/_vedrano; prints
# one line a LINE: "LINE=>" and what the terminal then showed, its escapes
# taken out (the completed line, or the list of choices and the line).
setopt extendedglob
zmodload zsh/zpty
zpty z env TERM=dumb zsh -f -i
zpty -w z "PS1='> '; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D; unsetopt beep; unset zle_bracketed_paste"
shift
drain() { while zpty -r -t z chunk; do :; done; }
sleep 0.5; drain
for line in "$@"; do
  zpty -n -w z "$line"$'\t'
  out=
  # Until the shell has answered beyond the echo of the line and been
  # quiet for 0.4 s; 10 s at most.
  quiet=0
  for _ in {1..100}; do
    sleep 0.1
    got=
    while zpty -r -t z chunk; do got+=$chunk; done
    out+=$got
    if [[ -n $got ]]; then
      quiet=0
    elif (( ${#out} > ${#line} + 1 && ++quiet >= 4 )); then
      break
    fi
  done
  out=${out//$'\e'\[[0-9;?]#[a-zA-Z]/}
  print -r -- "$line=>${(j: :)${(f)${out//[$'\r\b']/ }}}"
  zpty -n -w z $'\C-u'
  sleep 0.2; drain
done
zpty -d z
