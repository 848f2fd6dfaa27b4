/*
 * Decides whether the sign-in service gets extra loopback trust. The conditions are checked in
 * turn and the first that fails ends with no value; the chain file is opened only once the base
 * URL's host has proved to be loopback.
 */
#include "Authentication/SignInServiceTrust.h"

#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Url/Url.h"

namespace vorli {

namespace {

// A chain of two certificates is a few kilobytes; anything far larger is no chain.
constexpr std::streamsize kLargestChainFile = 64 * 1024;

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(kLargestChainFile) + 1, '\0');
    // Asks for one byte beyond the limit to tell a full-size file from a larger one: 65536 bytes
    // pass, 65537 do not. A shorter file sets eof and fail but not bad, hence the test below.
    in.read(text.data(), kLargestChainFile + 1);
    if (in.bad() || in.gcount() > kLargestChainFile) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::optional<platform::http::LoopbackServerTrust> signInServiceTrust() {
    const auto chainFile = platform::bundle::infoString(kLoopbackCertificateChainInfoKey);
    if (!chainFile || chainFile->empty()) return std::nullopt;
    const auto base = platform::bundle::infoString("VORLIAuthBaseURL");
    const auto url = base ? platform::url::Url::parse(*base) : std::nullopt;
    if (!url || !platform::http::isLoopbackHost(url->host())) return std::nullopt;
    const auto chain = readSmallFile(*chainFile);
    if (!chain) return std::nullopt;
    return platform::http::loopbackServerTrust(*chain, url->host());
}

}  // namespace vorli
