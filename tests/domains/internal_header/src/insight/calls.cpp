// insight may use core, but only through its public header.
#include "core/leads.hpp"
