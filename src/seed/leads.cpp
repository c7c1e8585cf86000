// The families of the sample centre: one made-up enquirer of Tashkent per
// sample lead, drawn from fixed lists. The lists' order and the order of the
// draws below decide every person of a sample, so both stay as they are.
#include <algorithm>
#include <cctype>

#include "seed/sample.hpp"

namespace seed {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kMenNames[] = {
    "Rustam",  "Dezu",   "Bobur",   "Sardor", "Jahongir", "Otabek", "Ulug'bek", "Farrux", "Sherzod", "Anvar",
    "Dilshod", "Eldor",  "G'ayrat", "Hasan",  "Ibrohim",  "Javlon", "Komil",    "Laziz",  "Nodir",   "Oybek",
    "Ravshan", "Sanjar", "Timur",   "Umid",   "Xurshid",  "Zafar",  "Akmal",    "Bahrom", "Doniyor", "Shohruh"};
constexpr std::string_view kWomenNames[] = {
    "Dilfuza", "Gulnora", "Redura", "Malika",  "Shahnoza",  "Zarina", "Feruza", "Nilufar", "Munisa",
    "Kamola",  "Dildora", "Mohira", "Nargiza", "Umida",     "Laylo",  "Zilola", "Barno",   "Shoira",
    "Mavluda", "Iroda",   "Charos", "Durdona", "Gulchehra", "Hilola", "Lola",   "Maftuna", "Nasiba",
    "Oydin",   "Ra'no",   "Saida",  "Tavrin",  "Ziyoda",    "Aziza",  "Sevara"};
// In the masculine form; a woman's surname takes a final "a".
constexpr std::string_view kSurnames[] = {
    "Abdullayev", "Karimov",  "Yo'ldoshev",  "Tursunov", "Rahimov",   "Saidov",  "To'rayev", "Qodirov", "Normatov",
    "Ismoilov",   "Xolmatov", "Mirzayev",    "Nazarov",  "Umarov",    "Yusupov", "Hamidov",  "Sobirov", "Rasulov",
    "Jo'rayev",   "Sharipov", "Usmonov",     "Boboyev",  "Hakimov",   "Olimov",  "Salimov",  "Zokirov", "G'aniyev",
    "Mahmudov",   "Azimov",   "Fayzullayev", "Haydarov", "Ibragimov", "Komilov", "Latipov",  "Murodov", "Ortiqov"};
// Ibrohim and Jahongir are also in the men's list, and Malika, Durdona and Laylo are in both the
// girls' and the women's lists, so a child can carry the same first name as the parent.
constexpr std::string_view kBoysNames[] = {"Muhammadali", "Abdulloh", "Mustafo",   "Umar",     "Bilol",     "Ibrohim",
                                           "Yusuf",       "Azizbek",  "Sardorbek", "Diyorbek", "Shohjahon", "Javohir",
                                           "Asadbek",     "Samandar", "Behruz",    "Jahongir"};
constexpr std::string_view kGirlsNames[] = {"Madina", "Sevinch", "Mubina",  "Soliha",   "Robiya", "Asal",
                                            "Imona",  "Hadicha", "Zahro",   "Shahzoda", "Sabina", "Samira",
                                            "Kamila", "Malika",  "Durdona", "Laylo"};
// Each code has two digits, which draw_phone relies on for numbers of one length.
constexpr std::string_view kOperatorCodes[] = {"90", "91", "93", "94", "97", "99", "88", "33"};
// The international webmail twice, so that half of the addresses use it.
constexpr std::string_view kMailDomains[] = {"gmail.com", "gmail.com", "mail.ru", "umail.uz"};
constexpr std::string_view kTags[] = {"vip",     "sibling", "scholarship",    "evening",
                                      "weekend", "urgent",  "price-sensitive"};
constexpr std::string_view kDistricts[] = {"Chilonzor",  "Yunusobod",    "Mirzo Ulug'bek", "Sergeli",
                                           "Yakkasaroy", "Shayxontohur", "Olmazor",        "Mirobod",
                                           "Uchtepa",    "Bektemir",     "Yashnobod"};
constexpr std::string_view kSchools[] = {"School No. 110",     "School No. 17",  "School No. 64",
                                         "School No. 145",     "School No. 233", "School No. 5",
                                         "School No. 300",     "Lyceum No. 2",   "Academic lyceum at TUIT",
                                         "Westminster lyceum", "Inha lyceum"};
constexpr std::string_view kNotes[] = {"Prefers calls after 18:00.",
                                       "Writes in the app more readily than she answers the phone.",
                                       "An older brother studied with us two years ago.", "Asked for a woman teacher.",
                                       "Wants a group close to the school timetable."};
// Repeats act as weights: four of the five entries are "uz".
constexpr std::string_view kLanguages[] = {"uz", "uz", "uz", "uz", "ru"};

struct Person {
  std::string first;
  // Kept without the ending because the e-mail address uses this form as it stands and a child
  // takes an ending of its own.
  std::string surname;  // masculine
  bool woman;
};

// The ending is added only here, from the contact's sex: Malika with Karimov gives "Malika
// Karimova", Rustam with Karimov gives "Rustam Karimov".
std::string full_name_of(const Person& person) {
  return person.first + " " + person.surname + (person.woman ? "a" : "");
}

// The contact, drawn afresh until nobody else in the sample has the full name.
Person draw_contact(SampleContext& ctx) {
  // Ends only while a free name is left. The lists allow 30 x 36 men and 34 x 36 women, 2304 full
  // names in all. A rejected attempt has still used up its draws, so every later draw shifts with
  // it.
  for (;;) {
    const bool woman = ctx.rng.chance(0.62);
    // The braces matter: their initialisers run left to right, so the first name is drawn before
    // the surname. Arguments in round brackets would have no fixed order.
    Person person{std::string(pick(ctx, woman ? Names(kWomenNames) : Names(kMenNames))),
                  std::string(pick(ctx, kSurnames)), woman};
    // The insert is both test and reservation: it reports false when the full name is already in
    // the set.
    if (ctx.used_names.insert(full_name_of(person)).second) return person;
  }
}

std::string draw_phone(SampleContext& ctx) {
  for (;;) {
    const std::string code(pick(ctx, kOperatorCodes));
    // The range starts at 1'000'000 so that the number has seven digits without padding. With the
    // code that makes nine digits after +998.
    const std::string number = std::to_string(ctx.rng.between(1'000'000, 9'999'998));
    std::string phone = "+998" + code + number;
    if (ctx.used_phones.insert(phone).second) return phone;
  }
}

// Lower case without apostrophes: "G'ayrat" is written "gayrat" in an address.
std::string mail_part(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '\'') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// About a third of the contacts get an address; the others use up one draw and no more. The
// surname goes in without the feminine "a": Ra'no with To'rayev becomes "rano.torayev" plus the
// number.
std::optional<std::string> draw_email(SampleContext& ctx, const Person& contact) {
  if (!ctx.rng.chance(0.36)) return std::nullopt;
  // Drawn in a statement of its own, so that it comes before the domain: the operands of a chain
  // of + have no fixed order of evaluation.
  const std::string number = std::to_string(ctx.rng.between(1, 98));
  return mail_part(contact.first) + "." + mail_part(contact.surname) + number + "@" +
         std::string(pick(ctx, kMailDomains));
}

double app_share(int group) {
  if (group == STAGE_ENROLLED) return 0.72;
  if (group == STAGE_LOST) return 0.40;
  return 0.56;
}

// Three leads in ten get a drawn tag, and a fifth of those draw a second, about 6% overall. A
// second equal to the first is dropped, not redrawn. "student" is not in kTags, so it cannot
// appear twice.
std::vector<std::string> draw_tags(SampleContext& ctx, int group) {
  std::vector<std::string> tags;
  if (ctx.rng.chance(0.3)) {
    tags.emplace_back(pick(ctx, kTags));
    if (ctx.rng.chance(0.2)) {
      std::string second(pick(ctx, kTags));
      if (second != tags.front()) tags.push_back(std::move(second));
    }
  }
  if (group == STAGE_ENROLLED) tags.emplace_back("student");
  return tags;
}

// Only ages 16 and 17 use a draw; the other ages are settled without one.
bool learner_speaks(SampleContext& ctx, int age) {
  if (age >= 18) return true;
  if (age >= 16) return ctx.rng.chance(0.25);
  return false;
}

// The child takes the parent's masculine surname with an ending for its own sex: a mother Karimova
// can have a son Karimov. Children's names are not checked against used_names.
void draw_learner(SampleContext& ctx, SampleLead& lead, const Person& parent) {
  const bool girl = ctx.rng.chance(0.5);
  lead.student_first_name = std::string(pick(ctx, girl ? Names(kGirlsNames) : Names(kBoysNames)));
  lead.student_name = lead.student_first_name + " " + parent.surname + (girl ? "a" : "");
}

// Keeps the order of SAMPLE_COURSES, so the position drawn from these weights is also the course
// index.
std::array<int, std::size(SAMPLE_COURSES)> course_weights() {
  std::array<int, std::size(SAMPLE_COURSES)> weights{};
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = SAMPLE_COURSES[i].weight;
  return weights;
}

}  // namespace

