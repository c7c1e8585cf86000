// Every test binary that runs core's operations gets the domains connected as
// the program connects them at start-up, before any test runs.
#include "lib/domains.hpp"

namespace {

const bool kConnected = (lib::connect_domains(), true);

}  // namespace
