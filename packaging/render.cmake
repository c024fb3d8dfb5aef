# cmake -P render.cmake -DIN=... -DOUT=... -DGZIP=... [-DSCDOC=...]
# With SCDOC, IN (scdoc text) becomes the roff page OUT; then OUT.gz is written from OUT (or from IN
# without SCDOC), compressed the reproducible way Debian wants: best compression, no name or time.
if(SCDOC)
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE ${OUT}.tmp)
    message(FATAL_ERROR "scdoc could not read ${IN}")
  endif()
  file(RENAME ${OUT}.tmp ${OUT})
  set(IN ${OUT})
endif()
execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT}.gz.tmp RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUT}.gz.tmp)
  message(FATAL_ERROR "gzip could not compress ${IN}")
endif()
file(RENAME ${OUT}.gz.tmp ${OUT}.gz)
