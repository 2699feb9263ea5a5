# Python source parser over tree-sitter with a strictness pass (platform library).
corvantis_module(NAME pyast
  SRCS pyast.cpp pyast_recovery.cpp pyast_tree.cpp pyast_build.cpp pyast_prescan.cpp pyast_check_tokens.cpp
       pyast_check_mistakes.cpp pyast_check_tree.cpp
       pyast_tokenize.cpp pyast_identifier.cpp pyast_strings.cpp pyast_literal.cpp pyast_names.cpp pyast_io.cpp
       pyast_arena.cpp
  DEPS corvantis_base
  PRIVATE_DEPS PkgConfig::TREESITTER corvantis_ts_python ICU::uc
  TESTS pyast_test.cpp pyast_errors_test.cpp pyast_recovery_test.cpp
  TEST_DEPS corvantis_testing)
# The parser's hot loops (tokenizer, checking walk) lean on small inline helpers that the light
# optimisation of the test build leaves as calls; full optimisation keeps every test of the
# parser (the standard-library comparison under the sanitizers above all) quick. These sources
# skip the shared precompiled header: it is built at the test build's level, and GCC 12 crashes
# (an internal compiler error) on a sanitized -O2 unit that includes it.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/pyast.cpp ${CMAKE_CURRENT_LIST_DIR}/pyast_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pyast_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pyast_build.cpp ${CMAKE_CURRENT_LIST_DIR}/pyast_prescan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pyast_check_tokens.cpp ${CMAKE_CURRENT_LIST_DIR}/pyast_check_mistakes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pyast_check_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pyast_tokenize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pyast_strings.cpp ${CMAKE_CURRENT_LIST_DIR}/pyast_literal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pyast_io.cpp
  PROPERTIES COMPILE_OPTIONS "-O2" SKIP_PRECOMPILE_HEADERS ON)