// Draws one lead from the top down, since later draws depend on earlier ones: the course sets the
// age range, the age decides who is the contact, and the contact gives the child's surname and the
// e-mail. The group shifts the source, the app share and the tags. The steps and their times are
// left to the caller.
SampleLead seed_lead(SampleContext& ctx, std::optional<int> owner, int group) {
  SampleLead lead;
  lead.owner = owner;
  lead.group = group;
  const auto courses = course_weights();
  lead.course_index = static_cast<int>(ctx.rng.weighted(courses));
  const auto sources = source_weights(group);
  lead.source_index = static_cast<int>(ctx.rng.weighted(sources));
  const CourseRow& course = SAMPLE_COURSES[static_cast<std::size_t>(lead.course_index)];
  lead.student_age = static_cast<int>(ctx.rng.between(course.age_from, course.age_to));
  lead.contact_kind = learner_speaks(ctx, lead.student_age) ? "student" : "parent";

  const Person contact = draw_contact(ctx);
  lead.full_name = full_name_of(contact);
  lead.first_name = contact.first;
  if (lead.contact_kind == "parent")
    draw_learner(ctx, lead, contact);
  else
    lead.student_first_name = contact.first;

  lead.phone = draw_phone(ctx);
  lead.email = draw_email(ctx, contact);
  lead.app_installed = ctx.rng.chance(app_share(group));
  lead.tags = draw_tags(ctx, group);
  lead.language = std::string(pick(ctx, kLanguages));
  lead.consent_sms = ctx.rng.chance(0.97);
  lead.district = std::string(pick(ctx, kDistricts));
  // From 19 on the school stays unset and no draw is made.
  if (lead.student_age < 19) lead.school = std::string(pick(ctx, kSchools));
  if (ctx.rng.chance(0.18)) lead.note = std::string(pick(ctx, kNotes));
  return lead;
}

}  // namespace seed
