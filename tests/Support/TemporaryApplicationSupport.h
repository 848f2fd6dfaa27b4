#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

#include "Platform/Files/Files.h"

namespace vorli::test {

// A fresh, empty Application Support root for the life of the object. The folder is
// installed process-wide; on destruction the default root comes back and the folder and
// everything written into it are removed.
class TemporaryApplicationSupport {
public:
    TemporaryApplicationSupport() {
        std::string pattern = "/tmp/vorli-tests-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error("cannot create a temporary folder", pattern,
                                                    std::error_code(errno, std::generic_category()));
        }
        root_ = pattern;
        platform::files::installApplicationSupportRoot(root_);
    }

    TemporaryApplicationSupport(const TemporaryApplicationSupport&) = delete;
    TemporaryApplicationSupport& operator=(const TemporaryApplicationSupport&) = delete;

    ~TemporaryApplicationSupport() {
        platform::files::installApplicationSupportRoot(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace vorli::test
