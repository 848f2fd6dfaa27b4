#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "Platform/Bundle/Bundle.h"

namespace vorli {
namespace {

namespace fs = std::filesystem;
namespace bundle = platform::bundle;
using Value = platform::json::Value;

constexpr const char* kVersionKey = "CFBundleShortVersionString";

class BundleInstalledDictionary : public testing::Test {
protected:
    void TearDown() override { bundle::installInfoDictionary(std::nullopt); }
};

TEST_F(BundleInstalledDictionary, AnswersForItsKeysWithTheirTypes) {
    bundle::installInfoDictionary(Value{{kVersionKey, "3.1.4"}, {"Number", 5}, {"Nested", {{"a", true}}}});
    EXPECT_EQ(bundle::infoString(kVersionKey), "3.1.4");
    EXPECT_EQ(bundle::infoValue("Number"), Value(5));
    EXPECT_EQ(bundle::infoString("Number"), std::nullopt);
    EXPECT_EQ(bundle::infoValue("Nested"), (Value{{"a", true}}));
    EXPECT_EQ(bundle::infoValue("Missing"), std::nullopt);
    EXPECT_EQ(bundle::infoValue("cfbundleshortversionstring"), std::nullopt);

    bundle::installInfoDictionary(Value{{"Other", "x"}});
    EXPECT_EQ(bundle::infoString(kVersionKey), std::nullopt);
    EXPECT_EQ(bundle::infoString("Other"), "x");

    // Anything but an object is an empty dictionary.
    for (const Value& notADictionary : {Value::array({kVersionKey, "3.1.4"}), Value("3.1.4"), Value(nullptr)}) {
        bundle::installInfoDictionary(notADictionary);
        EXPECT_EQ(bundle::infoValue(kVersionKey), std::nullopt) << notADictionary;
    }
}

// The app library as the loader found it.
fs::path loadedLibraryPath() {
    fs::path found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const fs::path name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.filename() != "VORLIiOS.debug.so") return 0;
            *static_cast<fs::path*>(data) = name;
            return 1;
        },
        &found);
    return found;
}

// The file-based dictionary is read once per process, so each case runs in a fresh test
// process that loads the app library through a link in a folder of the test's own, with
// the Info.json of the case beside it. The child re-runs the test from its start; the
// folder named in the environment makes it reuse the parent's instead of making its own.
class BundleInfoFile : public testing::Test {
protected:
    static constexpr const char* kFolderVariable = "VORLI_BUNDLE_TEST_FOLDER";

    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv(kFolderVariable)) {
            folder_ = inherited;
            return;
        }
        const fs::path library = loadedLibraryPath();
        ASSERT_FALSE(library.empty()) << "VORLIiOS.debug.so is not loaded";
        std::string pattern = (fs::temp_directory_path() / "vorli-bundle-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        owner_ = true;
        fs::create_symlink(fs::absolute(library), folder_ / "VORLIiOS.debug.so");
        ::setenv(kFolderVariable, folder_.c_str(), 1);
        const char* previous = std::getenv("LD_LIBRARY_PATH");
        if (previous != nullptr) previousLibraryPath_ = previous;
        ::setenv("LD_LIBRARY_PATH", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (!owner_) return;
        ::unsetenv(kFolderVariable);
        if (previousLibraryPath_) {
            ::setenv("LD_LIBRARY_PATH", previousLibraryPath_->c_str(), 1);
        } else {
            ::unsetenv("LD_LIBRARY_PATH");
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void placeInfoFile(const std::optional<std::string>& contents) {
        const fs::path file = folder_ / "Info.json";
        std::error_code ignored;
        fs::remove(file, ignored);
        if (contents) std::ofstream(file, std::ios::binary) << *contents;
    }

    fs::path folder_;

private:
    bool owner_ = false;
    std::optional<std::string> previousLibraryPath_;
};

// Prints what the child's app library reads, then leaves at once: the child's test run
// must not go on to report or clean up anything of its own.
[[noreturn]] void reportInfoAndExit() {
    const auto value = bundle::infoValue(kVersionKey);
    std::fprintf(stderr, "library=<%s> string=<%s> value=<%s>\n", loadedLibraryPath().c_str(),
                 bundle::infoString(kVersionKey).value_or("none").c_str(), value ? value->dump().c_str() : "none");
    std::fflush(stderr);
    ::_exit(0);
}

TEST_F(BundleInfoFile, IsReadOnceAndAnythingUnreadableIsEmpty) {
    const struct {
        const char* name;
        std::optional<std::string> contents;
        std::string expected;
    } cases[] = {
        {"version", R"({"CFBundleShortVersionString":"9.8.7","VORLIPortalURL":"https://portal.invalid/"})",
         R"(string=<9.8.7> value=<"9.8.7">)"},
        {"number", R"({"CFBundleShortVersionString":12})", "string=<none> value=<12>"},
        {"missing file", std::nullopt, "string=<none> value=<none>"},
        {"not JSON", "CFBundleShortVersionString=1.0", "string=<none> value=<none>"},
        {"array", R"(["CFBundleShortVersionString","1.0"])", "string=<none> value=<none>"},
        {"empty", "", "string=<none> value=<none>"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        placeInfoFile(testCase.contents);
        EXPECT_EXIT(reportInfoAndExit(), testing::ExitedWithCode(0),
                    testing::AllOf(testing::HasSubstr("library=<" + (folder_ / "VORLIiOS.debug.so").string() + ">"),
                                   testing::HasSubstr(testCase.expected)));
    }

    // The file is read on first use only; an installed dictionary overrides it until it is
    // removed again.
    placeInfoFile(R"({"CFBundleShortVersionString":"9.8.7"})");
    EXPECT_EXIT(
        {
            if (bundle::infoString(kVersionKey) != "9.8.7") ::_exit(1);
            placeInfoFile(R"({"CFBundleShortVersionString":"2.0"})");
            bundle::installInfoDictionary(Value{{kVersionKey, "1.0"}});
            if (bundle::infoString(kVersionKey) != "1.0") ::_exit(2);
            bundle::installInfoDictionary(std::nullopt);
            reportInfoAndExit();
        },
        testing::ExitedWithCode(0), testing::HasSubstr("string=<9.8.7>"));
}

}  // namespace
}  // namespace vorli
