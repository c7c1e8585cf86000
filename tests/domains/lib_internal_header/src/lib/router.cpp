// lib uses every domain, but each only through its public headers.
#include "sync/internal.hpp"
#include "sync/sync.hpp"
