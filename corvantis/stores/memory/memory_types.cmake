# Memory item types and the memory tiers' storage paths, shared by the stores and the tiers.
corvantis_module(NAME memory_types
  SRCS types.cpp storage_paths.cpp
  DEPS corvantis_base corvantis_config corvantis_health_models
  TESTS types_test.cpp storage_paths_test.cpp
  TEST_DEPS corvantis_testing)
