# The thread-id manager (deliverable dialogclerk): a user's latest thread and next thread id, read
# from the thread memory's directories.
corvantis_module(NAME dialogclerk
  SRCS dialogclerk.cpp
  DEPS corvantis_stores corvantis_config corvantis_base
  TESTS dialogclerk_test.cpp
  TEST_DEPS corvantis_testing
  DELIVERABLE)
