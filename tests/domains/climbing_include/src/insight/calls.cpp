// A quoted include is looked up beside the file first, so a path that climbs
// out of insight's folder would find core's internals.
#include "../core/leads.hpp"
