// The path of the engine's program this build made. It is compiled into this
// one small file rather than into every test file's flags: the path differs
// from checkout to checkout, and in those flags it kept the compiler cache
// from reusing any of those files' objects in a fresh clone.
#include "support/process.hpp"

namespace test {

const char* const kEngineBinary = CRM_ENGINE_PATH;

}  // namespace test
