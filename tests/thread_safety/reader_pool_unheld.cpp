// The reader pool's count read without its mutex, while another thread may
// be giving a reader back: Clang's check must refuse this file.
#include "db/reader_pool.hpp"

namespace db {

std::size_t ReaderPool::kept() { return m_kept.size(); }

}  // namespace db
