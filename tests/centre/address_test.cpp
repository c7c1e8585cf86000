/*
 * Checks how an address typed by a person becomes a centre's origin, host and API base, and which
 * name is shown for a centre. A table of typed forms drives the parsing test, where each row
 * either gives the expected parts or is refused with an exact message. The other tests build
 * connections or slugs by hand and check the display name, the slug made readable and the host
 * label. The tests share only constants, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "centre/centre.hpp"

namespace {

// Input with nothing left after blanks and slashes gets this message; input that has content but
// no usable web address gets the next one. Both start with the error's kind, as the error's text
// does.
constexpr const char* kEmpty = "invalid: Write your centre's address, for example https://centre.example.uz.";
constexpr const char* kNotAddress =
    "invalid: That does not look like a centre's address. Write it like https://centre.example.uz.";

// Accepted rows leave out the refusal, and refused rows give an empty host that is not compared.
struct AddressCase {
  const char* name;
  const char* typed;
  const char* origin;  // nullptr: refused with `refusal`
  const char* host = "";
  const char* refusal = "";
};

constexpr AddressCase kAddresses[] = {
    {"bare host gets https", "  bright.uz// ", "https://bright.uz", "bright.uz"},
    {"localhost with port gets http", "localhost:8000", "http://localhost:8000", "localhost"},
    {"loopback with slash", "127.0.0.1/", "http://127.0.0.1", "127.0.0.1"},
    {"dev name gets http", "bright.localhost:8000/admin", "http://bright.localhost:8000", "bright.localhost"},
    {"dev name keeps typed https", "https://bright.localhost", "https://bright.localhost", "bright.localhost"},
    {"remote http becomes https", "http://bright.uz/x", "https://bright.uz", "bright.uz"},
    {"default http port is dropped", "http://bright.uz:80", "https://bright.uz", "bright.uz"},
    {"https 443 never written", "https://bright.uz:443/", "https://bright.uz", "bright.uz"},
    {"other port kept", "https://bright.uz:8443", "https://bright.uz:8443", "bright.uz"},
    {"path query and fragment dropped", "HTTPS://Bright.UZ/a/b?c=1#d", "https://bright.uz", "bright.uz"},
    {"credentials dropped", "https://ann:pw@bright.uz", "https://bright.uz", "bright.uz"},
    {"admin label stripped", "admin.bright.uz", "https://bright.uz", "bright.uz"},
    {"staff label stripped", "staff.bright.uz", "https://bright.uz", "bright.uz"},
    {"forms label stripped", "forms.bright.uz", "https://bright.uz", "bright.uz"},
    {"label kept when no dot would remain", "admin.uz", "https://admin.uz", "admin.uz"},
    {"labels tried once each in order", "admin.staff.forms.bright.uz", "https://bright.uz", "bright.uz"},
    {"international host in ASCII form", "https://ЦЕНТР.uz", "https://xn--e1aqjhr.uz", "xn--e1aqjhr.uz"},
    {"IPv6 host bracketed", "http://[::1]:9000", "https://[::1]:9000", "[::1]"},
    {"tabs and line breaks inside are dropped", "bright\t.u\nz\r", "https://bright.uz", "bright.uz"},
    {"backslashes read as slashes", "https:\\\\bright.uz\\admin", "https://bright.uz", "bright.uz"},
    {"backslash after a bare host", "localhost:8000\\", "http://localhost:8000", "localhost"},
    {"empty", "", nullptr, "", kEmpty},
    {"blanks and slashes", " \t/// ", nullptr, "", kEmpty},
    {"ftp address", "ftp://bright.uz", nullptr, "", kNotAddress},
    {"scheme mark alone", "://", nullptr, "", kNotAddress},
    {"no host", "https://:8080", nullptr, "", kNotAddress},
};

TEST(CentreAddress, ParsesAndRefusesTypedAddresses) {
  for (const auto& c : kAddresses) {
    SCOPED_TRACE(c.name);
    const auto parsed = centre::parse_centre_address(c.typed);
    if (c.origin == nullptr) {
      // Stops the test here if the address was accepted, since there would be no error to read.
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed.value().origin, c.origin);
    EXPECT_EQ(parsed.value().host, c.host);
    EXPECT_EQ(parsed.value().base, std::string(c.origin) + "/api/v1");
    // An address alone does not tell the slug; linking fills it in from the centre's sign-in
    // answer.
    EXPECT_EQ(parsed.value().slug, "");
  }
}

// The host is used only when name and slug are both empty: a slug of separators alone, "-_-",
// gives an empty name and not the host.
TEST(CentreAddress, DisplayNameFallsBackToSlugThenHost) {
  struct Case {
    const char* name;
    const char* slug;
    const char* expect;
  } cases[] = {{"Bright Future", "bf", "Bright Future"},
               {"", "bright-future_school", "Bright Future School"},
               {"", "-_-", ""},
               {"", "", "bright.uz"},
               {"", "ärzte-straße", "Ärzte Straße"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    centre::CentreConnection connection{"https://bright.uz", "bright.uz", "https://bright.uz/api/v1", c.slug, c.name};
    EXPECT_EQ(centre::centre_display_name(connection), c.expect);
  }
}

// The letter ß becomes two letters, SS, in upper case, so the text can grow. Two separators in a
// row give one space.
TEST(CentreAddress, PrettifyUpperCasesFirstLetterByUnicodeRules) {
  EXPECT_EQ(centre::prettify_slug("ßchool__of-art"), "SSchool Of Art");
  EXPECT_EQ(centre::prettify_slug("a"), "A");
}

// The label keeps the port, which the host lacks. An origin without a scheme gives the host
// instead, here host.uz.
TEST(CentreAddress, HostLabelIsOriginWithoutScheme) {
  EXPECT_EQ(centre::host_label({"http://127.0.0.1:8000", "127.0.0.1"}), "127.0.0.1:8000");
  EXPECT_EQ(centre::host_label({"bright.uz", "host.uz"}), "host.uz");
}

}  // namespace
