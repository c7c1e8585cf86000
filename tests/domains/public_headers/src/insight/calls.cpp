// What insight may include: its own headers, the public headers of the
// domains it uses and every header of db.
#include "core/core.hpp"
#include "db/rows.hpp"
#include "insight/reports.hpp"
#include "lumoai/forward.hpp"
#include "lumoai/lumoai.hpp"
