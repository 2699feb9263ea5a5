#include "corvantis/agents/orchestrator.hpp"
