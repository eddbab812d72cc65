# bash completion for zavri-get
_zavri_get()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        -i|--input-file|--cookie-jar|--load-cookies|--ca-file|--cacert|--checksum-file|-o|--output)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -d|--dir|--output-dir)
            COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --checksum)
            COMPREPLY=($(compgen -W "sha-256= sha-512= sha-1= md5=" -- "$cur")); compopt -o nospace 2>/dev/null; return 0 ;;
        -c|--connections|-j|--jobs|-H|--header|-A|--user-agent|-e|--referer|-b|--cookie|-u|--user|-x|--proxy|--limit-rate|--max-per-host|--connect-timeout|--read-timeout|--retry|-t|--tries|--retry-delay)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-c --connections -j --jobs -i --input-file -d --dir --output-dir -o --output
            -O --remote-name --checksum --checksum-file -H --header -A --user-agent -e --referer -b --cookie
            --load-cookies --cookie-jar -u --user -x --proxy --limit-rate --max-per-host --retry -t --tries
            --retry-delay --connect-timeout --read-timeout --ca-file --cacert -k --insecure -nc --no-clobber
            --overwrite -q --quiet -v --verbose --json -h --help -V --version" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _zavri_get zavri-get
