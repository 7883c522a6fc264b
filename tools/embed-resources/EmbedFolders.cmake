# Runs embed_resources on listed files plus every file found in listed folders at build time
# (for generated folders whose file names are known only once they are built).
#   cmake -DTOOL=... -DHEADER=... -DSOURCE=... -DNAMESPACE=... -DFILES=a|b -DFOLDERS=x|y -P EmbedFolders.cmake
string(REPLACE "|" ";" all_files "${FILES}")
string(REPLACE "|" ";" FOLDERS "${FOLDERS}")

foreach(folder IN LISTS FOLDERS)
    if(NOT IS_DIRECTORY "${folder}")
        message(FATAL_ERROR "embed: the folder ${folder} does not exist")
    endif()

    file(GLOB_RECURSE found LIST_DIRECTORIES false "${folder}/*")
    list(SORT found)
    list(APPEND all_files ${found})
endforeach()

execute_process(
    COMMAND "${TOOL}" --namespace "${NAMESPACE}" --header "${HEADER}" --source "${SOURCE}" -- ${all_files}
    RESULT_VARIABLE result)

if(NOT result EQUAL 0)
    message(FATAL_ERROR "embed_resources failed")
endif()
