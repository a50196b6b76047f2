# bash completion for vettra-cli: commands, options, and the ports that are listening now.

# Prints the listening ports, one a line, asking the vettra-cli of the command line with its
# --source, so that the ports offered are the ones that command would see.
_vettra_cli_ports() {
    # A remote host's table has the host first, then the port.
    "$@" list 2>/dev/null | awk 'NR > 1 { p = $1 ~ /^[0-9]+$/ ? $1 : $2; if (p ~ /^[0-9]+$/) print p }'
}

_vettra_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local -a program=("${COMP_WORDS[0]}")
    local command= named= i word
    COMPREPLY=()

    # "--source=NAME" arrives as "--source" "=" "NAME" where "=" breaks words.
    if [[ $prev == --source || ($prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --source) ]]; then
        [[ $cur == = ]] && cur=
        COMPREPLY=($(compgen -W 'native tools' -- "$cur"))
        return
    fi
    # An SSH destination: the user's own to type.
    if [[ $prev == --host ]]; then
        return
    fi

    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        --source)
            if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                program+=("--source=${COMP_WORDS[i + 2]}")
                ((i += 2))
            else
                program+=(--source "${COMP_WORDS[i + 1]}")
                ((i += 1))
            fi
            ;;
        --host)
            program+=(--host "${COMP_WORDS[i + 1]}")
            ((i += 1))
            ;;
        --host=*) program+=("$word") ;;
        -*) ;;
        *)
            if [[ -z $command ]]; then command=$word; else named+=" $word"; fi
            ;;
        esac
    done

    local -a options=(--source --host --hosts --help --version)
    case $command in
    '')
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'list kill watch doctor mcp' -- "$cur"))
        fi
        ;;
    list)
        COMPREPLY=($(compgen -W "--json --wide --all ${options[*]}" -- "$cur"))
        ;;
    watch)
        COMPREPLY=($(compgen -W "--json --all ${options[*]}" -- "$cur"))
        ;;
    doctor)
        COMPREPLY=($(compgen -W "--json ${options[*]}" -- "$cur"))
        ;;
    mcp)
        COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
        ;;
    kill)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
        else
            local port ports=
            for port in $(_vettra_cli_ports "${program[@]}"); do
                [[ " $named " == *" $port "* ]] || ports+=" $port"
            done
            COMPREPLY=($(compgen -W "$ports" -- "$cur"))
        fi
        ;;
    esac
}

complete -F _vettra_cli vettra-cli
