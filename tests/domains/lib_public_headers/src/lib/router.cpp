// What lib may include: its own headers and every domain's public headers.
#include "lib/router.hpp"
#include "flow/flow.hpp"
#include "seed/seed.hpp"
#include "sync/forward.hpp"
#include "sync/sync.hpp"
