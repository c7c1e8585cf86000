// The sign-in of one person at the centre: at most five requests, strictly one
// after another, and one record of what the desk keeps. A refusal after the
// centre handed out a key signs that key out, so no live session is left behind.
#include <system_error>
#include <thread>

#include "centre/centre.hpp"
#include "db/args.hpp"
#include "db/text.hpp"

namespace centre {
namespace {

using db::ErrorCode;

// Signs one person in at the centre and gathers what the desk keeps about them. sign_in_centre
// makes a SignIn for a single run, which logs in, checks the role, changes a one-time password
// when asked, fetches the desk session and the person's own record, and merges the two in build.
// m_key goes along with each request; once it is set, every failure leaves through refuse, which
// signs it out. The functions after the class end keys, match permissions and pick texts.
constexpr std::chrono::seconds kSignOutTimeout{5};
constexpr std::string_view kNoCrm =
    "This account may not work the centre's CRM. Ask leadership for the CRM permission.";

bool is_success(const CentreReply& reply) { return reply.status >= 200 && reply.status <= 299; }

// A member of an object, or null when the value is no object or lacks it.
Json member(const Json& object, const char* name) {
  if (!object.is_object()) return Json();
  const auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::int64_t> integer_of(const Json& value) { return db::whole_number(value); }

Json integer_or_null(const Json& value) {
  const auto number = integer_of(value);
  return number ? Json(*number) : Json();
}

// Holds references to the connection and the new password, so both must outlive it, as they do
// within sign_in_centre.
class SignIn {
 public:
  SignIn(const CentreConnection& connection, std::string_view username, std::string_view password,
         const std::optional<std::string>& new_password)
      : m_connection(connection),
        m_username(db::trim(username)),
        m_password(password),
        m_new_password(new_password),
        m_label(host_label(connection)) {}

  db::Result<CentreSignIn> run() {
    auto login = CRM_TRY(send("POST", "/auth/role-login/",
                              Json{{"username", m_username}, {"password", m_password}, {"platform", "desktop"}}));
    // No key exists yet, so there is nothing to sign out and refuse is not needed.
    if (!is_success(login)) return login_refusal(login);
    const auto access = text_of(member(login.data, "access"));
    if (!access || access->empty())
      return db::app_error(ErrorCode::error, "The centre at " + m_label + " did not hand out a session.");
    // From here on the centre has a live key, so each way out must go through refuse or end in a
    // result that carries the key.
    m_key = *access;

    const auto role = text_of(member(login.data, "role")).value_or("");
    if (role != "staff" && role != "teacher")
      return refuse(db::app_error(ErrorCode::forbidden, "Only the centre's staff can use Corvantis CRM."));
    // Comes before the two reads because it replaces m_key, so they go out with the key given for
    // the new password. Only a true boolean asks for the change; a missing member does not.
    if (member(login.data, "must_change_password") == Json(true)) CRM_TRY(change_password());

    const auto session = CRM_TRY(send("GET", "/desk/session/", std::nullopt));
    const auto me = CRM_TRY(send("GET", "/users/me/", std::nullopt));
    // Only this pair of status and code ends the sign-in here. Any other failed session goes on to
    // build, which then decides by the person's permissions.
    if (session.status == 403 && session.code == "crm_not_allowed")
      return refuse(db::app_error(ErrorCode::forbidden, std::string(kNoCrm)));
    if (!is_success(me)) {
      if (me.code == "password_change_required")
        return refuse(db::invalid(
            "This account still has its one-time password. Sign in to Orvel once, set your own password, then "
            "sign in here."));
      return refuse(
          db::app_error(ErrorCode::error, "The centre signed you in but would not say who you are. Try again."));
    }
    return build(role, session, me);
  }

 private:
  // One request; the offline sentence when no answer came. A key handed out
  // before is signed out as well as the centre can still be told, since
  // nobody will hold it once this sign-in is given up.
  db::Result<CentreReply> send(std::string_view method, std::string_view path, const std::optional<Json>& body) {
    // m_key is still empty for the login itself.
    auto reply = run_request(m_connection, m_key, method, path, {}, body);
    if (!reply)
      return refuse(db::app_error(ErrorCode::offline, "The centre at " + m_label +
                                                          " cannot be reached. Check the connection and the address."));
    return std::move(*reply);
  }

  db::AppError refuse(db::AppError error) {
    // Does nothing while m_key is empty. The outcome of the sign-out is ignored, so the caller
    // gets the error that ended the sign-in.
    sign_out_key(m_connection, m_key);
    return error;
  }

  // The order of the tests decides. 400 and 422 read as a wrong password, like 401, and 404 and
  // 405 as a wrong address; what is left below 500, such as 403 or 302, is reported with its
  // number, and 500 and above as offline.
  db::AppError login_refusal(const CentreReply& reply) const {
    const int status = reply.status;
    if (status == 401 || reply.code == "invalid_credentials" || status == 400 || status == 422)
      return db::invalid("The username or password is not right.");
    if (status == 404 || status == 405)
      return db::app_error(ErrorCode::not_found, "There is no Corvantis centre at " + m_label + ". Check the address.");
    if (status == 429) return db::invalid("Too many attempts. Wait a minute and try again.");
    if (status < 500)
      return db::app_error(ErrorCode::error, "The centre at " + m_label +
                                                 " answered in a way this app does not understand (" +
                                                 std::to_string(status) + ").");
    return db::app_error(ErrorCode::offline,
                         "The centre at " + m_label + " had a problem answering. Try again in a moment.");
  }

  db::Result<void> change_password() {
    // The key is signed out here too, so the whole sign-in has to start again once a new password
    // is chosen.
    if (!m_new_password || m_new_password->empty())
      return refuse(db::app_error(ErrorCode::password_change,
                                  "This account still has its one-time password: choose your own password to go on."));
    const auto reply = CRM_TRY(
        send("POST", "/auth/password/change/", Json{{"old_password", m_password}, {"new_password", *m_new_password}}));
    if (is_success(reply)) {
      const auto access = text_of(member(reply.data, "access"));
      // The centre accepted the new password but sent no new key, so the person is asked to sign
      // in afresh with it.
      if (!access || access->empty()) return refuse(db::invalid("Your new password is set: sign in with it."));
      m_key = *access;
      m_password_changed = true;
      return {};
    }
    // A weak password is known by either code or by an error entry for new_password; any other
    // refusal gets the general wording of status_error.
    const bool weak = reply.code == "new_password" || reply.code == "weak_password" ||
                      (reply.errors.is_object() && reply.errors.contains("new_password"));
    if (weak)
      return refuse(db::app_error(ErrorCode::password_weak,
                                  "Choose a password of 10 to 128 characters that is not easy to guess."));
    return refuse(status_error(reply));
  }

  // Merges the two replies: usable values of the desk session win, and the person's own record
  // fills the gaps.
  db::Result<CentreSignIn> build(const std::string& login_role, const CentreReply& session, const CentreReply& me) {
    std::vector<std::string> permissions;
    for (const Json& item :
         member(me.data, "effective_permissions").is_array() ? member(me.data, "effective_permissions") : Json::array())
      if (item.is_string()) permissions.push_back(item.get<std::string>());
    const Json memberships =
        member(me.data, "role_memberships").is_array() ? member(me.data, "role_memberships") : Json::array();
    Json branches = Json::array();
    // Branches are gathered without duplicates, the person's own first: branch 4 with memberships
    // in 4 and 7 gives [4, 7].
    if (const auto branch = integer_of(member(me.data, "branch"))) branches.push_back(*branch);
    std::string branch_name;
    std::optional<std::string> title;
    for (const Json& membership : memberships) {
      const auto branch = integer_of(member(membership, "branch"));
      if (branch && std::find(branches.begin(), branches.end(), Json(*branch)) == branches.end())
        branches.push_back(*branch);
      // The first name that is not empty wins, for the branch and, below, for the title.
      const auto name = text_of(member(membership, "branch_name"));
      if (branch_name.empty() && name && !name->empty()) branch_name = *name;
      const auto type = text_of(member(membership, "account_type_name"));
      if (!title && type && !type->empty()) title = *type;
    }
    const std::string slug_fallback = text_of(member(me.data, "tenant_slug")).value_or("");
    const std::string timezone_fallback = text_of(member(me.data, "organization_timezone")).value_or("Asia/Tashkent");

    // After a failed session both objects are null, so each lookup in them gives null and the
    // fallbacks apply.
    const bool desk = is_success(session);
    const Json person = desk ? member(session.data, "user") : Json();
    const Json centre_of_session = desk ? member(session.data, "centre") : Json();
    // Without a desk session the sign-in goes on only for someone granted crm:read.
    if (!desk && !has_permission(permissions, "crm:read"))
      return refuse(db::app_error(ErrorCode::forbidden, std::string(kNoCrm)));

    std::string role = text_of(member(person, "role")).value_or("");
    // A missing or unknown role is settled by permission: crm:manage makes an admin, anything less
    // an agent.
    if (role != "admin" && role != "agent") role = has_permission(permissions, "crm:manage") ? "admin" : "agent";
    // A list from the session replaces the gathered one, so [4, 7] becomes [7] when branch_ids is
    // [7]. An empty list changes nothing.
    if (const Json ids = member(person, "branch_ids"); ids.is_array() && !ids.empty()) {
      branches = Json::array();
      for (const Json& id : ids)
        if (integer_of(id)) branches.push_back(*integer_of(id));
    }

    const auto fallback_text = [&](const char* name, const std::string& otherwise) {
      return text_of(member(me.data, name)).value_or(otherwise);
    };
    CentreSignIn result;
    result.key = m_key;
    result.user = Json::object();
    // The texts are sought in up to three places: the session's user, the person's record, then
    // the login role, the typed username or an empty text.
    result.user["principal_kind"] =
        json_text_or(member(person, "principal_kind"), fallback_text("principal_kind", login_role));
    result.user["principal_id"] = integer_of(member(person, "principal_id"))
                                      ? integer_or_null(member(person, "principal_id"))
                                      : integer_or_null(member(me.data, "id"));
    result.user["username"] = json_text_or(member(person, "username"), fallback_text("username", m_username));
    result.user["full_name"] = json_text_or(member(person, "full_name"), fallback_text("full_name", m_username));
    result.user["phone"] = json_text_or(member(person, "phone"), fallback_text("phone", ""));
    result.user["email"] = json_text_or(member(person, "email"), fallback_text("email", ""));
    result.user["role"] = role;
    result.user["title"] = title.value_or(role == "admin" ? "Leadership" : "Admissions");
    result.user["branch_ids"] = branches;
    result.user["branch_name"] = branch_name;
    result.user["messaging_user_id"] = integer_or_null(member(me.data, "messaging_user_id"));
    result.centre = {{"slug", json_text_or(member(centre_of_session, "slug"), slug_fallback)},
                     {"name", json_text_or(member(centre_of_session, "name"), prettify_slug(slug_fallback))},
                     {"timezone", json_text_or(member(centre_of_session, "timezone"), timezone_fallback)}};
    const Json features = member(session.data, "features");
    // Features of a failed session are not used, even if its body holds some.
    result.features = desk && features.is_object() ? features : default_features();
    result.desk = desk;
    result.password_changed = m_password_changed;
    return result;
  }

  const CentreConnection& m_connection;
  const std::string m_username;
  const std::string m_password;
  const std::optional<std::string>& m_new_password;
  const std::string m_label;
  std::string m_key;
  bool m_password_changed = false;
};

}  // namespace

db::Result<CentreSignIn> sign_in_centre(const CentreConnection& connection, std::string_view username,
                                        std::string_view password, const std::optional<std::string>& new_password) {
  return SignIn(connection, username, password, new_password).run();
}

void sign_out_key(const CentreConnection& connection, const std::string& key) {
  if (key.empty()) return;
  (void)run_request(connection, key, "POST", "/auth/logout/", {}, std::nullopt,
                    {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSignOutTimeout)});
}

void sign_out_keys_beside(const CentreConnection& connection, std::vector<std::string> keys) {
  if (keys.empty()) return;
  // The lambda owns copies of the connection and the keys, because a detached thread can outlive
  // the caller's.
  auto sign_out_all = [connection, keys = std::move(keys)] {
    for (const std::string& key : keys) sign_out_key(connection, key);
  };
  try {
    // The thread gets its own copy of the lambda, so if none can be started the original still
    // holds the keys and signs them out here, while the caller waits.
    std::thread(sign_out_all).detach();
  } catch (const std::system_error&) {
    sign_out_all();
  }
}

// A grant counts when it is the same, covers the whole area or covers everything: crm:read is met
// by crm:read, crm:* or *:*, but not by crm:manage.
bool has_permission(const std::vector<std::string>& permissions, std::string_view wanted) {
  const std::string area(wanted.substr(0, wanted.find(':')));
  for (const std::string& granted : permissions)
    if (granted == wanted || granted == "*:*" || granted == area + ":*") return true;
  return false;
}

// A number, a null or a blank string gives the fallback, and either result comes back trimmed.
std::string json_text_or(const Json& value, std::string_view fallback) {
  if (value.is_string()) {
    std::string trimmed = db::trim(value.get<std::string>());
    if (!trimmed.empty()) return trimmed;
  }
  return db::trim(fallback);
}

}  // namespace centre
