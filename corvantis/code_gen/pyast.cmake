# Python source parser over tree-sitter with a strictness pass (platform library).
corvantis_module(NAME pyast
  SRCS pyast.cpp pyast_tokenize.cpp pyast_literal.cpp pyast_names.cpp pyast_io.cpp pyast_arena.cpp
  DEPS corvantis_base
  PRIVATE_DEPS PkgConfig::TREESITTER corvantis_ts_python
  TESTS pyast_test.cpp
  TEST_DEPS corvantis_testing)
