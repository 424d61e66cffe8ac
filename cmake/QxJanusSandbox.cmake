# qx_janus_test(NAME <name> LABEL <label> [NO_JANUS] [TIMEOUT <s>] [ENVIRONMENT <VAR=value>...]
#               COMMAND <command> [<arg>...])
# Adds a CTest test that runs its command inside a network namespace of its own, beside a
# Janus started for it (none with NO_JANUS), through scripts/janus-sandbox.sh: the command sees
# the QX_JANUS_* variables that the script documents. Each test has its own namespace, so
# tests run in parallel on the same ports.
set(QX_JANUS_SANDBOX ${CMAKE_CURRENT_LIST_DIR}/../scripts/janus-sandbox.sh)
cmake_path(NORMAL_PATH QX_JANUS_SANDBOX)

function(qx_janus_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "NO_JANUS" "NAME;LABEL;TIMEOUT" "ENVIRONMENT;COMMAND")
  if(NOT arg_NAME OR NOT arg_LABEL OR NOT arg_COMMAND)
    message(FATAL_ERROR "qx_janus_test: NAME, LABEL and COMMAND are required")
  endif()
  set(sandbox_options)
  if(arg_NO_JANUS)
    list(APPEND sandbox_options --no-janus)
  endif()
  add_test(NAME ${arg_NAME} COMMAND bash ${QX_JANUS_SANDBOX} ${sandbox_options} -- ${arg_COMMAND})
  set_tests_properties(${arg_NAME} PROPERTIES LABELS ${arg_LABEL})
  if(arg_TIMEOUT)
    set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_ENVIRONMENT)
    set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
endfunction()
