// The fake centre's sign-in endpoints: a small, stateful model of the centre's
// accounts and session keys, as much as the desk's sign-in reads of it.
#include "support/fake_centre.hpp"

namespace fake_centre {
namespace {

using State = std::shared_ptr<AuthState>;

// The pointer leads into state.accounts, so callers hold the mutex for as long as they use it.
// password_change edits the stored account through it.
Account* find_account(AuthState& state, const std::string& username) {
  for (Account& account : state.accounts)
    if (account.username == username) return &account;
  return nullptr;
}

// The account behind the request's key, or none (under the state's lock).
Account* account_of(AuthState& state, const Request& request) {
  // live_keys maps a key to its username. A key that was never handed out, was replaced or was
  // signed out is not in it, and gives no account.
  const auto it = state.live_keys.find(request.bearer());
  return it == state.live_keys.end() ? nullptr : find_account(state, it->second);
}

std::string hand_out_key(AuthState& state, const Account& account) {
  // The running number keeps keys apart even for one user: number 5 for "ana" gives "key-5-ana".
  // Earlier keys stay live, so one account can have several sessions. The caller must hold the
  // mutex.
  std::string key = "key-" + std::to_string(state.next_key++) + "-" + account.username;
  state.live_keys[key] = account.username;
  return key;
}

Reply session_ended() { return Reply::refusal(401, "not_authenticated", "Your session has ended."); }

Reply role_login(AuthState& state, const Request& request) {
  const Json body = request.json();
  std::lock_guard hold(state.mutex);
  Account* account = find_account(state, body.value("username", ""));
  // An unknown username and a wrong password get the same refusal, so the answer does not tell
  // which it was.
  if (account == nullptr || body.value("password", "") != account->password)
    return Reply::refusal(401, "invalid_credentials", "Wrong username or password.");
  // An account that must change its password still gets a working key here; the flag is only
  // reported.
  return Reply::data({{"access", hand_out_key(state, *account)},
                      {"role", account->role},
                      {"must_change_password", account->must_change_password}});
}

Reply password_change(AuthState& state, const Request& request) {
  const Json body = request.json();
  std::lock_guard hold(state.mutex);
  Account* account = account_of(state, request);
  // The checks run from key to old password to new password, and the account is untouched until
  // the last has passed.
  if (account == nullptr) return session_ended();
  if (body.value("old_password", "") != account->password)
    return Reply::refusal(400, "old_password", "The current password is not right.");
  const std::string wanted = body.value("new_password", "");
  // Length is counted in bytes, and both ends are allowed: 9 is refused, 10 and 128 pass, 129 is
  // refused.
  if (wanted.size() < 10 || wanted.size() > 128 || wanted == account->username)
    return Reply::refusal(400, "weak_password", "Choose a stronger password.");
  account->password = wanted;
  account->must_change_password = false;
  // Only the key that made this request stops working; other live keys of the account stay. The
  // caller must go on with the key in the answer.
  state.live_keys.erase(request.bearer());
  return Reply::data({{"access", hand_out_key(state, *account)}});
}

Reply desk_session(AuthState& state, const Request& request) {
  std::lock_guard hold(state.mutex);
  const Account* account = account_of(state, request);
  // The order decides which refusal wins: with the desk switched off, an account without CRM
  // permission sees 404, not 403.
  if (account == nullptr) return session_ended();
  if (!state.centre.desk) return Reply::refusal(404, "not_found", "Not found.");
  if (!account->crm_allowed) return Reply::refusal(403, "crm_not_allowed", "No CRM permission.");
  Json user = {{"principal_kind", account->principal_kind},
               {"principal_id", account->principal_id},
               {"username", account->username},
               {"full_name", account->full_name},
               {"phone", account->phone},
               {"email", account->email},
               {"branch_ids", account->branch_ids}};
  // An account without a desk role gets no "role" member at all, rather than an empty one.
  if (!account->desk_role.empty()) user["role"] = account->desk_role;
  return Reply::data(
      {{"user", user},
       {"centre", {{"slug", state.centre.slug}, {"name", state.centre.name}, {"timezone", state.centre.timezone}}},
       {"features", state.centre.features}});
}

// Gives one membership per branch id. The branch name and title are single values of the account,
// so its memberships repeat them.
Json memberships(const Account& account) {
  Json out = Json::array();
  for (std::int64_t branch : account.branch_ids)
    out.push_back({{"branch", branch}, {"branch_name", account.branch_name}, {"account_type_name", account.title}});
  return out;
}

// Needs no more than a live key: unlike desk_session, it looks at neither the centre's desk switch
// nor the account's CRM permission.
Reply users_me(AuthState& state, const Request& request) {
  std::lock_guard hold(state.mutex);
  const Account* account = account_of(state, request);
  if (account == nullptr) return session_ended();
  Json me = {{"id", account->principal_id},
             {"principal_kind", account->principal_kind},
             {"username", account->username},
             {"full_name", account->full_name},
             {"phone", account->phone},
             {"email", account->email},
             {"effective_permissions", account->permissions},
             {"role_memberships", memberships(*account)},
             {"tenant_slug", state.centre.slug},
             {"organization_timezone", state.centre.timezone},
             {"messaging_user_id", account->messaging_user_id ? Json(*account->messaging_user_id) : Json()}};
  // The first branch stands as the main one; an account without branches has no "branch" member.
  if (!account->branch_ids.empty()) me["branch"] = account->branch_ids.front();
  return Reply::data(me);
}

Reply logout(AuthState& state, const Request& request) {
  std::lock_guard hold(state.mutex);
  const std::string key = request.bearer();
  // The erase count shows whether the key was live, so signing out twice with one key answers 401
  // the second time and signed_out does not record it again.
  if (state.live_keys.erase(key) == 0) return session_ended();
  state.signed_out.push_back(key);
  return Reply::data(Json::object());
}

// Every account as an owner option, a page at a time.
Reply owner_options(AuthState& state, const Request& request) {
  std::lock_guard hold(state.mutex);
  if (account_of(state, request) == nullptr) return session_ended();
  // Page and size are raised to at least 1, which keeps the start index below from going negative.
  const std::int64_t page = std::max<std::int64_t>(1, request.query_number("page", 1));
  const std::int64_t size = std::max<std::int64_t>(1, request.query_number("page_size", 100));
  const auto total = static_cast<std::int64_t>(state.accounts.size());
  Json items = Json::array();
  // With 5 accounts and a size of 2, page 2 lists indexes 2 and 3 and has a next page (4 < 5),
  // while page 3 lists index 4 alone and has none. A page past the end is empty but still carries
  // the count.
  for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) {
    const Account& account = state.accounts[static_cast<std::size_t>(i)];
    items.push_back({{"kind", account.principal_kind},
                     {"id", account.principal_id},
                     {"username", account.username},
                     {"full_name", account.full_name},
                     {"is_active", true}});
  }
  const Json pagination = {{"page", page}, {"page_size", size}, {"count", total}, {"has_next", page * size < total}};
  return Reply{200, Json{{"data", items}, {"pagination", pagination}}.dump()};
}

}  // namespace

