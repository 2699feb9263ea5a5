# The health-check contract.
corvantis_module(NAME protocol
  SRCS protocol.cpp
  DEPS corvantis_stores corvantis_base
  TESTS protocol_test.cpp
  DELIVERABLE)
