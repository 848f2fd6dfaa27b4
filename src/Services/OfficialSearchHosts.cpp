/*
 * Supplies the default host names, without scheme or path, from which the hand-off builds its
 * links.
 */
#include "Services/OfficialSearchHosts.h"

namespace vorli {

OfficialSearchHosts OfficialSearchHosts::standard() {
    return OfficialSearchHosts{
        .trainSearch = "trains.ctrip.com",
        .hotel = "hotels.ctrip.com",
        .shoppingSearch = "so.m.jd.com",
        .foodDelivery = "i.meituan.com",
    };
}

}  // namespace vorli