// Gives the keys that still work; those signed out or replaced by a password change have left
// live_keys.
std::vector<std::string> AuthState::keys_of(const std::string& username) {
  std::lock_guard hold(mutex);
  std::vector<std::string> keys;
  for (const auto& [key, owner] : live_keys)
    if (owner == username) keys.push_back(key);
  return keys;
}

std::shared_ptr<AuthState> add_auth_endpoints(FakeCentre& centre, CentreInfo info, std::vector<Account> accounts) {
  auto state = std::make_shared<AuthState>();
  // The state is filled before any handler can reach it, so no lock is needed here.
  state->centre = std::move(info);
  state->accounts = std::move(accounts);
  const auto bind = [&](const char* method, const char* path, Reply (*handler)(AuthState&, const Request&)) {
    // Each handler holds its own share of the state, so the state lives as long as the routes do,
    // even if the caller drops the returned pointer.
    centre.on(method, path, [state, handler](const Request& request) { return handler(*state, request); });
  };
  bind("POST", "/auth/role-login/", &role_login);
  bind("POST", "/auth/password/change/", &password_change);
  bind("GET", "/desk/session/", &desk_session);
  bind("GET", "/users/me/", &users_me);
  bind("POST", "/auth/logout/", &logout);
  bind("GET", "/crm/owner-options/", &owner_options);
  return state;
}

}  // namespace fake_centre
