# updater_add_qtest(NAME SOURCES src... LIBS lib... [TIMEOUT s] [LABELS l...])
# One Qt Test executable per module, run by CTest offscreen.
function(updater_add_qtest name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE qtcompat Qt::Test ${T_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
        UPDATER_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        UPDATER_BINARY_DIR="${PROJECT_BINARY_DIR}"
        UPDATER_SHARED_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/data"
        UPDATER_PYTHON="/usr/bin/python3")
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${PROJECT_BINARY_DIR}/xdg-runtime;LC_ALL=C.UTF-8")
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
