# zsh -f complete.zsh DIR LINE: prints what an interactive zsh lists (Ctrl-D, list-choices) for
# LINE with the completion functions of DIR loaded, without ~/.zshrc. The screen is made tall and
# the list limit high, so that zsh lists every match at once without asking or paging.
zmodload zsh/zpty
zpty shell zsh -f -i
zpty -w shell "PS1='' RPROMPT=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell "setopt no_beep; LISTMAX=100000; LINES=2000; COLUMNS=200; print READY"
zpty -r shell out '*READY*'
zpty -w -n shell "$2"$'\C-d'
zpty -w shell $'\C-e\C-u print DONE'
zpty -r shell out '*DONE*'
print -r -- "$out"
zpty -d shell
