#pragma once

#include <string>

namespace vorli {

// The hosts of the providers' official search pages: the one place where they are set. Each
// is a bare host name (optionally with a port); the hand-off adds "https://" in front and the
// page's fixed path behind it.
struct OfficialSearchHosts {
    // The travel site's train search (its page "/TrainBooking/Search.aspx").
    std::string trainSearch;
    // The travel site's hotel list (its page "/hotels/list").
    std::string hotel;
    // The e-commerce site's mobile search (its page "/ware/search.action").
    std::string shoppingSearch;
    // The food-delivery site's mobile site (its search page "/s/").
    std::string foodDelivery;

    // The providers' own hosts: Ctrip for trains and hotels, JD's mobile search, Meituan's
    // mobile site.
    static OfficialSearchHosts standard();
};

}  // namespace vorli
