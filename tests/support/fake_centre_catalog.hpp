// The catalog group of the fake centre: the CRM's stages and sources as the
// desk creates, renames, reorders and retires them.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "support/fake_centre.hpp"

namespace fake_centre {

// What the centre holds; shared with the handlers (under `mutex`).
struct CatalogState {
  std::mutex mutex;
  std::map<std::int64_t, Json> stages;   // id -> {slug, name, category, position, is_active}
  std::map<std::int64_t, Json> sources;  // id -> {slug, name, is_active}
  std::int64_t next_id = 1;
};

// POST /crm/stages/, PATCH /crm/stages/{id}/, POST /crm/sources/,
// PATCH /crm/sources/{id}/ and POST /crm/sources/{id}/retire/. Unknown ids
// answer 404; a scripted reply (FakeCentre::script) answers before these.
std::shared_ptr<CatalogState> add_catalog_endpoints(FakeCentre& centre);

// GET /crm/stages/ and GET /crm/sources/ as the pull reads them: what the
// centre holds, retired items too, on one page.
void list_catalog(FakeCentre& centre, std::shared_ptr<CatalogState> state);

}  // namespace fake_centre
