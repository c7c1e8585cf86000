// Where the card texts come from. The desk asks the centre's AI service only
// through its AI job client; until that client is part of the desk, the cards
// keep the words written here.
#include "lumoai/cards.hpp"

namespace lumoai {

CoachRoad coach_road(const db::OpContext&) { return {}; }

}  // namespace lumoai
