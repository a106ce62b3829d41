# The language-model engine of scripts/engines (llama-cpp-python's server with Gemma 3 270M),
# started once for the tests that need it and stopped by its PID. Tests use it like this:
#   include(${PROJECT_SOURCE_DIR}/tests/rig/LanguageModelEngine.cmake)
#   ql_add_test(NAME x ... FIXTURES LanguageModelEngine ENVIRONMENT "${QL_LLM_ENGINE_ENV}")
# QL_LLM_ENGINE_ENV names the engine's directory (QL_LLM_ENGINE_DIR: llm.url holds its base
# URL, llm.pid its process), and the script and its installed environment (QL_ENGINES_SCRIPT,
# QL_ENGINES_HOME) for tests that start an engine of their own.
get_property(QL_LLM_ENGINE_ENV GLOBAL PROPERTY QL_LLM_ENGINE_ENV)
if(QL_LLM_ENGINE_ENV)
    return() # included before: the fixture exists
endif()
set(_llm_dir ${CMAKE_BINARY_DIR}/llm-engine)
set(_engines_script ${PROJECT_SOURCE_DIR}/scripts/engines)

add_test(NAME llm_engine_start COMMAND ${_engines_script} start ${_llm_dir} llm)
# The first run on a machine builds llama.cpp (scripts/setup normally did that already).
set_tests_properties(llm_engine_start PROPERTIES FIXTURES_SETUP LanguageModelEngine TIMEOUT 3600)
add_test(NAME llm_engine_stop COMMAND ${_engines_script} stop ${_llm_dir})
set_tests_properties(llm_engine_stop PROPERTIES FIXTURES_CLEANUP LanguageModelEngine TIMEOUT 60)

# Tests run with a cache directory of their own: name the installed environment to the script.
set(_llm_engines_home $ENV{QL_ENGINES_HOME})
if(NOT _llm_engines_home)
    if(DEFINED ENV{XDG_CACHE_HOME})
        set(_llm_engines_home $ENV{XDG_CACHE_HOME}/quorumLedger/engines)
    else()
        set(_llm_engines_home $ENV{HOME}/.cache/quorumLedger/engines)
    endif()
endif()
set(QL_LLM_ENGINE_ENV
    "QL_LLM_ENGINE_DIR=${_llm_dir};QL_ENGINES_SCRIPT=${_engines_script};QL_ENGINES_HOME=${_llm_engines_home}")
set_property(GLOBAL PROPERTY QL_LLM_ENGINE_ENV ${QL_LLM_ENGINE_ENV})
