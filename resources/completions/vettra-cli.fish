# fish completion for vettra-cli: commands, options, and the ports that are listening now.

# The listening ports not yet named, each with its process, as the vettra-cli of the command line
# sees them with its --source.
function __vettra_cli_ports
    set -l tokens (commandline -opc)
    set -l program $tokens[1]
    set -l named
    set -l i 2
    while test $i -le (count $tokens)
        switch $tokens[$i]
            case --source
                set i (math $i + 1)
                test $i -le (count $tokens); and set -a program --source=$tokens[$i]
            case '--source=*' '--host=*'
                set -a program $tokens[$i]
            case --host
                set i (math $i + 1)
                test $i -le (count $tokens); and set -a program --host=$tokens[$i]
            case '-*'
            case '*'
                set -a named $tokens[$i]
        end
        set i (math $i + 1)
    end
    # A remote host's table has the host first, then the port.
    $program list 2>/dev/null | awk 'NR > 1 {
        f = $1 ~ /^[0-9]+$/ ? 1 : 2
        if ($f !~ /^[0-9]+$/) next
        name = $(f + 2); for (i = f + 3; i < NF; i++) name = name " " $i
        print $f "\t" name " (pid " $(f + 1) ")"
    }' | while read -l entry
        set -l port (string split -m1 \t -- $entry)[1]
        contains -- $port $named; or printf '%s\n' $entry
    end
end

set -l commands list kill watch doctor mcp
complete -c vettra-cli -f
complete -c vettra-cli -n "not __fish_seen_subcommand_from $commands" -a list -d 'Print every listening port'
complete -c vettra-cli -n "not __fish_seen_subcommand_from $commands" -a kill -d 'Stop the process on each port'
complete -c vettra-cli -n "not __fish_seen_subcommand_from $commands" -a watch -d 'Print each port that opens or closes'
complete -c vettra-cli -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Look for trouble among the listeners'
complete -c vettra-cli -n "not __fish_seen_subcommand_from $commands" -a mcp -d 'Serve coding agents over the Model Context Protocol'
complete -c vettra-cli -l source -x -a 'native tools' -d 'Where the list comes from'
complete -c vettra-cli -l host -x -d 'The ports of an SSH destination'
complete -c vettra-cli -l hosts -d 'The ports of every host of the remoteHosts setting'
complete -c vettra-cli -s h -l help -d 'Show the help'
complete -c vettra-cli -l version -d 'Show the version'
complete -c vettra-cli -n '__fish_seen_subcommand_from list' -l json -d 'Print a JSON array'
complete -c vettra-cli -n '__fish_seen_subcommand_from list' -l wide -d 'Add the details of each process'
complete -c vettra-cli -n '__fish_seen_subcommand_from list' -l all -d "Include other users' ports"
complete -c vettra-cli -n '__fish_seen_subcommand_from watch' -l json -d 'Print one JSON object a change'
complete -c vettra-cli -n '__fish_seen_subcommand_from watch' -l all -d "Include other users' ports"
complete -c vettra-cli -n '__fish_seen_subcommand_from doctor' -l json -d 'Print the findings as JSON'
complete -c vettra-cli -n '__fish_seen_subcommand_from kill' -x -a '(__vettra_cli_ports)'
