# Configuration component: AgentConfig, key-value settings (TOML), module configuration.
corvantis_module(NAME config
  SRCS agent_config.cpp config.cpp memory_tools.cpp
  DEPS corvantis_base
  PRIVATE_DEPS PkgConfig::TOMLPP
  TESTS config_test.cpp agent_config_test.cpp memory_tools_test.cpp
  TEST_DEPS corvantis_testing)
