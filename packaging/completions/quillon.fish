# fish completion for quillon: commands, options, format and representation names, and the files
# each command reads.

set -l commands import preview play info convert bank formats help
set -l reps s16l_int s16b_int s8_int qvxa_int pl_blk vag_blk n64_blk s16b_blk s16l_blk s8_blk \
    qvxa_blk u8_int cdxa dvi_int layer1 layer2 layer3 ogg

# The files of the token being completed whose names match the pattern, case-insensitively, and
# folders to go through.
function __quillon_files --argument-names pattern
    set -l token (commandline -ct)
    for f in $token*
        if test -d $f
            echo $f/
        else if string match -qri -- $pattern $f
            echo $f
        end
    end
end

function __quillon_reads
    __quillon_files '\\.(wav|wave|aif|aiff|aifc|mp1|mp2|mp3|mpa|ogg|oga|flac|opus|mov|mp4|m4a|webm|mka|mkv|wma|aac|asf|vag|xa|raw|snd|bnk)$'
end

function __quillon_formats
    quillon formats 2>/dev/null | awk 'NR > 1 && $2 != "-" && $NF == "yes" { d = $3; for (i = 4; i <= NF - 2; i++) d = d " " $i; print $2 "\t" d }'
end

complete -c quillon -f
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -l help -d 'Print the usage text'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a import -d 'Convert inputs into stream files in a folder'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a preview -d 'Convert and play with the arena reverb'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a play -d 'Play a stream file'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a info -d 'Describe a sound file'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a convert -d 'Convert one element to another format'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a bank -d 'Write inputs as the elements of a new bank'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a formats -d 'List the file formats'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the usage text'
complete -c quillon -n "not __fish_seen_subcommand_from $commands" -a '(__quillon_reads)'

complete -c quillon -n '__fish_seen_subcommand_from import preview play' -l reverb -x -a '0 32 64 96 127' -d 'Reverb amount, 0..127'
for shaping in import preview
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l crop -d 'Shorten long input'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l start -x -d 'Start of the segment (time)'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l end -x -d 'End of the segment (time)'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l length -x -d 'Length of the segment (time)'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l fade-in -x -d 'Fade-in in milliseconds'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l fade-out -x -d 'Fade-out in milliseconds'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l loudness -x -d 'Integrated loudness in LUFS'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l peak -x -d 'Peak ceiling in dBFS'
    complete -c quillon -n "__fish_seen_subcommand_from $shaping" -l trim -d 'Remove leading and trailing silence'
end
complete -c quillon -n '__fish_seen_subcommand_from import' -s j -x -d 'Inputs at a time'
complete -c quillon -n '__fish_seen_subcommand_from import' -l force -d 'Replace existing outputs'
complete -c quillon -n '__fish_seen_subcommand_from info' -l loudness -d 'Measure the loudness'
complete -c quillon -n '__fish_seen_subcommand_from convert bank' -l format -x -a '(__quillon_formats)' -d 'Format to write'
complete -c quillon -n '__fish_seen_subcommand_from convert bank' -l rep -x -a "$reps" -d 'Representation'
complete -c quillon -n '__fish_seen_subcommand_from convert' -l element -x -d 'Element to read'

complete -c quillon -n '__fish_seen_subcommand_from import preview info' -a '(__quillon_reads)'
complete -c quillon -n '__fish_seen_subcommand_from import' -a '(__fish_complete_directories)'
complete -c quillon -n '__fish_seen_subcommand_from play' -a "(__quillon_files '\\.asf\$')"
complete -c quillon -n '__fish_seen_subcommand_from convert bank' -F
