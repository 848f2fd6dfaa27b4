#include <gtest/gtest.h>

#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/UrlOpener/UrlOpener.h"
#include "Support/RecordingUrlOpener.h"

namespace vorli::test {
namespace {

namespace fs = std::filesystem;

// A desktop of the test's own: one application, the default for https, that writes every URL
// it is started with into a file. The XDG folders point into a temporary folder for the test.
class TestDesktop {
public:
    TestDesktop() {
        std::string pattern = (fs::temp_directory_path() / "vorli-desktop-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / "data" / "applications");
        fs::create_directories(root_ / "config");
        const fs::path handler = root_ / "browser.sh";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
        fs::permissions(handler, fs::perms::owner_all);
        std::ofstream(root_ / "data" / "applications" / "vorli-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(root_ / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=vorli-test-browser.desktop\n";
        for (const auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"XDG_DATA_HOME", root_ / "data"},
                 {"XDG_DATA_DIRS", root_ / "data"},
                 {"XDG_CONFIG_HOME", root_ / "config"},
                 {"XDG_CONFIG_DIRS", root_ / "config"}}) {
            const char* previous = ::getenv(name);
            saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~TestDesktop() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path opened() const { return root_ / "opened"; }
    std::vector<std::string> openedUrls() const {
        std::vector<std::string> lines;
        std::ifstream file(opened());
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

private:
    fs::path root_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

bool iterateUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        guint tick = g_timeout_add(5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (GSource* source = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(source);
    }
    return true;
}

// GIO reads the desktop's folders once per process, so every test here shares one desktop.
class UrlOpenerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { desktop = new TestDesktop; }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    // The URLs the desktop's browser was started with since the test began.
    std::vector<std::string> openedSinceStart() const {
        auto all = desktop->openedUrls();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before_, all.size())), all.end());
    }

    static TestDesktop* desktop;

private:
    std::size_t before_ = desktop->openedUrls().size();
};

TestDesktop* UrlOpenerTest::desktop = nullptr;

TEST_F(UrlOpenerTest, HandsTheUrlToTheDesktopsDefaultApplicationForItsScheme) {
    platform::urlopener::open("https://help.example.com/page?q=%E4%BD%A0%E5%A5%BD&x=1");
    // A scheme nothing handles is dropped without a word.
    platform::urlopener::open("vorli-nothing-handles-this:page");
    ASSERT_TRUE(iterateUntil([&] { return !openedSinceStart().empty(); }));
    EXPECT_EQ(openedSinceStart(), std::vector<std::string>{"https://help.example.com/page?q=%E4%BD%A0%E5%A5%BD&x=1"});
}

TEST_F(UrlOpenerTest, AnInstalledOpenerTakesTheUrlsInsteadOfTheDesktop) {
    {
        RecordingUrlOpener recorder;
        platform::urlopener::open("https://help.example.com/a");
        platform::urlopener::open("https://help.example.com/b");
        EXPECT_EQ(recorder.opened(), (std::vector<std::string>{"https://help.example.com/a", "https://help.example.com/b"}));
    }
    // Removed again, the desktop gets the next one.
    platform::urlopener::open("https://help.example.com/c");
    ASSERT_TRUE(iterateUntil([&] { return !openedSinceStart().empty(); }));
    EXPECT_EQ(openedSinceStart(), std::vector<std::string>{"https://help.example.com/c"});
}

}  // namespace
}  // namespace vorli::test
