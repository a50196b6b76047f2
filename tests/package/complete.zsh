# zsh -f complete.zsh DIR LINE: prints what an interactive zsh lists (Ctrl-D, list-choices) for
# LINE with the completion functions of DIR loaded, without ~/.zshrc. The screen is made tall and
# the list limit high, so that zsh lists every match at once without asking or paging.
#
# Each step waits for a mark the shell prints, never for its echo of what was sent: the keys of
# LINE go only once the line editor has started (zle-line-init), since keys that come while the
# shell is still busy meet the terminal's own line mode, which takes Ctrl-D and Ctrl-U for itself;
# and the line is cleared only once the list is shown. The marks are not written whole in the
# commands that print them, so no echo matches them.
zmodload zsh/zpty
zpty shell zsh -f -i
zpty -w shell "zle-line-init() { print -n 'LINE''EDITOR' }; zle -N zle-line-init"
zpty -w shell "listed() { zle list-choices; print -n 'LIST''ED' }; zle -N listed; bindkey '^D' listed"
zpty -w shell "PS1='' RPROMPT=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell "setopt no_beep; LISTMAX=100000; LINES=2000; COLUMNS=200; print RE''ADY"
zpty -r shell out '*READY*LINEEDITOR'
zpty -w -n shell "$2"$'\C-d'
zpty -r shell out '*LISTED'
zpty -w shell $'\C-e\C-u print DONE'
zpty -r shell rest '*DONE*'
print -r -- "${out%LISTED}$rest"
zpty -d shell
