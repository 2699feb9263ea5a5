# Health models: component status, snapshots and their JSON forms.
corvantis_module(NAME health_models
  SRCS models.cpp
  DEPS corvantis_base
  TESTS models_test.cpp
  TEST_DEPS corvantis_testing)
