// core must not reach up to the automations.
#include "core/core.hpp"
#include "flow/flow.hpp"
