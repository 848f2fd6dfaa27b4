#pragma once

#include <memory>
#include <string>
#include <string_view>

// Hands links to the system, which opens them in another app (the desktop's default browser for
// https). What the system makes of a link is not observed.
namespace vorli::platform::urlopener {

class UrlOpening {
public:
    virtual ~UrlOpening() = default;
    // Returns at once; the hand-over happens in the background.
    virtual void open(const std::string& url) = 0;
};

// Opens the URL with the desktop's default handler for its scheme; a URL nothing handles is
// dropped without a word.
void open(std::string_view url);

// Installs where open() hands its URLs (tests record them); nullptr restores the desktop.
void install(std::shared_ptr<UrlOpening> opener);

}  // namespace vorli::platform::urlopener
