// The names of the requests a lead's change keeps under their keys, in one
// place for the push that keeps them and the pull that asks whether one is on
// its way. The texts are stored in every workspace's sync_request_keys: a
// request kept by an older build is found under the very same name.
#include "sync/lead_push.hpp"

namespace crm_sync {
namespace {

constexpr std::string_view kLeadsTable = "leads";

}  // namespace

std::string_view request_text(LeadRequest request) {
  switch (request) {
    case LeadRequest::intake:
      return "intake";
    case LeadRequest::move:
      return "transition";
    case LeadRequest::owner:
      return "owner";
    case LeadRequest::details:
      return "student";
  }
  return {};
}

RequestName lead_request(std::int64_t lead_id, LeadRequest request) {
  return {std::string(kLeadsTable), lead_id, std::string(request_text(request))};
}

db::Result<bool> on_its_way(db::Connection& conn, std::int64_t lead_id, LeadRequest request) {
  return CRM_TRY(kept_request(conn, lead_request(lead_id, request))).has_value();
}

}  // namespace crm_sync
