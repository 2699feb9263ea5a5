// Fixture: a shared library without the tool-module entry point.
extern "C" __attribute__((visibility("default"))) int not_a_tool_module() { return 1; }
