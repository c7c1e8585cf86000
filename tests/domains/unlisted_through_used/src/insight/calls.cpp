// insight uses the assistant, which uses the centre's AI client; insight itself
// may not.
#include "ai_remote/ai_remote.hpp"
#include "lumoai/lumoai.hpp"
