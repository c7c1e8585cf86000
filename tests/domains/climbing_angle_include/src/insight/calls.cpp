// A domain's own folder is a link into src, so `..` after it reaches every
// other domain's folder.
#include <insight/../core/leads.hpp>
