// The paths of the engine's and the fake centre's programs this build made.
// They are compiled into this one small file rather than into every test
// file's flags: a path differs from checkout to checkout, and in those flags
// it kept the compiler cache from reusing any of those files' objects in a
// fresh clone.
#include "support/process.hpp"

namespace test {

const char* const kEngineBinary = CRM_ENGINE_PATH;
const char* const kFakeCentreBinary = CRM_FAKE_CENTRE_PATH;

}  // namespace test
