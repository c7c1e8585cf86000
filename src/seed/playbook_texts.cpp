// The call scripts, objections and message templates that every workspace starts
// from: the texts the sample centre stores and its transcripts are made of.
// Placeholders stay unfilled here; they are filled per lead when used.
#include "seed/tables.hpp"

namespace seed {
namespace {

// Each row reads in one order: id, title, kind, the manager's line, advice to the manager, what to
// find out, and the family's reply. The fields are positional, so the empty string in a row with
// nothing to find out must stay; without it the reply would slide into its place. Long texts are
// adjacent literals that the compiler joins with nothing between them, hence the space before a
// closing quote in mid-sentence. Replies lead into the next line: the answer to s5 ends by asking
// the cost and s6 opens with the fee, so reordering steps breaks the dialogue.
constexpr ScriptStepText kScript1Steps[] = {
    {"s1", "Greeting", "say",
     "Hello, is this {{name}}? Good afternoon! This is {{manager}} from {{centre}}. You left a request about "
     "{{course}} for {{student}}. Do you have two minutes now?",
     "Smile, say your name clearly, and ask for permission to go on.", "",
     "Yes, hello, I did leave a request. I have a few minutes now. We have been thinking about lessons for {{student}} "
     "for a while."},
    {"s2", "Why I am calling", "say",
     "Thank you! I would like to ask a few short questions so that I can suggest the right group, and then tell you "
     "how our lessons work. Is that all right?",
     "An agenda makes the call feel short and under their control.", "",
     "Yes, of course, go ahead. I also have a couple of questions of my own, about the timetable and about the "
     "teachers."},
    {"s3", "The learner", "ask",
     "Tell me a little about {{student}}: the age, the school year, and whether {{student}} has studied this before.",
     "Ask, then stop talking. Write the answers down while they speak.", "Age, school year and present level",
     "We started at school, and last year there were a few months with a tutor, but honestly the level is still basic. "
     "Reading is fine; speaking is the hardest part."},
    {"s4", "The goal", "ask",
     "And what result would you like to see: an exam, better school marks, speaking with confidence, studying abroad?",
     "Repeat the goal back in their own words before you go on.", "The goal and by when",
     "Mostly to speak with confidence and not be afraid of making mistakes. Later we are thinking about an "
     "international exam, maybe in two years."},
    {"s5", "How we teach", "say",
     "That is exactly what the {{course}} programme is built for. The groups are small, ten learners at most, lessons "
     "are three times a week, and you see every mark, attendance and homework in the Corvantis app on your phone.",
     "Tie each benefit to the goal they have just named.", "",
     "Small groups matter to us, in the last place there were twenty children in a class. I like that I can follow "
     "everything in the app. And how much does it cost?"},
    {"s6", "Price and timetable", "say",
     "The fee is {{price}} a month, books included. At our {{branch}} there is a morning group and an evening one. "
     "Which time would suit {{student}} better?",
     "Say the price calmly and go straight on to a question.", "Preferred days and time",
     "The evening would be better, after school. During the day everybody is busy, and the road takes about half an "
     "hour. Is there a group that starts after half past five?"},
    {"s7", "Invite to a trial lesson", "close",
     "Then let me invite {{student}} to a free trial lesson this week, so you can meet the teacher and see the group. "
     "Would Thursday at 17:30 or Saturday at 11:00 be better?",
     "Always offer two real times. Never ask when it is convenient.", "The day and time of the trial lesson",
     "Saturday at 11:00 works for us. We will come together, I would like to see the classroom and meet the teacher "
     "myself."},
};

// The close comes fourth of five here: t4 settles the time and t5 tells what follows. The reply to
// t4 takes Thursday at 17:30 and the reply to t5 says "see you on Thursday", so a change to the
// offered times must be carried through both. The same two slots are offered in s7 of the first
// script, where the reply takes Saturday. The 45 minutes in t3 and the ten minutes early in t5
// come back in the trial templates below and have to agree with them. No row uses {{price}}: this
// call sells the trial lesson, not the course.
constexpr ScriptStepText kScript2Steps[] = {
    {"t1", "Greeting", "say",
     "Hello {{name}}, this is {{manager}} from {{centre}}. We spoke about {{course}} for {{student}}. Is now a good "
     "moment?",
     "Use their name and remind them of the last conversation.", "",
     "Yes, hello, I remember our conversation. We talked it over at home after your call. Now is a good moment, I have "
     "a few minutes."},
    {"t2", "Check the goal", "ask",
     "Last time you said the main goal was confident speaking and a strong base for exams. Is that still the plan, or "
     "has anything changed?",
     "Their own words from last time show that you listened.", "Whether the goal or the timing changed",
     "No, nothing has changed, that is still what we want. If anything it has become more urgent, the exams at school "
     "are getting closer."},
    {"t3", "Offer the trial", "say",
     "Good. The best way to decide is to try: I have a free trial lesson with the teacher of the group I would "
     "recommend for {{student}}. It lasts 45 minutes, and afterwards the teacher tells you the exact level.",
     "Sell the trial lesson, not the course.", "",
     "A trial lesson sounds good, it is better to see once than to hear many times. Will it be with the same teacher "
     "who would teach the group? And when is it?"},
    {"t4", "Agree the time", "close",
     "I can book Thursday at 17:30 or Saturday at 11:00. Which one shall I reserve for {{student}}?",
     "Two times to choose from, then silence.", "The day and time of the trial lesson",
     "Let us do Thursday at 17:30. On Saturdays we usually visit the grandparents, so a weekday evening is easier for "
     "us."},
    {"t5", "What happens next", "say",
     "Booked. You will get the address and a reminder in the Corvantis app the day before. Please come ten minutes "
     "early; I will meet you at the reception myself.",
     "Say what happens next and who will meet them.", "",
     "Thank you, see you on Thursday. I will look for the reminder in the app."},
};

// These lines assume that the trial lesson has taken place. The Monday group is introduced in f4,
// accepted in its reply and named again in f5, so another starting day has to be changed in all
// three. The pace in f3 follows the three lessons a week promised in s5: six to eight weeks means
// 18 to 24 lessons before the first clear result. Placeholders are not limited to the manager's
// side; the reply to f2 holds {{student}}, so replies need filling too. In "{{student}}'s" the
// ending stands outside the braces, which means the value must be the bare name.
constexpr ScriptStepText kScript3Steps[] = {
    {"f1", "Greeting", "say",
     "Hello {{name}}, this is {{manager}} from {{centre}}. I am calling about {{student}}'s trial lesson. Do you have "
     "a minute?",
     "Call within a day, while the lesson is still fresh.", "",
     "Yes, hello. We were going to call you ourselves today. We talked about the lesson all evening yesterday."},
    {"f2", "Their impressions", "ask", "How did {{student}} like the lesson? What did you both notice first?",
     "The first thing they name is what matters most to them.", "What they liked and what worried them",
     "{{student}} came home happy and said the teacher explains clearly and does not hurry anyone. I liked that the "
     "group is small and that everybody got to speak."},
    {"f3", "The teacher's feedback", "say",
     "The teacher was pleased too: {{student}} is attentive, and the level is a solid base for the {{course}} group. "
     "With three lessons a week the first clear result usually comes in six to eight weeks.",
     "Be specific: one strength, one thing to work on.", "",
     "That is good to hear, thank you for telling me. We were not sure about the level at all. So which group would it "
     "be, and on which days?"},
    {"f4", "The offer", "say",
     "I recommend the evening group that starts on Monday; there are three places left. The fee is {{price}} a month, "
     "and if you confirm this week the registration is free.",
     "A real deadline and a real number of places. Never invent them.", "",
     "Monday is fine for us. And how do we pay, and what do we need to bring to the first lesson?"},
    {"f5", "Reserve the place", "close",
     "You can pay by card or in the app, and I will prepare the contract today. Shall I reserve the place for "
     "{{student}} in the Monday group?",
     "Ask for the decision in plain words.", "A yes, a no, or exactly what is still missing",
     "Yes, please reserve it. We will come tomorrow after work to sign, around six. Thank you for your patience with "
     "all my questions."},
};

// The call starts from a reserved place that is not yet paid for. The reply to p3 chooses the app
// out of three ways to pay, and p4 goes on by sending a link to the app; a reply that chose the
// reception would leave p4 answering something nobody said. In p2 {{price}} is the amount of the
// first payment, while s6 and f4 put "a month" after it, so the value has to be an amount alone
// that reads well in both places. The first two rows have nothing to find out; the last two ask
// how and when the family will pay.
constexpr ScriptStepText kScript4Steps[] = {
    {"p1", "Greeting", "say",
     "Hello {{name}}, this is {{manager}} from {{centre}}. I am calling about {{student}}'s place in the {{course}} "
     "group. Is it convenient to talk?",
     "Warm and matter-of-fact: this is a service call.", "",
     "Yes, I am listening. I saw your message in the app this morning but did not manage to answer. It has been a busy "
     "week for us."},
    {"p2", "Where things stand", "say",
     "The place is reserved until Friday, and the first payment of {{price}} is what confirms it. I wanted to make "
     "sure nothing is stopping you.",
     "State the facts kindly. No pressure and no apology.", "",
     "No, everything is fine, we simply have not had the time to come. We have not changed our mind, {{student}} is "
     "already asking when the lessons start."},
    {"p3", "Make it easy", "ask",
     "Would it be easier to pay in the Corvantis app, by card over the phone, or at the reception when you bring "
     "{{student}} to the first lesson?",
     "Offer ways to pay, not reasons to pay.", "How and when they will pay",
     "In the app would be the easiest for me, I pay everything from the phone. Does the payment show at once, and will "
     "I get a receipt?"},
    {"p4", "Agree the day", "close",
     "Then I am sending the payment link to the app right now. Once it goes through you will see the timetable and the "
     "group chat there. Can I count on it today?",
     "Finish with a day, not with 'soon'.", "The day of the payment",
     "Yes, I will pay this evening, as soon as I get home. Please send the link, and thank you for keeping the place "
     "for us."},
};

// Each step here rests on the reply before it. The reply to w2 blames a clash with the school
// timetable, w3 answers with evening and weekend groups, its reply picks the weekend, and w4
// invites to that group. Changing the old reason in w2 therefore means rewriting the rest. The
// opening line promises not to sell, so the offer waits until w3. Unlike s7 and t4, the close
// names a single time, Saturday at 11:00, because weekdays have just been ruled out. The free
// first week for families who come back this month is also promised in the win-back SMS template,
// so both must change together.
constexpr ScriptStepText kScript5Steps[] = {
    {"w1", "Greeting", "say",
     "Hello {{name}}, this is {{manager}} from {{centre}}. We talked some time ago about {{course}} for {{student}}. I "
     "am not selling anything today; may I ask one question?",
     "They expect a sales pitch. Lower the guard first.", "",
     "Hello. Yes, I remember you, go ahead. I have a couple of minutes before I need to leave."},
    {"w2", "What happened", "ask",
     "When we last spoke it did not work out. What was the main reason then, and how are things with {{student}}'s "
     "studies now?",
     "Listen for what has changed since. That is your opening.", "The real reason, and what is different now",
     "Back then the timing did not suit us, the lessons clashed with the school timetable. Now the timetable has "
     "changed and there is more free time. To be honest, we have not found anything else since."},
    {"w3", "What is new", "say",
     "I am glad to hear that. Since then we have opened new evening and weekend groups, and parents now follow every "
     "lesson in the Corvantis app. For families who come back this month the first week is free.",
     "Only news that answers their old reason.", "",
     "A weekend group could work for us, weekdays are still difficult. Is it the same programme as before? And how "
     "many learners are in that group?"},
    {"w4", "One lesson, no obligation", "close",
     "Then let me invite {{student}} to one lesson of the weekend group, with no obligation. Is this Saturday at 11:00 "
     "all right?",
     "Make the first step small and concrete.", "A day for the lesson, or a clear no",
     "All right, let us try on Saturday. If {{student}} likes it, we will talk about the rest. Please send me the "
     "address again."},
};

}  // namespace

// A row gives the title, the code of the call type, the purpose and the steps. No count is written
// beside the steps, although the lengths differ: 7, 5, 5, 4 and 4, which makes 25 in all. The step
// arrays sit in the unnamed namespace and must be defined above this table; they have static
// storage, so they last as long as the program does. The first four rows follow a family from
// enquiry to payment, and the fifth is for one that refused. The size is fixed at five, so a sixth
// row does not compile until the number is raised.
const ScriptText SAMPLE_SCRIPTS[5] = {
    {"First call to a new enquiry", "first_call",
     "The first conversation with a family that left a request: find out who the learner is and what they want, show "
     "how we teach, and book a free trial lesson.",
     kScript1Steps},
    {"Trial lesson invitation", "trial_invite",
     "For a family we have already spoken to: remind them of their goal and get the learner into a free trial lesson.",
     kScript2Steps},
    {"Follow-up after the trial lesson", "follow_up",
     "The day of the trial lesson or the day after: hear how it went, pass on the teacher's words and reserve a place "
     "in the group.",
     kScript3Steps},
    {"Payment reminder", "payment",
     "The place is reserved and the first payment has not come: find what is in the way and make paying easy.",
     kScript4Steps},
    {"Win-back call", "win_back",
     "A family that said no some time ago: learn what has changed and offer one lesson with no obligation.",
     kScript5Steps},
};

// A row holds the id, the objection in the family's words, the manager's answer and advice on
// giving it. None of the answers greets the family or uses {{name}}, so they fit into the middle
// of a conversation. The twelve lessons in o1 come from three a week over four weeks, and the
// limit of ten learners repeats s5; at two lessons a week the figure would be eight. Only o1 needs
// {{price}}, and o2 has no placeholder at all, so filling must cope with a text that has nothing
// to replace. The prefix o keeps these ids apart from the step ids.
const ObjectionText SAMPLE_OBJECTIONS[6] = {
    {"o1", "It's expensive",
     "I understand, the budget matters. Let us count together: {{price}} a month is twelve lessons in a group of ten "
     "at most, books included, and you see every result in the app. Many families start with the free trial lesson and "
     "decide after it. Shall I book one for {{student}}?",
     "Do not defend the price. Break it into lessons and come back to the trial."},
    {"o2", "I need to think",
     "Of course, it is an important decision. So that you have everything to think it over: what is the one thing you "
     "are still not sure about, the timetable, the teacher or the price?",
     "'I need to think' hides one concrete doubt. Ask for it."},
    {"o3", "It's far from us",
     "I see. Which district would {{student}} be coming from? Many of our learners come from there: lessons are three "
     "times a week, and the evening group ends before the rush hour. The trial lesson is a good way to test the road "
     "too.",
     "Ask the district first, then offer the group time that makes the trip easy."},
    {"o4", "We have no time",
     "I hear this often, school takes a lot. That is why we have morning, evening and weekend groups. If {{student}} "
     "could only come twice a week, which days would those be?",
     "Shrink the commitment, then ask a question with a choice in it."},
    {"o5", "We already study elsewhere",
     "That is good, it means {{student}}'s education matters to you. May I ask what you like there and what you would "
     "improve? Many families come to us for a free trial lesson just to compare the level.",
     "Never criticise the other centre. Invite a comparison."},
    {"o6", "My child doesn't want to",
     "That happens, especially after a tiring school day. Children usually change their mind after meeting the teacher "
     "and the group. Let {{student}} come to one trial lesson with no obligation; if it is not interesting, I will not "
     "insist.",
     "Speak to the parent's worry and make the first step small."},
};

// A row holds the name, channel, category, subject and body. The channels are app in eight rows,
// sms in five and email in two. An SMS has no subject, so its string is empty and the body names
// {{centre}} to tell the reader who is writing. Some subjects carry placeholders, such as "A new
// {{course}} group starts Monday", so the subject has to be filled as well as the body. The emails
// mark their paragraphs with \n\n inside the literals; line breaks in the source add nothing to
// the text. Fees, lesson length and offers repeat what the scripts say and should be edited with
// them.
const TemplateText SAMPLE_TEMPLATES[15] = {
    {"Welcome", "app", "welcome", "Welcome to {{centre}}",
     "Hello {{name}}! Thank you for your interest in {{course}}: {{manager}} from our admissions team will call you "
     "shortly. You can ask anything right here."},
    {"Welcome SMS", "sms", "welcome", "",
     "{{centre}}: hello {{name}}! We have your request about {{course}}, and {{manager}} will call you within "
     "minutes."},
    {"Trial lesson invitation", "app", "trial", "Your trial lesson is booked",
     "{{name}}, the free trial lesson of {{course}} for {{student}} is booked. Please come ten minutes early: "
     "{{manager}} will meet you at the reception of {{centre}}, {{branch}}."},
    {"Trial lesson confirmation", "email", "trial", "Your trial lesson at {{centre}}: all the details",
     "Dear {{name}},\n\nThank you for booking a free trial lesson of {{course}} for {{student}}.\n\nWhere: {{centre}}, "
     "{{branch}}\nHow long: 45 minutes, in the group we recommend\nWhat to bring: a notebook and a pen\n\nAfter the "
     "lesson the teacher will tell you the exact level and which group fits best.\n\nSee you "
     "soon,\n{{manager}}\n{{centre}}"},
    {"Trial reminder, the day before", "app", "reminder", "Tomorrow: the trial lesson",
     "{{name}}, a reminder: {{student}}'s trial lesson is tomorrow. If the time no longer suits you, answer here and "
     "we will move it."},
    {"Trial reminder SMS", "sms", "reminder", "",
     "{{centre}}: {{student}}'s trial lesson is tomorrow. See you! If plans have changed, call {{manager}}."},
    {"After the trial lesson", "app", "follow_up", "How was the lesson?",
     "{{name}}, thank you for coming! How did {{student}} like the trial lesson? The teacher's feedback and the group "
     "timetable are ready. Shall I send them?"},
    {"Payment reminder", "app", "payment", "Your place is reserved",
     "{{name}}, {{student}}'s place in the {{course}} group is reserved. The first payment of {{price}} confirms it; "
     "you can pay right here in the app."},
    {"We missed you", "sms", "follow_up", "",
     "{{centre}}: we tried to call you about {{course}}. When is a good time to talk? {{manager}}"},
    {"Three-day nudge", "sms", "follow_up", "",
     "{{name}}, this is {{manager}} from {{centre}}. Are you still choosing a course for {{student}}? A free trial "
     "lesson is waiting. Just reply to this SMS."},
    {"Win-back offer", "sms", "win_back", "",
     "{{name}}, {{centre}} has new evening and weekend groups of {{course}}. The first week is free for families who "
     "come back this month. Interested?"},
    {"Bring a friend", "app", "promo", "Bring a friend: 10% off",
     "{{name}}, invite a friend to {{centre}}: when they enrol, both families get 10% off the next month."},
    {"A new group starts Monday", "app", "promo", "A new {{course}} group starts Monday",
     "{{name}}, a new group of {{course}} starts this Monday at {{centre}}. Three places are left. Answer here to "
     "reserve one for {{student}}."},
    {"Enrolment confirmed", "email", "welcome", "Welcome to {{centre}}: the enrolment is confirmed",
     "Dear {{name}},\n\n{{student}} is enrolled in {{course}} at {{centre}}, {{branch}}.\n\nThe monthly fee is "
     "{{price}}. The timetable, homework, marks and attendance are in the Corvantis app from the first lesson "
     "on.\n\nIf you need anything, write to us in the app or answer this e-mail.\n\nWarm "
     "regards,\n{{manager}}\n{{centre}}"},
    {"Welcome to the family", "app", "welcome", "Welcome to {{centre}}!",
     "{{name}}, {{student}} is now part of {{centre}}. The timetable, homework and marks live in this app. If you need "
     "anything, write here."},
};

}  // namespace seed
