# bash completion for orvex-sim                                   -*- shell-script -*-
#
# The options, which of them take a value, and the subcommands are read from the program's
# own --help, so the completion follows whatever build is on the command line. Values are
# completed for the options whose values have a form: --signal, --vcd-timescale,
# --trace-bus=LIST, --serial, and file names (images, scenarios, outputs, CSVs).

# "OPTION value" or "OPTION flag" per option of `PROGRAM [SUBCOMMAND] --help`.
_orvex_sim_options() {
    "$1" ${2:+"$2"} --help 2>/dev/null | sed -n \
        -e 's/^  \(-h,\)\{0,1\}\(--[A-Za-z0-9][-A-Za-z0-9]*\) [A-Z][A-Z]*\([ =:].*\)\{0,1\}$/\2 value/p' \
        -e 't' \
        -e 's/^  \(-h,\)\{0,1\}\(--[A-Za-z0-9][-A-Za-z0-9]*\).*/\2 flag/p'
}

# The subcommands `PROGRAM --help` lists.
_orvex_sim_subcommands() {
    "$1" --help 2>/dev/null | sed -n 's/^  orvex-sim \([a-z][-a-z]*\) .*/\1/p'
}

# Adds to COMPREPLY the files and folders that start with $1 (after the text $2, which each
# candidate keeps in front), the files only with one of the extensions $3...
_orvex_sim_files() {
    local cur=$1 lead=$2 f ext
    shift 2
    local IFS=$'\n'
    for f in $(compgen -f -- "$cur"); do
        if [[ -d $f ]]; then
            COMPREPLY+=("$lead$f/")
        elif (($# == 0)); then
            COMPREPLY+=("$lead$f")
        else
            for ext in "$@"; do
                if [[ $f == *."$ext" ]]; then
                    COMPREPLY+=("$lead$f")
                    break
                fi
            done
        fi
    done
    compopt -o filenames -o nospace 2>/dev/null
}

# Adds to COMPREPLY the words of $2... that start with $1.
_orvex_sim_words() {
    local cur=$1 w
    shift
    for w in "$@"; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
    done
}

# The values of option $1 that start with $2.
_orvex_sim_values() {
    local option=$1 cur=$2
    case $option in
    --signal)
        case $cur in
        vcd:*,*) _orvex_sim_words "$cur" "${cur%,*},signal=" ;;
        vcd:*) _orvex_sim_files "${cur#vcd:}" vcd: vcd ;;
        square:*,* | pulses:*,*,*)
            _orvex_sim_words "$cur" "${cur%,*},duty=" "${cur%,*},jitter=" "${cur%,*},seed="
            compopt -o nospace 2>/dev/null
            ;;
        *:*) ;;  # a frequency or durations: nothing to offer
        *)
            _orvex_sim_words "$cur" low high none square: pulses: vcd:
            [[ ${COMPREPLY[*]} == *: ]] && compopt -o nospace 2>/dev/null
            ;;
        esac
        ;;
    --vcd-timescale)
        _orvex_sim_words "$cur" 1ps 10ps 100ps 1ns 10ns 100ns 1us 10us 100us 1ms 10ms 100ms \
            1s 10s 100s
        ;;
    --trace-bus)
        local done_part=
        [[ $cur == *,* ]] && done_part=${cur%,*},
        local d
        for d in PWT UART2 RTC SIM ICS WDOG GPIOA all-accesses; do
            [[ $done_part$d == "$cur"* ]] && COMPREPLY+=("$done_part$d")
        done
        compopt -o nospace 2>/dev/null
        ;;
    --serial) _orvex_sim_words "$cur" tcp: && compopt -o nospace 2>/dev/null ;;
    --scenario) _orvex_sim_files "$cur" "" yaml yml ;;
    --serial-out | --summary-json | --vcd | --trace-file | --profile-json | --csv | --json | \
        --plot)
        _orvex_sim_files "$cur" ""
        ;;
    esac
}

_orvex_sim() {
    COMPREPLY=()
    local program=${COMP_WORDS[0]}
    # The words as orvex-sim sees them: bash splits at ':' and '=' (COMP_WORDBREAKS), so that
    # --signal=square:1kHz comes as five words; they are joined again here.
    local -a words=()
    local i cword=-1 joined=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        local w=${COMP_WORDS[i]}
        if ((i > 0)) && [[ $w == [:=] || ${COMP_WORDS[i - 1]} == [:=] ]] && ((${#words[@]})); then
            words[${#words[@]} - 1]+=$w
            ((i == COMP_CWORD)) && joined=1
        else
            words+=("$w")
            ((i == COMP_CWORD)) && joined=0
        fi
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    ((cword < 0)) && cword=${#words[@]} && words+=("")
    local cur=${words[cword]} prev=
    ((cword > 0)) && prev=${words[cword - 1]}

    local sub=
    if ((cword > 1)); then
        local s
        for s in $(_orvex_sim_subcommands "$program"); do
            [[ ${words[1]} == "$s" ]] && sub=$s
        done
    fi
    local -A kind=()
    local name k
    while read -r name k; do
        kind[$name]=$k
    done < <(_orvex_sim_options "$program" "$sub")

    if [[ $cur == --*=* ]]; then
        # --option=VALUE
        local option=${cur%%=*}
        _orvex_sim_values "$option" "${cur#*=}"
        local j
        for j in "${!COMPREPLY[@]}"; do COMPREPLY[j]=$option=${COMPREPLY[j]}; done
    elif [[ -n $prev && ${kind[$prev]} == value ]]; then
        _orvex_sim_values "$prev" "$cur"
    elif [[ $cur == -* ]]; then
        _orvex_sim_words "$cur" "${!kind[@]}"
        local sorted
        mapfile -t sorted < <(printf '%s\n' "${COMPREPLY[@]}" | sort)
        COMPREPLY=("${sorted[@]}")
    elif [[ $sub == sweep-merge ]]; then
        _orvex_sim_files "$cur" "" csv
    elif [[ $sub == coverage-merge ]]; then
        _orvex_sim_files "$cur" "" info
    else
        ((cword == 1)) && _orvex_sim_words "$cur" $(_orvex_sim_subcommands "$program")
        _orvex_sim_files "$cur" "" elf hex bin
    fi

    # What bash replaces is the text after the last ':' or '=' it split at.
    if ((joined)); then
        local lead=${cur%"${cur##*[:=]}"}
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$lead"}; done
    fi
}
complete -F _orvex_sim orvex-sim
