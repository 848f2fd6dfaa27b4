#pragma once

#include "Models/OfficialHandoff.h"
#include "Platform/UI/View.h"

namespace vorli {

// The card that hands the user over to a provider's official search page: what was prepared,
// the boundary of what the assistant did, and one link that leaves the app. The link goes to
// the environment's open-URL action; the app never fetches the page itself.
class OfficialHandoffView {
public:
    explicit OfficialHandoffView(OfficialHandoff handoff) : handoff_(std::move(handoff)) {}

    platform::ui::Node body(platform::ui::ViewContext& context) const;

private:
    OfficialHandoff handoff_;
};

}  // namespace vorli
