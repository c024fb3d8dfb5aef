# fish completion for braxel: command words, switches, and the files each command reads.

function __braxel_needs_command
    # True while no command word has been given (the run-wide switches do not count).
    for word in (commandline -opc)[2..-1]
        switch (string lower -- $word)
            case -real -notrans
            case '*'
                return 1
        end
    end
    return 0
end

function __braxel_command_is
    for word in (commandline -opc)[2..-1]
        switch (string lower -- $word)
            case -real -notrans
            case '*'
                contains -- (string lower -- $word) $argv
                return
        end
    end
    return 1
end

complete -c braxel -n __braxel_needs_command -f -a '-l -list' -d 'List a pack'
complete -c braxel -n __braxel_needs_command -f -a '-u -unpack' -d 'Extract entries as data'
complete -c braxel -n __braxel_needs_command -f -a '-e -extract -epng -extractpng' -d 'Extract pictures as PNG'
complete -c braxel -n __braxel_needs_command -f -a '-ebmp -extractbmp' -d 'Extract pictures as BMP'
complete -c braxel -n __braxel_needs_command -f -a '-egif -extractgif' -d 'Extract pictures as GIF'
complete -c braxel -n __braxel_needs_command -f -a '-epcx -extractpcx' -d 'Extract pictures as PCX'
complete -c braxel -n __braxel_needs_command -f -a '-ejpg -extractjpg' -d 'Extract as JPEG (not written)'
complete -c braxel -n __braxel_needs_command -f -a '-r -rp' -d 'Replace pictures in an image pack'
complete -c braxel -n __braxel_needs_command -f -a '-c -cp -c1 -c1p' -d 'Create an image pack from a template'
complete -c braxel -n __braxel_needs_command -f -a '-p -p1' -d 'Replace or add files in a pack'
complete -c braxel -n __braxel_needs_command -f -a '-d' -d 'Delete entries from a pack'
complete -c braxel -n __braxel_needs_command -f -a '-compress -decompress' -d 'Compress or decompress a file'
complete -c braxel -n __braxel_needs_command -f -a '-face' -d 'Add face photos'
complete -c braxel -n __braxel_needs_command -f -a '-makepatch' -d 'Build a patch file'
complete -c braxel -n __braxel_needs_command -f -a '-patch' -d 'Not implemented'
complete -c braxel -n __braxel_needs_command -f -a '--help' -d 'Print the usage text'
complete -c braxel -n __braxel_needs_command -f -a '--version' -d 'Print the version'
complete -c braxel -n 'not __braxel_needs_command' -f -a '-real' -d 'Compress with the real compressor'
complete -c braxel -n 'not __braxel_needs_command' -f -a '-notrans' -d 'No transparency flag'
complete -c braxel -n '__braxel_command_is -r -rp -c -cp -c1 -c1p' -f -a '-pal' -d 'Palette file'
complete -c braxel -n '__braxel_command_is -r -rp -c -cp -c1 -c1p' -a '(__fish_complete_suffix .bmp .gif .jpg .jpeg .pcx .png .iff .lbm .ilbm .pel)'
complete -c braxel -n '__braxel_command_is -face' -f -a '(__fish_complete_directories)'
